// The layout worker's logic, free of the worker itself so it can run in-process.
import { forceSimulation, type Simulation } from 'd3-force';
import { applyForces, type ForceNode, type ForceSettings, type IndexLink } from './forces';

export interface InitMessage {
  type: 'init';
  generation: number;
  nodes: { id: string; radius: number; weight: number }[];
  links: { source: number; target: number }[];
  settings: ForceSettings;
  width: number;
  height: number;
  intro: boolean;
}
export type ToWorker =
  | InitMessage
  | { type: 'settings'; settings: ForceSettings }
  | { type: 'reheat'; alpha: number }
  | { type: 'fix'; i: number; x: number; y: number }
  | { type: 'release'; i: number }
  | { type: 'stop' };
export type FromWorker =
  | { type: 'positions'; generation: number; alpha: number; buf: Float32Array }
  | { type: 'settled'; generation: number };

export interface SimCoreIo {
  post(msg: FromWorker, transfer?: Transferable[]): void;
  // Runs `fn` on a zero-delay timer.
  schedule(fn: () => void): void;
  now(): number;
}

export const POST_INTERVAL_MS = 45;
export const ticksPerStep = (n: number) => (n > 20_000 ? 1 : n > 8_000 ? 2 : 3);

const GOLDEN = 2.399963;

// The sunflower start, with an optional deterministic push per node.
export function sunflower(nodes: (ForceNode & { x?: number; y?: number; vx?: number; vy?: number })[], width: number, height: number, intro: boolean) {
  const n = nodes.length;
  const R = Math.max(width, height, 800) * 0.75;
  const turn = Math.PI * (3 - Math.sqrt(5));
  nodes.forEach((d, i) => {
    const r = R * Math.sqrt((i + 0.5) / n);
    d.x = r * Math.cos(i * turn);
    d.y = r * Math.sin(i * turn);
    d.vx = 0;
    d.vy = 0;
    if (intro) {
      const len = (((i * 9301 + 49297) % 233280) / 233280) * 6;
      d.vx = len * Math.cos(i * GOLDEN);
      d.vy = len * Math.sin(i * GOLDEN);
    }
  });
}

type Node = ForceNode & { x: number; y: number };

export function createSimCore(io: SimCoreIo) {
  let sim: Simulation<Node, undefined> | null = null;
  let links: IndexLink[] = [];
  let generation = -1;
  let running = false;
  let lastPost = -Infinity;

  const post = () => {
    if (!sim) return;
    const nodes = sim.nodes();
    const buf = new Float32Array(nodes.length * 2);
    nodes.forEach((d, i) => {
      buf[2 * i] = d.x;
      buf[2 * i + 1] = d.y;
    });
    lastPost = io.now();
    io.post({ type: 'positions', generation, alpha: sim.alpha(), buf }, [buf.buffer]);
  };

  const step = () => {
    if (!running || !sim) return;
    const s = sim;
    s.tick(ticksPerStep(s.nodes().length));
    const cooled = s.alpha() < s.alphaMin();
    if (cooled || io.now() - lastPost >= POST_INTERVAL_MS) post();
    if (cooled) {
      running = false;
      io.post({ type: 'settled', generation });
      return;
    }
    io.schedule(step);
  };

  const run = () => {
    if (running || !sim) return;
    running = true;
    io.schedule(step);
  };

  return {
    handle(msg: ToWorker) {
      switch (msg.type) {
        case 'init': {
          if (msg.generation < generation) return;
          generation = msg.generation;
          const nodes: Node[] = msg.nodes.map((n) => ({ radius: n.radius, weight: n.weight, x: 0, y: 0 }));
          sunflower(nodes, msg.width, msg.height, msg.intro);
          links = msg.links.map((l) => ({ source: l.source, target: l.target }));
          sim?.stop();
          sim = forceSimulation<Node>(nodes).stop();
          applyForces(sim, links, msg.settings, { worker: true });
          sim.alpha(1).alphaTarget(0);
          lastPost = -Infinity;
          running = false;
          run();
          return;
        }
        case 'settings':
          if (!sim) return;
          applyForces(sim, links, msg.settings, { worker: true });
          sim.alpha(Math.max(sim.alpha(), 0.15));
          run();
          return;
        case 'reheat':
          if (!sim) return;
          sim.alpha(Math.max(sim.alpha(), msg.alpha));
          run();
          return;
        case 'fix': {
          const d = sim?.nodes()[msg.i];
          if (!sim || !d) return;
          d.fx = msg.x;
          d.fy = msg.y;
          sim.alphaTarget(0.06);
          run();
          return;
        }
        case 'release': {
          const d = sim?.nodes()[msg.i];
          if (!sim || !d) return;
          d.fx = null;
          d.fy = null;
          sim.alphaTarget(0);
          return;
        }
        case 'stop':
          running = false;
          return;
      }
    },
    // For tests: the simulation's current state.
    inspect: () => ({ generation, running, alpha: sim?.alpha() ?? 0, alphaTarget: sim?.alphaTarget() ?? 0, nodes: sim?.nodes() ?? [] }),
  };
}
