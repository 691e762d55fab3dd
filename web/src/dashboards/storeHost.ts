// The dashboard methods' view of the running app: the store and the commands.
import * as cmd from '../ipc';
import { useAppStore, type AppState } from '../store';
import type { NoteTitle } from '../ipc';
import type { DashboardHost } from './methods';
import { dashboardSyncHooks, docStateOf } from './syncHooks';

export function storeHost(): DashboardHost {
  const st = () => useAppStore.getState();
  // One list per titles record, so the methods can index it once.
  let seen: AppState['titles'] | null = null;
  let list: NoteTitle[] = [];
  return {
    epoch: () => st().vault?.epoch ?? null,
    user: () => (st().authStatus === 'signed-in' ? 'signed-in' : null),
    syncOn: () => st().openFolderIsSynced,
    // Per-note states come from the sync side; without it the open note's status stands for it.
    docState: (id) => {
      const s = st();
      return docStateOf(id, s.openNotePath ? s.titles[s.openNotePath]?.id : undefined, s.syncStatus);
    },
    serverNoteIds: () => {
      const fetch = dashboardSyncHooks().serverNoteIds;
      return fetch ? fetch() : Promise.reject(new Error('Vault access unavailable'));
    },
    serverVaultId: () => dashboardSyncHooks().serverVaultId?.() ?? null,
    titles: () => {
      const t = st().titles;
      if (t !== seen) {
        seen = t;
        list = Object.values(t);
      }
      return list;
    },
    docIdByPath: (path) => st().titles[path]?.id,
    vaultName: () => st().vault?.name ?? '',
    platform: () => document.documentElement.dataset.platform ?? 'other',
    openNote: (path) => st().openNoteByPath(path),
    openExternal: (url) => cmd.openUrl(url),
    searchNotes: (q) => cmd.searchNotes(q),
    queryNotes: (q, e) => cmd.queryNotes(q, e),
    readNote: (p, e) => cmd.dashboardReadNote(p, e),
    backlinks: (id) => cmd.getBacklinks(id),
    graphEdges: () => cmd.graphEdges(),
    vaultStats: (live, e) => cmd.vaultStats(live, e),
    getUiState: (id, e) => cmd.getNoteUiState(id, e),
    setUiState: (id, text, e) => cmd.setNoteUiState(id, text, e),
  };
}
