// The store's sync fields and the handlers the vault sync reports through:
// badges, progress, per-note and per-file states, structure notices, the
// pause, and what a teammate's deletion or a revocation does to open tabs.
import type { StoreApi } from 'zustand';
import { setHeldDelete, setNoteRemoved, setSyncPaused, coordinator } from '../sync';
import type { ItemState, SyncPause, SyncProgress, NoteRemovedEvent, SyncListeners, VaultViewer } from '../sync';
import type { LastEdit } from '../server';
import type { AppState } from './appStore';
import { isAtOrUnder } from '../files';
import { treeHooks } from './treeHooks';

type Set = StoreApi<AppState>['setState'];
type Get = StoreApi<AppState>['getState'];

export const ACCESS_EVENTS_MAX = 200;

export type AccessEvent =
  | { kind: 'granted'; at: number; vaultId: string | null; count: number; paths: string[] }
  | { kind: 'removed'; at: number; vaultId: string | null; docId: string; path: string; self?: boolean };

export interface SyncSlots {
  vaultSyncStatus: string;
  syncPending: boolean;
  syncPause: SyncPause | null;
  syncProgress: SyncProgress | null;
  failedRunToken: number;
  vaultReadySeen: boolean;
  docSyncState: Record<string, ItemState>;
  fileSyncState: Record<string, ItemState>;
  docIdByPath: Record<string, string>;
  /** Other users in the vault and the note each views. */
  vaultPresence: VaultViewer[];
  /** Who last edited each note and when, by document id. */
  noteLastEdited: Record<string, LastEdit>;
  lastSyncedAt: number | null;
  syncPauseDismissed: number | null;
  accessEvents: AccessEvent[];
  noteRemovedByTeammate: { reason: 'deleted' | 'revoked'; trashedTo: string | null } | null;
  setSyncStatus(s: string): void;
  setSyncPending(pending: boolean): void;
  markSynced(): void;
  dismissSyncPause(): void;
  setSyncProgress(p: SyncProgress | null): void;
  patchDocSyncState(patch: Record<string, ItemState | null>): void;
  setFileSyncState(patch: Record<string, ItemState | null>): void;
  setDocIdByPath(map: Map<string, string> | Record<string, string>): void;
  releaseBulkDelete(mode: 'restore' | 'dismiss'): Promise<void>;
  dismissNoteRemovedByTeammate(): void;
  /** Puts every sync field back to its start value (a vault closed or sync turned off). */
  resetSyncState(): void;
}

// The group that starts over whenever a vault closes or sync turns off.
const resetGroup = () => ({
  syncEnabled: false, syncStatus: 'offline', vaultSyncStatus: 'offline', syncPending: false, syncPause: null,
  syncProgress: null, failedRunToken: 0, vaultReadySeen: false, docSyncState: {}, fileSyncState: {}, docIdByPath: {},
  noteRemovedByTeammate: null, vaultPresence: [], noteLastEdited: {},
});

function patchRecord<T>(base: Record<string, T>, patch: Record<string, T | null>): Record<string, T> {
  const out = { ...base };
  for (const [k, v] of Object.entries(patch)) {
    if (v == null) delete out[k];
    else out[k] = v;
  }
  return out;
}

export function syncActions(set: Set, get: Get) {
  return {
    vaultSyncStatus: 'offline',
    syncPending: false,
    syncPause: null,
    syncProgress: null,
    failedRunToken: 0,
    vaultReadySeen: false,
    docSyncState: {},
    fileSyncState: {},
    docIdByPath: {},
    vaultPresence: [],
    noteLastEdited: {},
    lastSyncedAt: null,
    syncPauseDismissed: null,
    accessEvents: [],
    noteRemovedByTeammate: null,

    setSyncStatus(s: string) {
      const old = get().syncStatus;
      if (old === s) return;
      console.info(`[sync] badge status ${old} → ${s}`);
      set(s === 'synced' ? { syncStatus: s, lastSyncedAt: Date.now() } : { syncStatus: s, syncPending: false });
    },
    setSyncPending: (syncPending: boolean) => set({ syncPending }),
    markSynced: () => set({ syncPending: false, lastSyncedAt: Date.now() }),
    dismissSyncPause() {
      const p = get().syncPause;
      set({ syncPauseDismissed: p?.since ?? null });
    },
    setSyncProgress(p: SyncProgress | null) {
      const old = get().syncProgress;
      const from = old?.phase ?? 'idle';
      const to = p?.phase ?? 'idle';
      if (from !== to) console.info(`[sync] badge progress ${from} → ${to} ${JSON.stringify(p ?? null).slice(0, 160)}`);
      set((st) => ({
        syncProgress: p,
        failedRunToken: to === 'error' && from !== 'error' ? st.failedRunToken + 1 : st.failedRunToken,
        // a finished run is sync activity too: the pill's age counts from it
        ...(to === 'done' && from !== 'done' ? { lastSyncedAt: Date.now() } : {}),
      }));
    },
    patchDocSyncState: (patch: Record<string, ItemState | null>) =>
      set((st) => ({
        docSyncState: patchRecord(st.docSyncState, patch),
        ...(Object.values(patch).includes('synced') ? { lastSyncedAt: Date.now() } : {}),
      })),
    setFileSyncState: (patch: Record<string, ItemState | null>) => set((st) => ({ fileSyncState: patchRecord(st.fileSyncState, patch) })),
    setDocIdByPath: (map: Map<string, string> | Record<string, string>) =>
      set({ docIdByPath: map instanceof Map ? Object.fromEntries(map) : { ...map } }),
    async releaseBulkDelete(mode: 'restore' | 'dismiss') {
      await coordinator().releaseDeleteDecision?.(mode);
      setHeldDelete(null);
      set((st) => ({ structureNotice: { ...st.structureNotice, pendingDelete: null } }));
    },
    dismissNoteRemovedByTeammate: () => set({ noteRemovedByTeammate: null }),
    resetSyncState() {
      set(resetGroup());
      setHeldDelete(null);
      setNoteRemoved(null);
      setSyncPaused(null);
    },
  };
}

