// The updater's hint handler, handed in by the composition root at start-up;
// the vault channel passes the version of a "version-available" frame to it.
type Handler = (version: string) => void;
let handler: Handler | null = null;

export function provideUpdateHint(h: Handler | null): void {
  handler = h;
}
export function updateHint(version: string): void {
  if (!handler) return;
  try {
    handler(version);
  } catch (err) {
    console.warn('[updater] update hint handler failed', err);
  }
}
