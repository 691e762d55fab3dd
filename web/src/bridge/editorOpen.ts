// How the editor takes a note's bridge and gives it back. A note that syncs
// opens only after background writers of its document settled, and its
// document is never filled from the file here: the server's copy arrives
// through the live session, and the file's text a second time would
// duplicate it.
import type { SyncCoordinator } from '../sync';
import type { BridgeManager } from './manager';

export async function openForEditor(sync: SyncCoordinator, manager: BridgeManager, path: string, docId: string, cancelled: () => boolean) {
  const syncs = sync.willSync?.(path) ?? false;
  if (syncs) await sync.prepareOpen?.(path);
  if (cancelled()) return null;
  const bridge = await manager.openNote(path, docId, { seedFromFile: !syncs, exclusive: syncs });
  return { bridge, syncs };
}

/** Closes the editor's bridge; sync hears when it has written and persisted. */
export function closeForEditor(sync: SyncCoordinator, manager: BridgeManager) {
  const closing = manager.closeCurrent();
  sync.closeCurrent?.(closing);
  return closing;
}
