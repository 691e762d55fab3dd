// Pushes the full state of many small documents in few bulk requests and
// sorts the answers; big, empty or refused ones go back to the caller.
import * as Y from 'yjs';
import { bytesToBase64 } from '../server';
import { noopProgress, type ProgressSink } from './progressReporter';
import { withRetry } from './retry';

export const MAX_SYNC_BYTES = 10_485_760;
export const MAX_BATCH_DOC_BYTES = 1_048_576;
export const MAX_BATCH_ITEMS = 100;
export const MAX_BATCH_BYTES = 4_194_304;
const MAX_OUTSTANDING = 2;

const mb = (n: number) => (n / 1_048_576).toFixed(1);
const tooLargeHistory = (n: number) => `too large to sync (${mb(n)} MB of edit history; the limit is 10 MB)`;
const msg = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface PushWork {
  docId: string;
  relPath: string;
  serverEmpty?: boolean;
  ingestFromFile?: boolean;
  settledIfUnchanged?: boolean;
}

/** What the pusher needs of a note bridge. */
export interface PushBridge {
  readonly doc: Y.Doc;
  readonly text: Y.Text;
  ingestNow(): Promise<boolean>;
  seedFromFileIfEmpty(): Promise<boolean>;
}

export interface PushFailure {
  docId: string;
  relPath: string;
  reason: string;
  permanent?: true;
  kind?: 'too-large' | 'shrink-held';
}

export interface PushResult {
  pushed: number;
  conflicts: string[];
  oversized: PushWork[];
  deferred: PushWork[];
  denied: string[];
  failures: PushFailure[];
  cancelled: boolean;
  requests: number;
  transportError: unknown;
}

export interface PushItem {
  docId: string;
  update: string;
  expectEmpty: boolean;
}
export interface PushAnswer {
  docId: string;
  status: string;
  code?: string | null;
  error?: string | null;
}

export interface DocsBatchOptions {
  work: PushWork[];
  progress?: ProgressSink;
  concurrency?: number;
  shouldStop?: () => boolean;
  skip?: (docId: string) => boolean;
  markPushed?: (docId: string) => void;
  markAcked?: (docId: string, stateVector: Uint8Array) => void;
  onFailure?: (f: PushFailure) => void;
  deps: {
    acquire(docId: string, relPath: string): Promise<PushBridge>;
    release(docId: string): Promise<void> | void;
    push(items: PushItem[]): Promise<PushAnswer[]>;
    readFile?(relPath: string): Promise<string>;
    discardLocalCrdt?(docId: string): Promise<void>;
    sleep?(ms: number): Promise<void>;
    random?(): number;
  };
}

interface Entry {
  work: PushWork;
  update: Uint8Array;
  seeded: boolean;
}

const statusOf = (e: unknown) => (e && typeof e === 'object' ? (e as { status?: unknown }).status : undefined);

export class DocsBatchPusher {
  private stopped = false;
  private queue: Entry[] = [];
  private queueBytes = 0;
  private chain: Promise<void> = Promise.resolve();
  private outstanding = 0;
  private wakers: (() => void)[] = [];
  private readonly progress: ProgressSink;
  private readonly res: PushResult = {
    pushed: 0,
    conflicts: [],
    oversized: [],
    deferred: [],
    denied: [],
    failures: [],
    cancelled: false,
    requests: 0,
    transportError: null,
  };

  constructor(private readonly o: DocsBatchOptions) {
    this.progress = o.progress ?? noopProgress;
  }

  stop() {
    this.stopped = true;
  }
  private isStopped() {
    return this.stopped || !!this.o.shouldStop?.();
  }

  private ok(docId: string, state: 'synced' | 'queued') {
    this.progress.doc(docId, state);
    this.progress.item('ok');
  }
  private fail(work: PushWork, reason: string, extra: { permanent?: true; kind?: PushFailure['kind'] } = {}) {
    const f: PushFailure = { docId: work.docId, relPath: work.relPath, reason, ...extra };
    this.res.failures.push(f);
    try {
      this.o.onFailure?.(f);
    } catch (e) {
      console.warn('[docs/batch] failure listener threw', e);
    }
    this.progress.doc(work.docId, 'error');
    this.progress.item('failed');
  }

  async run(): Promise<PushResult> {
    for (const w of this.o.work) this.progress.doc(w.docId, 'queued');
    const items = this.o.work;
    let next = 0;
    const workers = Math.max(1, Math.min(this.o.concurrency ?? 8, items.length));
    await Promise.all(
      Array.from({ length: workers }, async () => {
        while (next < items.length && !this.isStopped()) await this.prepare(items[next++]);
      }),
    );
    if (this.queue.length) this.send();
    await this.chain;
    this.progress.flush();
    return { ...this.res, cancelled: this.isStopped() };
  }

