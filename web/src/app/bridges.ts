// The one bridge manager of the note open in the editor, made before the
// editor's code loads: sync, the store and the shell flush it too. Bridges
// reach the vault that is open through one IO record.
import { BridgeManager, provideNoteBridges, vaultBridgeIoFor } from '../bridge';
import { provideEditorBridges } from '../editor';
import { dismissNotice, scopes, showNotice } from '../sync';

export const vaultBridgeIo = vaultBridgeIoFor({ vault: scopes.current, showNotice, dismissNotice });

export function wireNoteBridges(): BridgeManager {
  const manager = new BridgeManager(vaultBridgeIo);
  provideEditorBridges(manager);
  provideNoteBridges(manager);
  return manager;
}
