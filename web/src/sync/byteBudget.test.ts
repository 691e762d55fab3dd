// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ByteBudget } from './byteBudget';

describe('byte budget', () => {
  it('a 32 MiB budget runs a 40 MiB job alone and two 10 MiB jobs together', async () => {
    const MiB = 1 << 20;
    const b = new ByteBudget(32 * MiB);
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const big = b.run(40 * MiB, async () => {
      order.push('big');
      await gate;
      order.push('big done');
    });
    const s1 = b.run(10 * MiB, async () => void order.push('s1'));
    const s2 = b.run(10 * MiB, async () => void order.push('s2'));
    await Promise.resolve();
    expect(order).toEqual(['big']);
    release();
    await Promise.all([big, s1, s2]);
    expect(order).toEqual(['big', 'big done', 's1', 's2']);
    let both = 0;
    let peak = 0;
    await Promise.all([1, 2].map(() => b.run(10 * MiB, async () => { both++; peak = Math.max(peak, both); await Promise.resolve(); both--; })));
    expect(peak).toBe(2);
  });
});
