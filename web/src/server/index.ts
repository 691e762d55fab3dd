// The page's one session manager and its client; everything that talks to
// the collaboration server goes through these.
import { SessionManager } from './SessionManager';
import { testSeam } from '../testSeam';

export * from './errors';
export * from './records';
export * from './settings';
export * from './features';
export { ApiClient, readCapped, makeClientId, JSON_MAX_BYTES, LISTING_MAX_BYTES } from './ApiClient';
export { BYTES_MAX } from './limits';
export type { SessionRecord, AuthMethods, OrgStatus, NoteRegistry, RequestOptions, RequestResult, ClientOutdatedListener } from './ApiClient';
export { SessionManager, backendSessionCommands } from './SessionManager';
export type { Revalidation, SessionCommands } from './SessionManager';
export { SessionGuard } from './SessionGuard';

let manager: SessionManager | null = null;
// What the app does when the server asks for a newer client: the updater sits
// above the wire, so the composition root hands it in at start-up.
let clientOutdated: () => void = () => {};
export const provideClientOutdated = (f: () => void) => void (clientOutdated = f);
export function sessionManager(): SessionManager {
  if (!manager) {
    manager = new SessionManager();
    manager.api.onClientOutdated(() => clientOutdated());
  }
  return manager;
}
export const apiClient = () => sessionManager().api;
declare module '../testSeam' {
  interface TestSeams {
    'session manager': { standIn(m: SessionManager | null): void };
  }
}
testSeam('session manager', { standIn: (m) => void (manager = m) });

// what the layers above use of the wire's helpers
export { ATTACHMENT_MAX_BYTES, MiB, NOTE_MAX_BYTES } from './limits';
export { listField, readList, skippedNote } from './lists';
export { DEFAULT_SERVER_URL, useServerNotice, watchServerVersion } from './serverNotice';
export { CLIENT_CAPS, asBytes, bytesToBase64, decodeServerFrame, decodeUpdateFrame, decodeVoiceFrame, encodeHello, encodePresence, encodeVoiceFrame, isVoiceFrame, safeColor, safeName, socketUrl } from './syncCodec';
export type { PresenceFields, ServerFrame, VoiceHeader } from './syncCodec';
