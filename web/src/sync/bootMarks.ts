// Boot progress as performance marks "pelmar:boot:<name>".
const start = typeof performance !== 'undefined' ? performance.now() : 0;
let first = true;
const used = new Set<string>();

export function bootMark(name: string): void {
  try {
    if (first) {
      first = false;
      console.info(`[boot] webview-start +${Math.round(start)}ms (timeOrigin ${Math.round(performance.timeOrigin)})`);
    }
    performance.mark(`pelmar:boot:${name}`);
    console.info(`[boot] ${name} +${Math.round(performance.now() - start)}ms`);
  } catch {
    /* marks are best effort */
  }
}

// For the steps of the vault channel that can repeat on every reconnect.
export function bootMarkOnce(name: string): void {
  if (used.has(name)) return;
  used.add(name);
  bootMark(name);
}
