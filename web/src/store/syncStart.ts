// How the store starts a vault's sync. The wiring of sync into the app imports
// the store, so the composition root hands the starter in at start-up.
type Start = (o: {
  orgId: string;
  userId: string;
  vault: { path: string; epoch: number | null; name: string };
  seedIfEmpty?: boolean;
}) => Promise<{ ok: boolean; reason?: string; seeded?: boolean }>;
let start: Start = () => Promise.reject(new Error('the vault sync is not wired to the app store'));
export const provideSyncStart = (f: Start) => void (start = f);
export const syncStart = () => start;
