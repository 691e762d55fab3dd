// The live session's awareness of the open note, published by the sync side
// when a note session opens, so the editor can show presence and carets.

/** What of a Yjs awareness the editor uses. */
export interface AwarenessLike {
  clientID: number;
  getStates(): Map<number, Record<string, unknown>>;
  on(event: 'change', cb: (...args: unknown[]) => void): void;
  off(event: 'change', cb: (...args: unknown[]) => void): void;
  setLocalStateField(field: string, value: unknown): void;
}

const byPath = new Map<string, AwarenessLike>();
const listeners = new Set<() => void>();
const tell = () => listeners.forEach((l) => l());

export function setNoteAwareness(path: string, awareness: AwarenessLike | null) {
  const k = path.toLowerCase();
  if (awareness) byPath.set(k, awareness);
  else byPath.delete(k);
  tell();
}
export const noteAwareness = (path: string) => byPath.get(path.toLowerCase()) ?? null;
export function subscribeNoteAwareness(l: () => void) {
  listeners.add(l);
  return () => void listeners.delete(l);
}
