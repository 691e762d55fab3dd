// Holds the bridge of the note open in the editor; opening and closing run one at a time.
// Sync, the store and the shell flush it through `noteBridges()`; the
// composition root makes the manager and hands it in at start-up.
import type { FileChange } from '../ipc';
import { NoteBridge, type BridgeConfig, type BridgeIo, type LoadedAhead } from './noteBridge';

/** The bridge manager as sync, the store and the shell call it. */
export interface NoteBridgeManager {
  flush(path?: string): Promise<void>;
  flushBeforeReload(): Promise<void>;
  /** Closes the editor's bridge when it holds `docId`; answers once it has written and persisted, with whether it did. */
  closeDoc(docId: string): Promise<boolean>;
  /** The document of the editor's bridge, if one is open. */
  editingDoc(): string | null;
  fileChanged(change: FileChange): void;
  /**
   * A note is about to open in the editor: its document's stored state starts loading beside its text
   * ('large': as its file is). Answers what that load tells once known (null: nothing is loaded).
   */
  loadAhead(docId: string, size?: 'large'): LoadedAhead | null;
}

const noop: NoteBridgeManager = {
  flush: async () => {},
  flushBeforeReload: async () => {},
  closeDoc: async () => false,
  editingDoc: () => null,
  fileChanged: () => {},
  loadAhead: () => null,
};
let manager: NoteBridgeManager = noop;
export const noteBridges = () => manager;
export function provideNoteBridges(m: NoteBridgeManager | null) {
  manager = m ?? noop;
}

export class BridgeManager implements NoteBridgeManager {
  private current: NoteBridge | null = null;
  private generation = 0;
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly io: () => BridgeIo,
    private readonly config?: Partial<BridgeConfig>,
  ) {}

  private enqueue<T>(op: () => Promise<T>): Promise<T> {
    const run = this.chain.then(op, op);
    this.chain = run.catch(() => {});
    return run;
  }

  private async retire(b: NoteBridge) {
    try {
      await b.flushEgest();
    } catch (e) {
      console.error('[bridge] flush on close failed', e);
    }
    await b.whenPersisted();
    b.destroy();
  }

  openNote(path: string, docId: string, opts: { seedFromFile?: boolean; exclusive?: boolean } = {}): Promise<NoteBridge> {
    const gen = ++this.generation;
    return this.enqueue(async () => {
      const cur = this.current;
      if (cur && !cur.isDestroyed && cur.path === path && cur.docId === docId) return cur;
      if (cur) {
        this.current = null;
        await this.retire(cur);
      }
      const b = await NoteBridge.open(this.io(), { docId, path, seedFromFile: opts.seedFromFile, exclusive: opts.exclusive, config: this.config });
      if (gen !== this.generation) {
        await this.retire(b);
        return b;
      }
      this.current = b;
      return b;
    });
  }

  closeCurrent(): Promise<void> {
    ++this.generation;
    return this.enqueue(async () => {
      const cur = this.current;
      this.current = null;
      if (cur) await this.retire(cur);
    });
  }

  editingDoc() {
    return this.current?.docId ?? null;
  }
  async closeDoc(docId: string) {
    if (this.current?.docId !== docId) return false;
    await this.closeCurrent();
    return true;
  }

  handleFileChanged(path: string) {
    if (this.current && this.current.path === path) this.current.ingest();
  }

  get currentBridge() {
    return this.current;
  }
  get currentPath() {
    return this.current?.path ?? null;
  }

  // The shell's side of the interface.
  async flush(path?: string) {
    const cur = this.current;
    if (!cur || (path && cur.path !== path)) return;
    await cur.flushEgest();
    await cur.whenPersisted();
  }
  async flushBeforeReload() {
    await this.flush();
  }
  fileChanged(change: FileChange) {
    if (change.unchanged) return;
    this.handleFileChanged(change.path);
  }
  loadAhead(docId: string, size?: 'large') {
    return NoteBridge.loadAhead(this.io(), docId, size);
  }
}
