// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DownloadPhase } from './downloadPhase';
import { SyncProgressReporter } from './progressReporter';

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as never), now: () => Date.now() };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('download phase', () => {
  const phaseOf = (o: { busy?: boolean; synced?: boolean } = {}) => {
    const seen: string[] = [];
    const sink = new SyncProgressReporter({ onProgress: (p) => p && seen.push(`${p.phase} ${p.done}/${p.total}`), timers, throttleMs: 0 });
    const channel = { done: 0, total: 0, settled: false };
    const ends: string[] = [];
    const phase = new DownloadPhase({
      sink: () => sink,
      counts: () => channel,
      settled: () => channel.settled,
      busy: () => !!o.busy,
      channelSynced: () => !!o.synced,
      ended: () => ends.push('ended'),
      stalled: () => ends.push('stalled'),
      timers,
    });
    const arrive = (n: number) => {
      for (let i = 0; i < n; i++) {
        channel.done++;
        channel.total = Math.max(channel.total, channel.done + 1);
        phase.progress(channel.total);
      }
    };
    return { phase, sink, channel, seen, ends, arrive };
  };

  it('counts each update applied against the growing total and ends on the idle signal', () => {
    const w = phaseOf();
    w.arrive(3);
    w.channel.total = 3;
    w.phase.progress(3);
    w.phase.idle();
    expect(w.sink.snapshot).toMatchObject({ phase: 'downloading', done: 4, total: 4 });
    expect(w.ends).toEqual(['ended']);
    expect(w.phase.running).toBe(false);
  });

  it('while another run owns the record it stays out; that run ending begins it with what is left', () => {
    const w = phaseOf({ busy: true });
    w.arrive(2);
    expect(w.seen).toEqual([]);
    expect(w.phase.begin()).toBe(true);
    expect(w.seen.at(-1)).toBe('downloading 0/1');
    w.channel.settled = true;
    w.phase.stop();
    expect(w.phase.begin()).toBe(false);
  });

  it.each([
    ['a channel not synced stalls after 30 s without progress', false, ['stalled']],
    ['a synced channel keeps waiting', true, []],
  ])('%s', (_, synced, want) => {
    const w = phaseOf({ synced });
    w.arrive(1);
    vi.advanceTimersByTime(29_999);
    w.arrive(1);
    vi.advanceTimersByTime(30_000);
    expect(w.ends).toEqual(want);
  });
});