function appendAccess(get: Get, set: Set, e: AccessEvent) {
  const list = [...get().accessEvents, e];
  set({ accessEvents: list.length > ACCESS_EVENTS_MAX ? list.slice(list.length - ACCESS_EVENTS_MAX) : list });
}

function noteRemoved(get: Get, set: Set, e: NoteRemovedEvent) {
  if (e.reason === 'revoked')
    appendAccess(get, set, { kind: 'removed', at: Date.now(), vaultId: e.vaultId, docId: e.docId, path: e.path, ...(e.self ? { self: true } : {}) });
  const open = get().openNotePath;
  const wasOpen = !!open && isAtOrUnder(open, e.path);
  // pruneTabs closes the open note too when it is at or under the path
  get().pruneTabs([e.path]);
  if (wasOpen) {
    set({ noteRemovedByTeammate: { reason: e.reason, trashedTo: e.trashedTo } });
    setNoteRemoved({ path: e.path, reason: e.reason === 'revoked' ? 'access' : 'deleted' });
  }
}

/** The store's side of the listener table; the composition root installs it at start-up. */
export function storeSyncListeners(set: Set, get: Get): SyncListeners {
  const org = () => get().session?.activeOrganizationId ?? null;
  const reloadAppearance = () => {
    const o = org();
    if (o) void get().loadVaultAppearance(o).catch(() => {});
  };
  return {
    status: (s) => get().setSyncStatus(s),
    vaultStatus(s) {
      const shown = s === 'idle' ? 'offline' : s;
      set(shown === 'synced' ? { vaultSyncStatus: shown, vaultReadySeen: true } : { vaultSyncStatus: shown });
      if (shown === 'synced') reloadAppearance();
    },
    syncPause(p) {
      set({ syncPause: p });
      setSyncPaused(p && p.since !== get().syncPauseDismissed ? { count: p.count ?? null, endsAt: p.until ?? null } : null);
    },
    sessionRejected: () => get().handleSessionExpired(),
    activity: (pending) => (pending ? get().setSyncPending(true) : get().markSynced()),
    received: () => set({ lastSyncedAt: Date.now() }),
    registryChanged() {
      void get().refreshTree();
      void get().refreshTitles();
      reloadAppearance();
    },
    permissionChange: () => void get().refreshLocks().catch(() => {}),
    notePathChanged: (from, to) => get().followNoteRename(from, to),
    accessGranted: (e) => appendAccess(get, set, { kind: 'granted', at: Date.now(), vaultId: e.vaultId, count: e.count, paths: e.paths }),
    noteRemoved: (e) => noteRemoved(get, set, e),
    memberJoined(name) {
      void get().refreshVault({ rosterInBackground: true }).catch(() => {});
      get().celebrateMemberJoined(name);
    },
    memberRemoved(e) {
      const me = get().session?.user?.id;
      if (me && e.userId === me) void get().handleMembershipLost(e.orgId, e.reason).catch(() => {});
    },
    orgChanged(orgId, change) {
      const active = org();
      const named = 'name' in change || 'logo' in change;
      if (!active || (orgId && orgId !== active) || !named) return void get().refreshVault({ rosterInBackground: true }).catch(() => {});
      set({
        organizations: get().organizations.map((o) =>
          o.id !== active ? o : { ...o, ...(change.name !== undefined ? { name: change.name } : {}), ...(change.logo !== undefined ? { logo: change.logo } : {}) },
        ),
      });
    },
    appearanceChanged: (orgId, settings) => (!orgId || orgId === org()) && get().receiveVaultAppearance(settings),
    progress: (p) => get().setSyncProgress(p),
    docStates: (patch) => get().patchDocSyncState(patch),
    fileStates: (patch) => get().setFileSyncState(patch),
    structureNotice(patch) {
      get().applyStructureNotice(patch);
      if ('pendingDelete' in patch)
        setHeldDelete(patch.pendingDelete ? { count: patch.pendingDelete.count, release: (mode) => get().releaseBulkDelete(mode) } : null);
    },
    registryMap: (map) => get().setDocIdByPath(map),
    vaultPresence: (vaultPresence) => set({ vaultPresence }),
    itemColors: (colors) => treeHooks().applyVaultColors(colors),
    noteMeta: (noteLastEdited) => set({ noteLastEdited }),
  };
}
