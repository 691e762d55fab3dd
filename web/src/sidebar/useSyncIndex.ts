// The tree's per-path sync index, kept from the store's sync fields with the
// progress waves of the current run. Null (no badges) for local vaults.
import { useMemo, useRef } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../store';
import { isAttachmentPath } from '../sync';
import { syncPathIndex, WaveTracker, type ItemState, type PathIndex, type SyncProgress } from './syncIndicator';

interface IndexSlots {
  syncEnabled?: boolean;
  syncStatus?: string;
  vaultSyncStatus?: string;
  openNotePath?: string | null;
  syncProgress?: SyncProgress | null;
  docIdByPath?: Record<string, string>;
  docSyncState?: Record<string, ItemState>;
  fileSyncState?: Record<string, ItemState>;
}
const NONE = {};

export function useSyncIndex(): PathIndex | null {
  // Only these slots: the tree that holds the index would otherwise render
  // again at every change of the store, many a second while sync runs.
  const s = useAppStore(
    useShallow((st) => {
      const x = st as unknown as IndexSlots;
      return {
        syncEnabled: x.syncEnabled, syncStatus: x.syncStatus, vaultSyncStatus: x.vaultSyncStatus, openNotePath: x.openNotePath,
        phase: x.syncProgress?.phase, docIdByPath: x.docIdByPath, docSyncState: x.docSyncState, fileSyncState: x.fileSyncState,
        titles: st.titles as Record<string, unknown>, vault: st.vault as { path: string } | null,
      };
    }),
  );
  const waves = useRef(new WaveTracker());
  const phase = s.phase;
  // the open note's own state where there is one, else the connection's
  const status = s.openNotePath ? s.syncStatus : s.vaultSyncStatus;
  const vaultKey = s.vault?.path ?? null;
  return useMemo(() => {
    const index = syncPathIndex({
      syncEnabled: !!s.syncEnabled, syncStatus: status, phase,
      docIdByPath: s.docIdByPath ?? NONE, docSyncState: s.docSyncState ?? NONE, fileSyncState: s.fileSyncState ?? NONE,
      notePaths: Object.keys(s.titles), isAttachment: isAttachmentPath,
    });
    waves.current.apply(index, phase, vaultKey);
    return index;
  }, [s.syncEnabled, status, phase, s.docIdByPath, s.docSyncState, s.fileSyncState, s.titles, vaultKey]);
}
