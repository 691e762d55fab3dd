// The live session's awareness of the open note, published by the sync side
// when a note session opens, so the editor can show presence and carets.
import { useSyncExternalStore } from 'react';
import type { AwarenessLike } from './remoteCarets';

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
export const useNoteAwareness = (path: string) => useSyncExternalStore(subscribeNoteAwareness, () => noteAwareness(path));
