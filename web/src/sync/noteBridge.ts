// The note-bridge manager as sync, the store and the shell call it. The
// composition root makes the manager and hands it in at start-up.
import type { FileChange } from '../ipc';

export interface NoteBridgeManager {
  flush(path?: string): Promise<void>;
  flushBeforeReload(): Promise<void>;
  fileChanged(change: FileChange): void;
}

const noop: NoteBridgeManager = {
  flush: async () => {},
  flushBeforeReload: async () => {},
  fileChanged: () => {},
};
let manager: NoteBridgeManager = noop;
export const noteBridges = () => manager;
export function provideNoteBridges(m: NoteBridgeManager | null) {
  manager = m ?? noop;
}
