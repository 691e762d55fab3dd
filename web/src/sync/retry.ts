// Retries a call with jittered exponential backoff until it succeeds, fails
// terminally, or the run is stopped.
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
