// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CheckpointWriter } from './checkpointWriter';

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as never), now: () => Date.now() };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('checkpoint writer', () => {
  it('writes at the 25th touch, or 750 ms after the first', async () => {
    const writes: number[] = [];
    let n = 0;
    const w = new CheckpointWriter({ write: async (s: number) => void writes.push(s), snapshot: () => n, timers });
    for (n = 1; n <= 25; n++) w.touch();
    await w.flush();
    expect(writes).toEqual([25]);
    w.touch();
    vi.advanceTimersByTime(749);
    await Promise.resolve();
    expect(writes).toEqual([25]);
    vi.advanceTimersByTime(1);
    await w.flush();
    expect(writes).toEqual([25, 26]);
  });

  it('flushes asked for while a write runs make one more write, of the newest state', async () => {
    const writes: number[] = [];
    let n = 0;
    let open!: () => void;
    const gate = new Promise<void>((ok) => (open = ok));
    const w = new CheckpointWriter({ write: async (s: number) => (writes.push(s), s === 1 ? gate : undefined), snapshot: () => n, timers });
    n = 1;
    w.touch(25);
    for (n = 2; n <= 4; n++) {
      w.touch(25);
      await Promise.resolve();
    }
    n = 9;
    open();
    await w.flush();
    expect(writes).toEqual([1, 9]);
    expect(w.isDirty()).toBe(false);
  });
});
