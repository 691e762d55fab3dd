// What the collaboration side tells dashboards: which paths a lock covers,
// each note's document sync state and the server's note list. Without sync
// nothing is set: no path is locked, the open note's status stands for its
// state, and every visible note is allowed.
import { useSyncExternalStore } from 'react';
import { useAppStore } from '../store';

export interface DashboardSyncHooks {
  /** True when a lock covers the path. */
  isLocked(path: string): boolean;
  /** The document sync state of a note ("read-only", "no-access", "deleted", …), when known. */
  docState(docId: string): string | undefined;
  /** With sync: the ids of the notes the server lists for the open vault. */
  serverNoteIds(): Promise<Set<string>>;
  serverVaultId(): string | null;
}

let hooks: Partial<DashboardSyncHooks> = {};
let version = 0;
const listeners = new Set<() => void>();
const changed = () => {
  version += 1;
  for (const l of listeners) l();
};

/** Installs the collaboration side's hooks; the returned function removes them. */
export function setDashboardSyncHooks(next: Partial<DashboardSyncHooks>): () => void {
  hooks = next;
  changed();
  return () => {
    if (hooks !== next) return;
    hooks = {};
    changed();
  };
}

export const dashboardSyncHooks = (): Partial<DashboardSyncHooks> => hooks;

const READ_ONLY_STATES = new Set(['read-only', 'no-access', 'deleted']);

/** The note's document sync state: the hook's, else the open note's status. */
export function docStateOf(docId: string | null, openDocId: string | null | undefined, openStatus: string): string | undefined {
  if (!docId) return undefined;
  return hooks.docState?.(docId) ?? (openDocId === docId ? openStatus : undefined);
}

export function isDashboardReadOnly(path: string, docId: string | null, openDocId: string | null | undefined, openStatus: string): boolean {
  if (hooks.isLocked?.(path)) return true;
  const st = docStateOf(docId, openDocId, openStatus);
  return !!st && READ_ONLY_STATES.has(st);
}

/** Read-only while a lock covers the path or the note's sync state forbids writing. */
export function useDashboardReadOnly(path: string): boolean {
  const v = useSyncExternalStore((fn) => {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }, () => version);
  return useAppStore((s) => {
    void v;
    const docId = s.titles[path]?.id ?? null;
    const openId = s.openNotePath ? s.titles[s.openNotePath]?.id : undefined;
    return isDashboardReadOnly(path, docId, openId, s.syncStatus);
  });
}
