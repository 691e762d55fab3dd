// The bridge manager of the note open in the editor. Sync and the shell flush
// it before the editor's code has loaded, so the composition root makes it and
// hands it in at start-up.
import type { BridgeManager } from '../bridge';

let manager: BridgeManager | null = null;
export const provideEditorBridges = (m: BridgeManager) => void (manager = m);
export function editorBridges(): BridgeManager {
  if (!manager) throw new Error('the editor has no bridge manager: the app wires it at start-up');
  return manager;
}
