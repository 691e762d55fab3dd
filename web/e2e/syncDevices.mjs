// Devices for the two-device sync journeys: the two-person device setup, plus
// the sync lines of a device's console for a failure's report.
import { PASSWORD, syncedDevice } from './devices.mjs';

export { PASSWORD };

export const signedInDevice = (server, browsers, o) => syncedDevice(server, { ...o, browsers });

/** The sync lines of a device's console, for a failure's report. */
export const syncLines = (logs, n = 40) => logs.filter((x) => /\[(sync|upload|registry|attachments|crdt)/i.test(x)).slice(-n).join('\n');
