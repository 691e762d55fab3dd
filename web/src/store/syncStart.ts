// How the store starts a vault's sync. The sync engine imports the store, so
// the composition root hands the starter in at start-up.
import type { startVaultSync } from '../sync/vaultSync';

type Start = typeof startVaultSync;
let start: Start = () => Promise.reject(new Error('the vault sync is not wired to the app store'));
export const provideSyncStart = (f: Start) => void (start = f);
export const syncStart = () => start;
