// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EMPTY_SHA256 } from '../files';
import {
  ByteBudget,
  CheckpointWriter,
  DownloadPhase,
  SyncProgressReporter,
  makeDebouncedPoke,
  pushClosedAppEdits,
  runPool,
  withRetry,
  type ClosedAppDeps,
} from './support';

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as never), now: () => Date.now() };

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

describe('pool and budget', () => {
  it('runs with the given concurrency and survives failures', async () => {
    vi.useRealTimers();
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

  it('a 32 MiB budget runs a 40 MiB job alone and two 10 MiB jobs together', async () => {
    vi.useRealTimers();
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

describe('checkpoint writer and poke', () => {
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

describe('closed-app pass', () => {
  function deps(over: Partial<ClosedAppDeps> = {}) {
    const bases: [string, string][] = [];
    const queued: string[] = [];
    const files: Record<string, string> = { 'a.md': 'same', 'b.md': 'file', 'c.md': 'x' };
    const docs: Record<string, string> = { a: 'same', b: 'doc' };
    const d: ClosedAppDeps = {
      isLive: () => true,
      isCurrent: () => true,
      mappedNotes: () => [],
      listDiskDrift: async () => [
        { docId: 'a', relPath: 'a.md', fileHash: 'h1' },
        { docId: 'b', relPath: 'b.md', fileHash: 'h2' },
        { docId: 'c', relPath: 'c.md', fileHash: 'h3' },
        { docId: 'e', relPath: 'e.md', fileHash: EMPTY_SHA256 },
      ],
      openDocId: () => null,
      failedPermanently: () => false,
      mayEdit: async () => true,
      docText: async (id) => {
        if (!(id in docs)) throw new Error('unreadable');
        return docs[id];
      },
      fileText: async (p) => files[p],
      setDiskBase: async (id, h) => void bases.push([id, h]),
      sha256: (t) => `sha(${t})`,
      enqueue: (items) => queued.push(...items.map((i) => i.docId)),
      whenQueueDrained: async () => {},
      log: () => {},
      ...over,
    };
    return { d, bases, queued };
  }

  it('records only the base of an equal note, queues a differing one, skips an unreadable one', async () => {
    vi.useRealTimers();
    const { d, bases, queued } = deps();
    const r = await pushClosedAppEdits(d);
    expect(r).toEqual({ drifted: 4, queued: 1, skipped: 2, readOnly: 0, converged: 1, chunks: 1 });
    expect(bases).toEqual([['a', 'sha(same)']]);
    expect(queued).toEqual(['b']);
  });

  it('stops when locks cannot be read', async () => {
    vi.useRealTimers();
    const lines: string[] = [];
    const { d, queued } = deps({ isReadOnlyPath: () => { throw new Error('boom'); }, log: (l) => lines.push(l) });
    await pushClosedAppEdits(d);
    expect(queued).toEqual([]);
    expect(lines).toEqual(['closed-app edits: could not read locks, pushing nothing (boom)']);
  });
});
