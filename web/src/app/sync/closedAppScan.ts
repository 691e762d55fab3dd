// Once live, the notes whose file changed while the app was closed are
// compared with their documents, once per enable.
import * as cmd from '../../ipc';
import type { apiClient } from '../../server';
import { useAppStore, lockedForEditing } from '../../store';
import { pushClosedAppEdits, sha256Text, type CoordinatorScope, type SyncCoordinatorImpl, type VaultRegistry } from '../../sync';
import type { ContentSync } from './contentSync';
import { storedText } from './noteStates';

export function closedAppScan(o: { c: SyncCoordinatorImpl; scope: CoordinatorScope; registry: VaultRegistry; content: ContentSync; api: ReturnType<typeof apiClient>; epoch: number | null }) {
  const { c, scope, registry, content, api, epoch } = o;
  let scanned = false;
  return () => {
    if (scanned || !c.isEnabled() || !scope.current() || c.channelState() !== 'synced') return;
    scanned = true;
    void pushClosedAppEdits({
      isLive: () => c.channelState() === 'synced' && c.isEnabled(),
      isCurrent: () => scope.current(),
      mappedNotes: () => registry.mappedNotes(),
      listDiskDrift: async (notes) =>
        (await cmd.listDiskDrift(notes.map((n) => ({ docId: n.docId, path: n.relPath })), epoch)).map((d) => ({ docId: d.docId, relPath: d.path, fileHash: d.sha256 })),
      openDocId: () => content.openDocId(),
      failedPermanently: (id) => !!content.bulk?.failures.get(id)?.permanent || content.holds.access.has(id),
      isReadOnlyPath: (p) => lockedForEditing(useAppStore.getState().lockMap, p),
      mayEdit: async (id) => {
        try {
          const t = (await api.syncToken(id)) as { readOnly?: unknown; permission?: unknown };
          return t.readOnly !== true && (t.permission === undefined || t.permission === 'edit');
        } catch {
          return false;
        }
      },
      docText: (id) => storedText(id, epoch),
      fileText: (p) => cmd.readNote(p, epoch),
      setDiskBase: async (id, hash) => void (await cmd.setDiskBase(id, hash, epoch)),
      sha256: sha256Text,
      enqueue: (items) => {
        const line = `Queued ${items.length} notes edited while closed`;
        c.addLog('info', 'closed-app', line);
        // the sync log lives in the page only; the console keeps it for a report
        console.info(`[sync] ${line}`);
        content.changedPaths(
          items.map((i) => i.relPath),
          { local: true },
        );
      },
      whenQueueDrained: () => content.whenIdle(),
      log: (line) => console.info(`[sync] ${line}`),
    }).catch((e) => console.warn('[sync] closed-app edit scan failed', e));
  };
}
