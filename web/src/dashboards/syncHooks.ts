// What the collaboration side tells dashboards: which paths a lock covers,
// each note's document sync state and the server's note list. Without sync
// no hook is there: no path is locked, the open note's status stands for its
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

/** How dashboards reach what sync knows, handed in once at start-up: the hooks of the vault syncing now, and word when they change. */
export interface DashboardSyncPort {
  hooks(): Partial<DashboardSyncHooks>;
  subscribe(onChange: () => void): () => void;
}
const noSync: Partial<DashboardSyncHooks> = {};
let port: DashboardSyncPort = { hooks: () => noSync, subscribe: () => () => {} };
export function provideDashboardSync(p: DashboardSyncPort) {
  port = p;
}

export const dashboardSyncHooks = (): Partial<DashboardSyncHooks> => port.hooks();

const READ_ONLY_STATES = new Set(['read-only', 'no-access', 'deleted']);

/** The note's document sync state: the hook's, else the open note's status. */
export function docStateOf(docId: string | null, openDocId: string | null | undefined, openStatus: string): string | undefined {
  if (!docId) return undefined;
  return port.hooks().docState?.(docId) ?? (openDocId === docId ? openStatus : undefined);
}

export function isDashboardReadOnly(path: string, docId: string | null, openDocId: string | null | undefined, openStatus: string): boolean {
  if (port.hooks().isLocked?.(path)) return true;
  const st = docStateOf(docId, openDocId, openStatus);
  return !!st && READ_ONLY_STATES.has(st);
}

/** Read-only while a lock covers the path or the note's sync state forbids writing. */
export function useDashboardReadOnly(path: string): boolean {
  const hooks = useSyncExternalStore((fn) => port.subscribe(fn), () => port.hooks());
  return useAppStore((s) => {
    void hooks;
    const docId = s.titles[path]?.id ?? null;
    const openId = s.openNotePath ? s.titles[s.openNotePath]?.id : undefined;
    return isDashboardReadOnly(path, docId, openId, s.syncStatus);
  });
}
