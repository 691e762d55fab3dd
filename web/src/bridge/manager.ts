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
  /** Tells of an editor's note whose closing save merged in another program's edit, which its gone session never sent. */
  onClosedWithMerge?(l: (docId: string, path: string) => void): () => void;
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

/** When a closed note's save that failed is tried again, by attempt (1 first): doubling, up to half a minute. */
export const rewriteDelayMs = (attempt: number) => Math.min(30_000, 1_000 * 2 ** (attempt - 1));

type OpenOptions = { seedFromFile?: boolean; exclusive?: boolean };
interface Rewrite {
  path: string;
  opts: OpenOptions;
  attempt: number;
  timer: unknown;
}

export class BridgeManager implements NoteBridgeManager {
  private current: NoteBridge | null = null;
  private generation = 0;
  private chain: Promise<unknown> = Promise.resolve();
  private opened = new WeakMap<NoteBridge, OpenOptions>();
  /** Notes closed while their file lacked what was typed (a save failed): tried again, by document. */
  private rewrites = new Map<string, Rewrite>();
  private closedWithMerge = new Set<(docId: string, path: string) => void>();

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
    // what was merged while the note was open went out with its session
    b.takeDiskMerge();
    try {
      await b.flushEgest();
    } catch (e) {
      console.error('[bridge] flush on close failed', e);
    }
    await b.whenPersisted();
    const failed = b.pendingWriteFailures > 0;
    // the closing save found the file changed and wrote the merge back: the watcher takes that for our own save
    const merged = b.takeDiskMerge();
    b.destroy();
    if (merged) for (const l of [...this.closedWithMerge]) l(b.docId, b.path);
    // Closed, the bridge no longer tries its save again.
    if (failed) this.rewriteLater(b.docId, b.path, this.opened.get(b) ?? {}, 1);
  }

  private rewriteLater(docId: string, path: string, opts: OpenOptions, attempt: number) {
    this.cancelRewrite(docId);
    const io = this.io();
    const entry: Rewrite = { path, opts, attempt, timer: null };
    const ms = rewriteDelayMs(attempt);
    const fire = () => {
      entry.timer = null;
      void this.enqueue(() => this.rewrite(docId, entry)).catch((e) => console.error('[bridge] rewrite failed', e));
    };
    entry.timer = io.setTimeout ? io.setTimeout(fire, ms) : setTimeout(fire, ms);
    this.rewrites.set(docId, entry);
  }

  private cancelRewrite(docId: string) {
    const e = this.rewrites.get(docId);
    if (!e) return;
    this.rewrites.delete(docId);
    if (e.timer == null) return;
    const io = this.io();
    if (io.clearTimeout) io.clearTimeout(e.timer);
    else clearTimeout(e.timer as ReturnType<typeof setTimeout>);
  }

  /**
   * Opens the closed note again to save it: its file still holds the text last written, which
   * the bridge takes for the base and writes the document over. Only while the same note is at
   * that path: one renamed, deleted or of another vault since is written when next opened.
   */
  private async rewrite(docId: string, entry: Rewrite) {
    if (this.rewrites.get(docId) !== entry) return;
    this.rewrites.delete(docId);
    const io = this.io();
    if (this.current?.docId === docId || !io.noteIdAt) return;
    if ((await io.noteIdAt(entry.path).catch(() => null)) !== docId) return;
    const b = await NoteBridge.open(io, { docId, path: entry.path, ...entry.opts, config: this.config });
    let merged = false;
    try {
      // The file against the document: as it is, it is the base, and the save is due.
      merged = b.awaitingPull ? await b.reconcileAfterPull() : await b.ingestNow();
      await b.flushEgest();
      merged = b.takeDiskMerge() || merged;
      await b.whenPersisted();
    } finally {
      b.destroy();
    }
    // what another program changed in the file meanwhile is in the document now, and nowhere else
    if (merged) for (const l of [...this.closedWithMerge]) l(docId, entry.path);
    if (b.pendingWriteFailures > 0) this.rewriteLater(docId, entry.path, entry.opts, entry.attempt + 1);
    else io.onWriteRecovered?.(entry.path);
  }

  openNote(path: string, docId: string, opts: OpenOptions = {}): Promise<NoteBridge> {
    const gen = ++this.generation;
    return this.enqueue(async () => {
      const cur = this.current;
      if (cur && !cur.isDestroyed && cur.path === path && cur.docId === docId) return cur;
      if (cur) {
        this.current = null;
        await this.retire(cur);
      }
      // Open again, the note saves and retries for itself.
      this.cancelRewrite(docId);
      const b = await NoteBridge.open(this.io(), { docId, path, seedFromFile: opts.seedFromFile, exclusive: opts.exclusive, config: this.config });
      this.opened.set(b, opts);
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
    // After what is under way: a close the editor began has written by then too.
    await this.enqueue(async () => {});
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
  onClosedWithMerge(l: (docId: string, path: string) => void) {
    this.closedWithMerge.add(l);
    return () => void this.closedWithMerge.delete(l);
  }
  fileChanged(change: FileChange) {
    if (change.unchanged) return;
    this.handleFileChanged(change.path);
  }
  loadAhead(docId: string, size?: 'large') {
    return NoteBridge.loadAhead(this.io(), docId, size);
  }
}
