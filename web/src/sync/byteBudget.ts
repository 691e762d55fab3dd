// Runs jobs together while their sizes fit the budget; a job larger than the
// budget runs alone.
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
