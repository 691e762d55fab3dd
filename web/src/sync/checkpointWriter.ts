// Writes a checkpoint after so many changes or so long after the first, one
// write at a time; flushes asked for meanwhile make one more write.
import { realTimers, type Timers } from './timers';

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
