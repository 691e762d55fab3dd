// Small engines the sync runs share: worker pool, retry, byte budget,
// throttled progress, checkpoint writer, debounced trigger, and the
// vault-level passes the coordinator runs.
import { EMPTY_SHA256 } from '../files';
export const BULK_THRESHOLD = 25;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  now(): number;
}
export const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// ---- pool

export async function runPool<T>(
  items: readonly T[],
  fn: (item: T, index: number) => Promise<unknown> | unknown,
  opts: { concurrency: number; shouldStop?: () => boolean },
): Promise<void> {
  let next = 0;
  const workers = Math.max(1, Math.min(opts.concurrency, items.length));
  const worker = async () => {
    while (next < items.length) {
      if (opts.shouldStop?.()) return;
      const i = next++;
      try {
        await fn(items[i], i);
      } catch {
        /* a failing item does not stop the pool */
      }
    }
  };
  await Promise.all(Array.from({ length: workers }, worker));
}

export async function runFirstThenPool<T>(
  items: readonly T[],
  fn: (item: T, index: number) => Promise<unknown> | unknown,
  opts: { concurrency: number; shouldStop?: () => boolean },
): Promise<void> {
  if (items.length === 0 || opts.shouldStop?.()) return;
  try {
    await fn(items[0], 0);
  } catch {
    /* swallowed like the pool's */
  }
  const rest = items.slice(1);
  await runPool(rest, (x, i) => fn(x, i + 1), opts);
}

// ---- retry

export type RetryResult<T> = { ok: true; value: T } | { ok: false; error: unknown; terminal: true; attempts: number };

export interface RetryOptions {
  attempts?: number;
  baseMs?: number;
  maxMs?: number;
  isTerminal?: (e: unknown) => boolean;
  shouldStop?: () => boolean;
  sleep?: (ms: number) => Promise<void>;
  random?: () => number;
}

export const sleepMs = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function withRetry<T>(fn: () => Promise<T>, opts: RetryOptions = {}): Promise<RetryResult<T>> {
  const attempts = opts.attempts ?? 3;
  const baseMs = opts.baseMs ?? 400;
  const maxMs = opts.maxMs ?? 5_000;
  const sleep = opts.sleep ?? sleepMs;
  const random = opts.random ?? Math.random;
  let last: unknown = new Error('no attempt ran');
  for (let attempt = 1; attempt <= attempts; attempt++) {
    if (opts.shouldStop?.()) return { ok: false, error: last, terminal: true, attempts: attempt - 1 };
    try {
      return { ok: true, value: await fn() };
    } catch (e) {
      last = e;
      if (opts.isTerminal?.(e) || attempt === attempts) return { ok: false, error: e, terminal: true, attempts: attempt };
      await sleep(Math.min(maxMs, baseMs * 2 ** (attempt - 1)) * (0.5 + 0.5 * random()));
    }
  }
  return { ok: false, error: last, terminal: true, attempts };
}

// ---- byte budget

export class ByteBudget {
  private used = 0;
  private running = 0;
  private waiters: (() => void)[] = [];
  constructor(private readonly budget: number) {}

  async run<T>(size: number, fn: () => Promise<T>): Promise<T> {
    const n = Math.max(0, Math.min(this.budget, size));
    while (this.running > 0 && this.used + n > this.budget) await new Promise<void>((r) => this.waiters.push(r));
    this.used += n;
    this.running++;
    try {
      return await fn();
    } finally {
      this.used -= n;
      this.running--;
      const w = this.waiters;
      this.waiters = [];
      for (const wake of w) wake();
    }
  }
  get inUse() {
    return this.used;
  }
}

// ---- progress

export type DocSyncState = 'queued' | 'syncing' | 'synced' | 'error' | null;
export interface ProgressSnapshot {
  phase: string;
  done: number;
  total: number;
  failed: number;
  bytesDone?: number;
  bytesTotal?: number;
  refused?: number;
  pullFailing?: boolean;
  notUploaded?: number;
}

export interface ProgressSink {
  phase(name: string, total?: number): void;
  addTotal(n: number): void;
  item(outcome: 'ok' | 'failed'): void;
  bytes(done: number, total: number): void;
  doc(docId: string, state: DocSyncState): void;
  forgetDoc(docId: string): void;
  flush(): void;
  dispose(): void;
}

