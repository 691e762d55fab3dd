// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SyncProgressReporter } from './progressReporter';

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as never), now: () => Date.now() };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('progress reporter', () => {
  it('with 30 items emits at most every 300 ms; a phase change goes out at once unless one is pending', () => {
    const emitted: number[] = [];
    const p = new SyncProgressReporter({ onProgress: (s) => s && emitted.push(Date.now()), timers });
    const t0 = Date.now();
    p.phase('push', 30);
    for (let i = 0; i < 10; i++) {
      p.item('ok');
      vi.advanceTimersByTime(50);
    }
    const gaps = emitted.slice(1).map((t, i) => t - emitted[i]);
    expect(gaps.every((g) => g >= 300)).toBe(true);
    expect(emitted[0]).toBe(t0);
    const before = emitted.length;
    p.item('ok');
    p.phase('other');
    expect(emitted.length).toBe(before);
    vi.advanceTimersByTime(300);
    expect(emitted.length).toBe(before + 1);
  });

  it('hands document states over before the snapshot', () => {
    const seen: string[] = [];
    const p = new SyncProgressReporter({ onProgress: (s) => seen.push(`snap ${s?.done}`), onDocState: (m) => seen.push([...m].join()), timers });
    p.doc('a', 'synced');
    p.item('ok');
    p.flush();
    expect(seen).toEqual(['a,synced', 'snap 0', 'snap 1']);
  });
});
