// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeDebouncedPoke } from './debouncedPoke';

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as never), now: () => Date.now() };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('debounced poke', () => {
  it('a poke every 500 ms fires every 5 s; a single poke after 1 s', () => {
    const fired: number[] = [];
    const t0 = Date.now();
    const p = makeDebouncedPoke(() => fired.push(Date.now() - t0), { timers });
    for (let i = 0; i < 24; i++) {
      p.poke();
      vi.advanceTimersByTime(500);
    }
    expect(fired).toEqual([5000, 10000]);
    fired.length = 0;
    vi.advanceTimersByTime(10_000);
    fired.length = 0;
    const t1 = Date.now() - t0;
    p.poke();
    vi.advanceTimersByTime(1000);
    expect(fired).toEqual([t1 + 1000]);
    p.dispose();
  });
});
