// The drawing loop of a worker-arranged graph: frames only while something moves or changes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GraphScene } from './scene';
import { buildGraph } from './model';
import { DEFAULT_SETTINGS } from './settings';
import type { WorkerLike } from './SimulationClient';

const N = 8_100;
// A WebGL2 context that accepts every call; `draws` counts the draw calls.
let draws = 0;
const fakeGl = new Proxy({}, {
  get: (_, key) => {
    if (key === 'NO_ERROR') return 0;
    if (key === 'getError') return () => 0;
    if (key === 'isContextLost') return () => false;
    if (key === 'getExtension') return () => null;
    if (key === 'drawArrays' || key === 'drawArraysInstanced') return () => void draws++;
    return () => ({});
  },
});
const fake2d = new Proxy({}, { get: (_, key) => (key === 'canvas' ? null : () => ({})), set: () => true });
const realGetContext = HTMLCanvasElement.prototype.getContext;

let frames: FrameRequestCallback[] = [];
let clock = 0;
let toPage: ((e: Event) => void) | null = null;
let posted: { type: string; generation?: number }[] = [];
const worker: WorkerLike = {
  postMessage: (m) => void posted.push(m as { type: string }),
  terminate: () => {},
  addEventListener: (type, fn) => {
    if (type === 'message') toPage = fn;
  },
};
const fromWorker = (data: unknown) => toPage!({ data } as unknown as Event);
// Runs the frames asked for so far, `ms` after the last ones.
const runFrames = (ms = 16) => {
  clock += ms;
  const due = frames;
  frames = [];
  for (const f of due) f(clock);
};

let scene: GraphScene;
beforeEach(() => {
  draws = 0;
  frames = [];
  posted = [];
  clock = 1000;
  vi.spyOn(performance, 'now').mockImplementation(() => clock);
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  HTMLCanvasElement.prototype.getContext = function (type: string) {
    return type === 'webgl2' ? fakeGl : type === '2d' ? fake2d : null;
  } as never;
  const container = document.createElement('div');
  document.body.append(container);
  scene = new GraphScene({
    container, tooltip: document.createElement('div'), diag: document.createElement('div'),
    settings: { ...DEFAULT_SETTINGS }, createWorker: () => worker, onStatus: () => {}, onOpen: () => {},
  });
  const ids = Array.from({ length: N }, (_, i) => `n${i}`);
  scene.setGraph(buildGraph(ids.map((id) => ({ id, path: `${id}.md` })), ids.map((id, i) => ({ source: id, target: ids[(i + 1) % N] }))));
});
afterEach(() => {
  scene.dispose();
  HTMLCanvasElement.prototype.getContext = realGetContext;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('GraphScene with the layout worker', () => {
  it('draws when positions arrive, and not at all once the layout settled and its intro ended', () => {
    const init = posted.find((m) => m.type === 'init')!;
    runFrames();
    expect(frames).toHaveLength(0);
    fromWorker({ type: 'positions', generation: init.generation, alpha: 0.5, buf: new Float32Array(2 * N) });
    expect(frames).toHaveLength(1);
    const before = draws;
    runFrames();
    expect(draws).toBeGreaterThan(before);
    expect(frames).toHaveLength(0);

    fromWorker({ type: 'settled', generation: init.generation });
    for (let t = 0; t < 1300 && frames.length; t += 100) runFrames(100);
    expect(frames).toHaveLength(0);
    const rest = draws;
    runFrames(1000);
    expect(draws).toBe(rest);

    // a change of the view asks for one frame again
    scene['canvas'].dispatchEvent(new WheelEvent('wheel', { deltaY: -120, cancelable: true }));
    expect(frames).toHaveLength(1);
    runFrames();
    expect(draws).toBeGreaterThan(rest);
    expect(frames).toHaveLength(0);
  });
});
