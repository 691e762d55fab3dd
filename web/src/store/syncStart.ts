// How the store starts and stops a vault's sync. The wiring of sync into the
// app imports the store, so the composition root hands these in at start-up.
type Start = (o: {
  orgId: string;
  userId: string;
  vault: { path: string; epoch: number | null; name: string };
  seedIfEmpty?: boolean;
}) => Promise<{ ok: boolean; reason?: string; seeded?: boolean }>;
export interface VaultSyncPort {
  start: Start;
  /** The running sync stops and the vault answers "local only". */
  stop(): void;
}
let port: VaultSyncPort = {
  start: () => Promise.reject(new Error('the vault sync is not wired to the app store')),
  stop: () => {},
};
export const provideVaultSync = (p: VaultSyncPort) => void (port = p);
export const vaultSync = () => port;
