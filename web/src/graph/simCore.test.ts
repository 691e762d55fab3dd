// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { createSimCore, ticksPerStep, type FromWorker, type ToWorker } from './simCore';
import { SimulationClient, type WorkerLike } from './SimulationClient';

const settings = { charge: -10.8, linkDistance: 30, linkStrength: 0.44, gravity: 0.21 };
const nodes = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `n${i}`, radius: 3.2, weight: 0.5 }));
const ring = (n: number) => Array.from({ length: n }, (_, i) => ({ source: i, target: (i + 1) % n }));

// The worker's logic with its timers and clock in the test's hands.
function harness() {
  const queue: (() => void)[] = [];
  const posts: { msg: FromWorker; transfer?: Transferable[]; at: number }[] = [];
  let clock = 0;
  const core = createSimCore({ post: (msg, transfer) => posts.push({ msg, transfer, at: clock }), schedule: (fn) => queue.push(fn), now: () => clock });
  // Runs up to `steps` timer callbacks, each 10 ms after the last; answers how many ran.
  const run = (steps = Infinity) => {
    let i = 0;
    for (; i < steps && queue.length; i++) {
      clock += 10;
      queue.shift()!();
    }
    return i;
  };
  return { core, posts, run, queue };
}
const init = (generation: number, n = 4): ToWorker =>
  ({ type: 'init', generation, nodes: nodes(n), links: ring(n), settings, width: 1200, height: 800, intro: true });

describe('layout worker', () => {
  it('posts transferred positions at most every 45 ms and says when it settled', () => {
    const h = harness();
    h.core.handle(init(1));
    h.run();
    const kinds = h.posts.map((p) => p.msg.type);
    expect(kinds.at(-1)).toBe('settled');
    expect(kinds.at(-2)).toBe('positions');
    const first = h.posts[0];
    expect(first.msg.type).toBe('positions');
    const buf = (first.msg as { buf: Float32Array }).buf;
    expect(buf).toBeInstanceOf(Float32Array);
    expect(first.transfer).toEqual([buf.buffer]);
    // Apart from the last one, when it cooled, positions are at least 45 ms apart.
    const at = h.posts.filter((p) => p.msg.type === 'positions').map((p) => p.at).slice(0, -1);
    expect(at.length).toBeGreaterThan(3);
    at.slice(1).forEach((t, i) => expect(t - at[i]).toBeGreaterThanOrEqual(45));
    expect(h.core.inspect().running).toBe(false);
  });

  it('drops an init older than the simulation it runs', () => {
    const h = harness();
    h.core.handle(init(5, 4));
    h.core.handle(init(3, 7));
    h.run(1);
    expect(h.core.inspect().generation).toBe(5);
    expect((h.posts[0].msg as { buf: Float32Array }).buf).toHaveLength(8);
  });

  it('pins a node with fix, lifting the target, and frees it with release', () => {
    const h = harness();
    h.core.handle(init(1));
    h.run();
    h.core.handle({ type: 'fix', i: 2, x: 50, y: -60 });
    expect(h.core.inspect()).toMatchObject({ alphaTarget: 0.06, running: true });
    h.run(20);
    const pinned = h.core.inspect().nodes[2];
    expect([pinned.x, pinned.y]).toEqual([50, -60]);
    h.core.handle({ type: 'release', i: 2 });
    expect(h.core.inspect().alphaTarget).toBe(0);
    expect(h.core.inspect().nodes[2].fx).toBeNull();
  });

  it('reheats on new settings and stops on stop', () => {
    const h = harness();
    h.core.handle(init(1));
    h.run();
    h.core.handle({ type: 'settings', settings: { ...settings, charge: -50 } });
    expect(h.core.inspect().alpha).toBeGreaterThanOrEqual(0.15);
    h.core.handle({ type: 'stop' });
    const before = h.posts.length;
    h.run();
    expect(h.posts.length).toBe(before);
  });

  it.each([[100, 3], [8000, 3], [8001, 2], [20_000, 2], [20_001, 1]])('%i nodes: %i ticks a step', (n, k) =>
    expect(ticksPerStep(n)).toBe(k));
});

// A worker whose other side is the core, run in-process.
class InProcessWorker extends EventTarget implements WorkerLike {
  terminated = false;
  readonly h = harness();
  postMessage(msg: unknown) {
    this.h.core.handle(msg as ToWorker);
  }
  deliver(data: unknown) {
    this.dispatchEvent(new MessageEvent('message', { data }));
  }
  terminate() {
    this.terminated = true;
  }
}

describe('simulation client', () => {
  const events = () => ({ positions: vi.fn(), settled: vi.fn(), failed: vi.fn() });

  it('hands on positions of the newest generation only', () => {
    const w = new InProcessWorker();
    const on = events();
    const client = new SimulationClient(() => w, on);
    const g1 = client.init({ nodes: nodes(4), links: ring(4), settings, width: 1200, height: 800, intro: true });
    const g2 = client.init({ nodes: nodes(3), links: ring(3), settings, width: 1200, height: 800, intro: false });
    expect(g2).toBe(g1 + 1);
    w.deliver({ type: 'positions', generation: g1, alpha: 0.5, buf: new Float32Array(8) });
    w.deliver({ type: 'settled', generation: g1 });
    expect(on.positions).not.toHaveBeenCalled();
    expect(on.settled).not.toHaveBeenCalled();
    w.h.run();
    for (const p of w.h.posts) w.deliver(p.msg);
    expect(on.positions).toHaveBeenCalled();
    expect(on.positions.mock.calls[0][0]).toHaveLength(6);
    expect(on.settled).toHaveBeenCalledTimes(1);
    expect(on.failed).not.toHaveBeenCalled();
  });

  it.each([
    ['an unreadable message', (w: InProcessWorker) => w.deliver('garbage')],
    ['positions of the wrong size', (w: InProcessWorker) => w.deliver({ type: 'positions', generation: 1, alpha: 1, buf: new Float32Array(2) })],
    ['an error event', (w: InProcessWorker) => w.dispatchEvent(new Event('error'))],
    ['a message that cannot be read', (w: InProcessWorker) => w.dispatchEvent(new Event('messageerror'))],
  ])('gives up on the worker after %s', (_, breakIt) => {
    const w = new InProcessWorker();
    const on = events();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const client = new SimulationClient(() => w, on);
    client.init({ nodes: nodes(4), links: ring(4), settings, width: 1200, height: 800, intro: true });
    breakIt(w);
    expect(on.failed).toHaveBeenCalledTimes(1);
    expect(w.terminated).toBe(true);
    expect(client.alive).toBe(false);
    expect(warn.mock.calls[0][0]).toMatch(/^\[graph\] layout worker failed/);
    warn.mockRestore();
  });
});