  private async prepare(w: PushWork) {
    while (this.outstanding > MAX_OUTSTANDING) await new Promise<void>((r) => this.wakers.push(r));
    if (this.isStopped()) return;
    if (this.o.skip?.(w.docId)) {
      this.ok(w.docId, 'synced');
      return;
    }
    this.progress.doc(w.docId, 'syncing');
    let b: PushBridge;
    try {
      b = await this.o.deps.acquire(w.docId, w.relPath);
    } catch (e) {
      this.fail(w, `open failed: ${msg(e)}`);
      return;
    }
    try {
      let full = Y.encodeStateAsUpdate(b.doc);
      if (full.length > MAX_SYNC_BYTES) return this.fail(w, tooLargeHistory(full.length), { permanent: true, kind: 'too-large' });
      if (w.ingestFromFile && b.text.length > 0) {
        const changed = await b.ingestNow();
        if (!changed && w.settledIfUnchanged) return this.ok(w.docId, 'synced');
      }
      let seeded = false;
      if (w.serverEmpty && b.text.length === 0) {
        let file: string | null = null;
        try {
          file = this.o.deps.readFile ? await this.o.deps.readFile(w.relPath) : null;
        } catch {
          file = null;
        }
        const size = file == null ? 0 : new TextEncoder().encode(file).length;
        if (size > MAX_SYNC_BYTES) return this.fail(w, `too large to sync (${mb(size)} MB; the limit is 10 MB)`, { permanent: true, kind: 'too-large' });
        if (size > MAX_BATCH_DOC_BYTES) {
          this.res.oversized.push(w);
          return this.ok(w.docId, 'queued');
        }
        if (file !== null && size === 0) {
          this.o.markPushed?.(w.docId);
          return this.ok(w.docId, 'synced');
        }
        seeded = await b.seedFromFileIfEmpty();
      }
      if (!seeded && b.text.length === 0) {
        this.res.deferred.push(w);
        return this.ok(w.docId, 'queued');
      }
      full = Y.encodeStateAsUpdate(b.doc);
      if (full.length > MAX_SYNC_BYTES) return this.fail(w, tooLargeHistory(full.length), { permanent: true, kind: 'too-large' });
      if (full.length > MAX_BATCH_DOC_BYTES) {
        this.res.oversized.push(w);
        return this.ok(w.docId, 'queued');
      }
      this.enqueue({ work: w, update: full, seeded });
    } catch (e) {
      this.fail(w, msg(e));
    } finally {
      try {
        await this.o.deps.release(w.docId);
      } catch (e) {
        console.warn(`[docs/batch] release failed for ${w.docId}`, e);
      }
    }
  }

  private enqueue(e: Entry) {
    if (this.queue.length && (this.queue.length >= MAX_BATCH_ITEMS || this.queueBytes + e.update.length > MAX_BATCH_BYTES)) this.send();
    this.queue.push(e);
    this.queueBytes += e.update.length;
    if (this.queue.length >= MAX_BATCH_ITEMS || this.queueBytes >= MAX_BATCH_BYTES) this.send();
  }

  private send() {
    const chunk = this.queue;
    this.queue = [];
    this.queueBytes = 0;
    this.outstanding++;
    this.chain = this.chain
      .then(() => this.sendChunk(chunk))
      .catch((e) => console.warn('[docs/batch] chunk failed', e))
      .finally(() => {
        this.outstanding--;
        const w = this.wakers;
        this.wakers = [];
        for (const wake of w) wake();
      });
  }

  private async sendChunk(chunk: Entry[]) {
    if (this.isStopped()) return;
    this.res.requests++;
    const r = await withRetry(
      () => this.o.deps.push(chunk.map((e) => ({ docId: e.work.docId, update: bytesToBase64(e.update), expectEmpty: e.seeded }))),
      {
        isTerminal: (e) => {
          const s = statusOf(e);
          return typeof s === 'number' && s >= 400 && s <= 499 && s !== 429;
        },
        sleep: this.o.deps.sleep,
        random: this.o.deps.random,
      },
    );
    if (!r.ok) {
      this.res.transportError ??= r.error;
      const code = r.error && typeof r.error === 'object' ? (r.error as { code?: unknown }).code : null;
      for (const e of chunk) this.fail(e.work, typeof code === 'string' && code ? code : msg(r.error));
      return;
    }
    const byId = new Map(r.value.map((a) => [a.docId, a]));
    for (const e of chunk) await this.settle(e, byId.get(e.work.docId));
  }

  private async settle(e: Entry, a: PushAnswer | undefined) {
    const w = e.work;
    if (!a) return this.fail(w, 'the server did not answer for this note');
    if (a.status === 'applied' || a.status === 'skipped') {
      this.o.markPushed?.(w.docId);
      try {
        const d = new Y.Doc({ guid: w.docId });
        Y.applyUpdate(d, e.update);
        this.o.markAcked?.(w.docId, Y.encodeStateVector(d));
        d.destroy();
      } catch {
        /* the ack is advisory */
      }
      this.res.pushed++;
      return this.ok(w.docId, 'synced');
    }
    if (a.status === 'conflict') {
      this.res.conflicts.push(w.docId);
      if (e.seeded && this.o.deps.discardLocalCrdt) {
        try {
          await this.o.deps.discardLocalCrdt(w.docId);
        } catch (err) {
          console.warn(`[docs/batch] couldn't discard the seed for ${w.docId}`, err);
        }
      }
      return this.ok(w.docId, 'queued');
    }
    if (a.status === 'denied') {
      try {
        if (!this.o.deps.readFile) throw new Error('no reader');
        await this.o.deps.readFile(w.relPath);
      } catch {
        return this.fail(w, 'could not read the local file before read-only rebase');
      }
      if (!this.o.deps.discardLocalCrdt) return this.fail(w, 'could not reset local history before read-only rebase');
      try {
        await this.o.deps.discardLocalCrdt(w.docId);
      } catch (err) {
        return this.fail(w, `could not reset local history: ${msg(err)}`);
      }
      this.res.denied.push(w.docId);
      this.res.deferred.push({ ...w, serverEmpty: false });
      return this.ok(w.docId, 'queued');
    }
    if (a.status === 'too_large') return this.fail(w, tooLargeHistory(e.update.length), { permanent: true, kind: 'too-large' });
    if (a.code === 'shrink_held')
      return this.fail(w, 'Sync paused: many notes were emptied at once. This edit is safe on this device and syncs when the pause ends.', { kind: 'shrink-held' });
    return this.fail(w, a.error || a.code || 'the server refused this note');
  }
}
