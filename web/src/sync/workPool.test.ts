// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { runPool } from './workPool';

describe('worker pool', () => {
  it('runs with the given concurrency and survives failures', async () => {
    let live = 0;
    let peak = 0;
    const seen: number[] = [];
    await runPool([1, 2, 3, 4, 5, 6], async (x) => {
      live++;
      peak = Math.max(peak, live);
      await Promise.resolve();
      live--;
      seen.push(x);
      if (x === 2) throw new Error('x');
    }, { concurrency: 3 });
    expect(peak).toBe(3);
    expect(seen.sort()).toEqual([1, 2, 3, 4, 5, 6]);
  });
});
