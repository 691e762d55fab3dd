// A sync run's progress record: phase, counts and bytes, each document's
// state, emitted throttled (slower in bulk).
import { BULK_THRESHOLD } from './bulkThreshold';
import { realTimers, type Timers } from './timers';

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
