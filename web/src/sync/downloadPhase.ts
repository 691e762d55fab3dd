import type { ProgressSink } from './progressReporter';
import { realTimers, type Timers } from './timers';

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
