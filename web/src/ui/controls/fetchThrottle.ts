// Refuses a repeated fetch of the same key within a minute unless forced.
export const FETCH_THROTTLE_MS = 60_000;

export class FetchThrottle {
  private key: string | null = null;
  private at = 0;
  constructor(private readonly windowMs = FETCH_THROTTLE_MS) {}
  shouldFetch(key: string, now: number = Date.now(), force = false): boolean {
    if (!force && key === this.key && now - this.at < this.windowMs) return false;
    this.key = key;
    this.at = now;
    return true;
  }
  reset(): void {
    this.key = null;
    this.at = 0;
  }
}
