// The one bridge manager of the note open in the editor, made before the
// editor's code loads: sync, the store and the shell flush it too.
import { BridgeManager } from '../editor/bridge/manager';
import { vaultBridgeIo } from '../editor/bridge/vaultIo';
import { provideEditorBridges } from '../editor/bridges';
import { provideNoteBridges } from '../sync';

export function wireNoteBridges(): BridgeManager {
  const manager = new BridgeManager(vaultBridgeIo);
  provideEditorBridges(manager);
  provideNoteBridges(manager);
  return manager;
}