export class SyncProgressReporter implements ProgressSink {
  private snap: ProgressSnapshot = { phase: 'idle', done: 0, total: 0, failed: 0 };
  private states = new Map<string, DocSyncState>();
  private dirty = false;
  private last = -Infinity;
  private timer: unknown = null;
  private disposed = false;
  private readonly t: Timers;
  private readonly throttleMs: number;
  private readonly bulkThrottleMs: number;

  constructor(
    private readonly o: {
      onProgress?: (s: ProgressSnapshot | null) => void;
      // Fields read from outside at emit time (refusals, a failing pull, unsent notes).
      extras?: (phase: string) => Partial<ProgressSnapshot>;
      onDocState?: (m: Map<string, DocSyncState>) => void;
      throttleMs?: number;
      bulkThrottleMs?: number;
      timers?: Timers;
    } = {},
  ) {
    this.t = o.timers ?? realTimers;
    this.throttleMs = o.throttleMs ?? 100;
    this.bulkThrottleMs = o.bulkThrottleMs ?? 300;
  }

  private window() {
    return this.snap.total >= BULK_THRESHOLD ? this.bulkThrottleMs : this.throttleMs;
  }
  private emit() {
    if (this.disposed) return;
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    this.dirty = false;
    this.last = this.t.now();
    if (this.states.size) {
      const m = this.states;
      this.states = new Map();
      this.o.onDocState?.(m);
    }
    this.o.onProgress?.({ ...this.snap, ...this.o.extras?.(this.snap.phase) });
  }
  private schedule() {
    if (this.disposed) return;
    this.dirty = true;
    if (this.timer != null) return;
    const wait = this.last + this.window() - this.t.now();
    if (wait <= 0) this.emit();
    else
      this.timer = this.t.setTimeout(() => {
        this.timer = null;
        this.emit();
      }, wait);
  }

  phase(name: string, total?: number) {
    this.snap.phase = name;
    if (total !== undefined) Object.assign(this.snap, { done: 0, failed: 0, total: Math.max(0, total) });
    this.dirty = true;
    if (this.timer == null) this.emit();
  }
  addTotal(n: number) {
    this.snap.total = Math.max(0, this.snap.total + n);
    this.schedule();
  }
  item(outcome: 'ok' | 'failed') {
    this.snap.done++;
    if (outcome === 'failed') this.snap.failed++;
    this.schedule();
  }
  bytes(done: number, total: number) {
    if (this.snap.bytesDone === done && this.snap.bytesTotal === total) return;
    this.snap.bytesDone = done;
    this.snap.bytesTotal = total;
    this.schedule();
  }
  doc(docId: string, state: DocSyncState) {
    this.states.set(docId, state);
    this.schedule();
  }
  forgetDoc(docId: string) {
    this.doc(docId, null);
  }
  flush() {
    if (this.dirty || this.states.size) this.emit();
  }
  dispose() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    this.states.clear();
    this.o.onProgress?.(null);
    this.disposed = true;
  }
  get snapshot() {
    return { ...this.snap };
  }
}

// ---- download phase

export const CHANNEL_WATCHDOG_MS = 30_000;

/**
 * The channel's backfill as a phase of the progress record: each counted update
 * applied is one item, new totals are added, and the channel's idle signal ends
 * it. No download progress for 30 s while the channel is not synced is a stall.
 */
export class DownloadPhase {
  private active = false;
  private total = 0;
  private timer: unknown = null;
  private readonly t: Timers;
  constructor(
    private readonly d: {
      sink(): ProgressSink;
      /** The channel's counted updates so far, or null without a channel. */
      counts(): { done: number; total: number } | null;
      settled(): boolean;
      /** Another run owns the progress record. */
      busy(): boolean;
      channelSynced(): boolean;
      ended(): void;
      stalled(): void;
      timers?: Timers;
    },
  ) {
    this.t = d.timers ?? realTimers;
  }
  get running() {
    return this.active;
  }
  /**
   * Begins with what the channel still has to apply (`counted`: the update just
   * applied is the first item); false when its backfill already settled.
   */
  begin(counted = false): boolean {
    if (this.active) return true;
    const c = this.d.counts();
    if (!c || this.d.settled()) return false;
    this.active = true;
    this.total = c.total;
    this.d.sink().phase('downloading', c.total - c.done + (counted ? 1 : 0));
    if (counted) this.d.sink().item('ok');
    this.arm();
    return true;
  }
  progress(total: number) {
    if (!this.active) {
      if (!this.d.busy()) this.begin(true);
      return;
    }
    if (total > this.total) this.d.sink().addTotal(total - this.total);
    this.total = Math.max(this.total, total);
    this.d.sink().item('ok');
    this.arm();
  }
  idle() {
    if (!this.active) return;
    this.stop();
    this.d.sink().flush();
    this.d.ended();
  }
  stop() {
    this.active = false;
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
  }
  private arm() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = this.t.setTimeout(() => {
      this.timer = null;
      if (!this.active) return;
      if (this.d.channelSynced()) return this.arm();
      this.stop();
      this.d.stalled();
    }, CHANNEL_WATCHDOG_MS);
  }
}

