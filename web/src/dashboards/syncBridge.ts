// Hands dashboards what sync knows: the store's locks, the documents' sync
// states and the server's note list as the allowed set.
import { useAppStore, lockedForEditing } from '../store';
import type { DashboardSyncHooks } from './syncHooks';

export interface DashboardSyncSource {
  /** The server's id of the open vault. */
  vaultId: string;
  /** The server's note list of that vault (its `notes` entries). */
  listNotes(vaultId: string): Promise<{ notes: Record<string, unknown>[] }>;
  docState?(docId: string): string | undefined;
}

const idOf = (n: Record<string, unknown>) => {
  const id = n.docId ?? n.doc_id ?? n.id;
  return typeof id === 'string' && id ? id : null;
};

/** The hooks of a synced vault. */
export function dashboardSyncHooksFor(src: DashboardSyncSource): Partial<DashboardSyncHooks> {
  return {
    isLocked: (path) => lockedForEditing(useAppStore.getState().lockMap, path),
    docState: src.docState,
    serverVaultId: () => src.vaultId,
    serverNoteIds: async () => {
      const { notes } = await src.listNotes(src.vaultId);
      const ids = new Set<string>();
      for (const n of notes) {
        const id = n && typeof n === 'object' ? idOf(n) : null;
        if (id) ids.add(id);
      }
      return ids;
    },
  };
}
