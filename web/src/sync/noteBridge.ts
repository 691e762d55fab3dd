// The note-bridge manager as the shell calls it; the editor fills it in.
import type { FileChange } from '../ipc/types';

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
export function setNoteBridgeManager(m: NoteBridgeManager | null) {
  manager = m ?? noop;
}