export const noopProgress: ProgressSink = {
  phase: () => {},
  addTotal: () => {},
  item: () => {},
  bytes: () => {},
  doc: () => {},
  forgetDoc: () => {},
  flush: () => {},
  dispose: () => {},
};

// ---- checkpoint writer

export class CheckpointWriter<S> {
  private pending = 0;
  private dirty = false;
  private bulk = false;
  private timer: unknown = null;
  private chain: Promise<void> = Promise.resolve();
  private disposed = false;
  private everyItems: number;
  private readonly t: Timers;

  constructor(
    private readonly o: { write: (s: S) => Promise<void>; snapshot: () => S; everyItems?: number; everyMs?: number; everyMsBulk?: number; timers?: Timers },
  ) {
    this.everyItems = Math.max(1, o.everyItems ?? 25);
    this.t = o.timers ?? realTimers;
  }
  touch(n = 1) {
    if (this.disposed) return;
    this.pending += n;
    this.dirty = true;
    if (this.pending >= this.everyItems) void this.flush();
    else if (this.timer == null)
      this.timer = this.t.setTimeout(
        () => {
          this.timer = null;
          void this.flush();
        },
        this.bulk ? (this.o.everyMsBulk ?? 3_000) : (this.o.everyMs ?? 750),
      );
  }
  flush(): Promise<void> {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    if (this.dirty && !this.disposed) {
      this.dirty = false;
      this.pending = 0;
      // While a write runs, one more waits and takes the state as it starts:
      // a fast-changing vault is not written once for every flush it asked for.
      if (this.writes === 0) this.chain = this.queue({ taken: this.o.snapshot() });
      else if (!this.waiting) {
        this.waiting = true;
        this.chain = this.queue(null);
      }
    }
    return this.chain;
  }
  private writes = 0;
  private waiting = false;
  private queue(snap: { taken: S } | null): Promise<void> {
    this.writes++;
    return this.chain.then(async () => {
      if (snap === null) this.waiting = false;
      try {
        // state read after a dispose is no longer the vault's
        if (snap === null && this.disposed) return;
        await this.o.write(snap ? snap.taken : this.o.snapshot());
      } catch (e) {
        this.dirty = true;
        console.warn('[checkpoint] flush failed', e);
      } finally {
        this.writes--;
      }
    });
  }
  setEveryItems(n: number) {
    this.everyItems = Math.max(1, n);
    if (this.pending >= this.everyItems) void this.flush();
  }
  setBulk(flag: boolean) {
    this.bulk = flag;
  }
  isDirty() {
    return this.dirty;
  }
  dispose() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    this.disposed = true;
  }
}

// ---- debounced trigger

export function makeDebouncedPoke(fn: () => void, o: { delayMs?: number; maxWaitMs?: number; timers?: Timers } = {}) {
  const t = o.timers ?? realTimers;
  const delay = o.delayMs ?? 1_000;
  const maxWait = o.maxWaitMs ?? 5_000;
  let timer: unknown = null;
  let first = 0;
  let disposed = false;
  const fire = () => {
    timer = null;
    if (!disposed) fn();
  };
  return {
    poke() {
      if (disposed) return;
      const now = t.now();
      if (timer == null) first = now;
      else t.clearTimeout(timer);
      timer = t.setTimeout(fire, Math.max(0, Math.min(delay, first + maxWait - now)));
    },
    dispose() {
      disposed = true;
      if (timer != null) t.clearTimeout(timer);
      timer = null;
    },
  };
}

// ---- closed-app edits

export interface ClosedAppReport {
  drifted: number;
  queued: number;
  skipped: number;
  readOnly: number;
  converged: number;
  chunks: number;
}

