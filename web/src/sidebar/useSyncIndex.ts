// The tree's per-path sync index, kept from the store's sync fields with the
// progress waves of the current run. Null (no badges) for local vaults.
import { useMemo, useRef } from 'react';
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
  const s = useAppStore() as unknown as IndexSlots & { titles: Record<string, unknown>; vault: { path: string } | null };
  const waves = useRef(new WaveTracker());
  const phase = s.syncProgress?.phase;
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
