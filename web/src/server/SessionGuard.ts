// Tells a dead session from a passing outage: a refused token triggers one
// revalidation at a time, at most one per cool-down.
import type { Revalidation } from './SessionManager';

export class SessionGuard {
  private probe: () => Promise<Revalidation>;
  private onSessionGone: () => void;
  private cooldownMs: number;
  private now: () => number;
  private concluded = false;
  private running: Promise<void> | null = null;
  private lastStart: number | null = null;
  private generation = 0;

  constructor(opts: { probe: () => Promise<Revalidation>; onSessionGone: () => void; cooldownMs?: number; now?: () => number }) {
    this.probe = opts.probe;
    this.onSessionGone = opts.onSessionGone;
    this.cooldownMs = opts.cooldownMs ?? 30_000;
    this.now = opts.now ?? Date.now;
  }

  get sessionGone() {
    return this.concluded;
  }

  reject(): Promise<void> {
    if (this.concluded) return Promise.resolve();
    if (this.running) return this.running;
    if (this.lastStart !== null && this.now() - this.lastStart < this.cooldownMs) return Promise.resolve();
    this.lastStart = this.now();
    const gen = ++this.generation;
    const run = (async () => {
      let outcome: Revalidation;
      try {
        outcome = await this.probe();
      } catch {
        outcome = 'unreachable';
      }
      if (gen !== this.generation) return;
      this.running = null;
      if (outcome === 'gone' && !this.concluded) {
        this.concluded = true;
        this.onSessionGone();
      }
    })();
    this.running = run;
    return run;
  }

  reset() {
    this.concluded = false;
    this.running = null;
    this.lastStart = null;
    this.generation++;
  }
}