export interface ClosedAppDeps {
  isLive(): boolean;
  isCurrent(): boolean;
  mappedNotes(): { docId: string; relPath: string }[];
  listDiskDrift(notes: { docId: string; relPath: string }[]): Promise<{ docId: string; relPath?: string | null; fileHash: string }[]>;
  openDocId(): string | null;
  failedPermanently(docId: string): boolean;
  isReadOnlyPath?(relPath: string): boolean;
  mayEdit(docId: string): Promise<boolean>;
  docText(docId: string, relPath: string): Promise<string>;
  fileText(relPath: string): Promise<string>;
  setDiskBase(docId: string, hash: string): Promise<void>;
  sha256(text: string): Promise<string> | string;
  enqueue(items: { docId: string; relPath: string }[]): void;
  whenQueueDrained(): Promise<void>;
  log?(line: string): void;
}

export async function pushClosedAppEdits(d: ClosedAppDeps, o: { chunkSize?: number } = {}): Promise<ClosedAppReport> {
  const r: ClosedAppReport = { drifted: 0, queued: 0, skipped: 0, readOnly: 0, converged: 0, chunks: 0 };
  if (!d.isLive() || !d.isCurrent()) return r;
  const log = d.log ?? ((l: string) => console.info(`[sync] ${l}`));
  const drift = await d.listDiskDrift(d.mappedNotes());
  r.drifted = drift.length;
  const seen = new Set<string>();
  let todo: { docId: string; relPath: string }[] = [];
  for (const x of drift) {
    if (seen.has(x.docId)) continue;
    seen.add(x.docId);
    if (!x.relPath || x.fileHash === EMPTY_SHA256 || x.docId === d.openDocId() || d.failedPermanently(x.docId)) {
      r.skipped++;
      continue;
    }
    todo.push({ docId: x.docId, relPath: x.relPath });
  }
  if (d.isReadOnlyPath) {
    try {
      const keep = [];
      for (const x of todo) {
        if (d.isReadOnlyPath(x.relPath)) r.readOnly++;
        else keep.push(x);
      }
      todo = keep;
    } catch (e) {
      log(`closed-app edits: could not read locks, pushing nothing (${errText(e)})`);
      return r;
    }
  }
  log(`${drift.length} ${drift.length === 1 ? 'note' : 'notes'} changed on disk while ORLA Quill was closed; checking ${todo.length}`);
  const chunkSize = o.chunkSize ?? 50;
  for (let i = 0; i < todo.length && d.isCurrent(); i += chunkSize) {
    r.chunks++;
    const push: { docId: string; relPath: string }[] = [];
    await runPool(
      todo.slice(i, i + chunkSize),
      async (x) => {
        if (x.docId === d.openDocId()) {
          r.skipped++;
          return;
        }
        if (!(await d.mayEdit(x.docId))) {
          r.readOnly++;
          return;
        }
        let doc: string;
        let file: string;
        try {
          [doc, file] = await Promise.all([d.docText(x.docId, x.relPath), d.fileText(x.relPath)]);
        } catch {
          // Unreadable now: no verdict and no disk base; the next session looks again.
          r.skipped++;
          return;
        }
        if (doc === file) {
          await d.setDiskBase(x.docId, await d.sha256(file));
          r.converged++;
        } else push.push(x);
      },
      { concurrency: 6, shouldStop: () => !d.isCurrent() },
    );
    if (push.length) {
      r.queued += push.length;
      d.enqueue(push);
      await d.whenQueueDrained();
    }
  }
  return r;
}

// ---- dead document sweep

export interface SweepReport {
  docsRemoved: number;
  updatesRemoved: number;
  bytesReclaimed: number;
}

/** Removes the stored state of every document outside the live set. */
export async function sweepDeadDocs(d: {
  registryIds(): string[];
  noteIds(): Promise<string[]>;
  pinnedIds?(): string[];
  prune(live: string[]): Promise<SweepReport>;
}): Promise<SweepReport | null> {
  try {
    const live = new Set([...d.registryIds(), ...(await d.noteIds()), ...(d.pinnedIds?.() ?? [])]);
    if (live.size === 0) return null;
    const r = await d.prune([...live]);
    if (r.docsRemoved > 0 || r.updatesRemoved > 0)
      console.info(
        `[crdt-gc] removed ${r.docsRemoved} dead doc(s), ${r.updatesRemoved} update row(s), reclaimed ${(r.bytesReclaimed / 1_048_576).toFixed(1)} MB`,
      );
    return r;
  } catch (e) {
    console.warn('[crdt-gc] sweep skipped', e);
    return null;
  }
}

// ---- seeding and rename partner

