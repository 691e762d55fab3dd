// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { withRetry } from './retry';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('withRetry', () => {
  it.each([
    [0, [200, 400]],
    [1, [400, 800]],
  ])('with random %d waits %j and gives up after the third failure', async (r, want) => {
    const waits: number[] = [];
    const fn = vi.fn(async () => {
      throw new Error('down');
    });
    const res = await withRetry(fn, { random: () => r, sleep: async (ms) => void waits.push(ms) });
    expect(res).toMatchObject({ ok: false, attempts: 3 });
    expect(waits).toEqual(want);
    expect(fn).toHaveBeenCalledTimes(3);
  });

  it('a terminal error gives up at once; a stop before the first attempt reports none ran', async () => {
    const res = await withRetry(async () => Promise.reject(new Error('403')), { isTerminal: () => true, sleep: async () => {} });
    expect(res).toMatchObject({ ok: false, attempts: 1 });
    const stopped = await withRetry(async () => 1, { shouldStop: () => true });
    expect(stopped).toMatchObject({ ok: false, attempts: 0 });
    expect(String((stopped as { error: unknown }).error)).toContain('no attempt ran');
  });
});
