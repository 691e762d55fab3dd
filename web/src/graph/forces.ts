// The forces of the layout (the same in the worker and on the page), the
// page's travelling-wave drift and the decaying heartbeat that drives it.
import {
  forceCollide, forceLink, forceManyBody, forceX, forceY,
  type Force, type Simulation, type SimulationLinkDatum, type SimulationNodeDatum,
} from 'd3-force';

export interface ForceNode extends SimulationNodeDatum {
  radius: number;
  weight: number;
}
export interface ForceSettings {
  charge: number;
  linkDistance: number;
  linkStrength: number;
  gravity: number;
}
// Links by node index; d3 replaces the indexes by the nodes once it has them.
export type IndexLink = SimulationLinkDatum<ForceNode>;

export const WORKER_THRESHOLD = 8000;

// Repulsion grows with the size of the graph, within a floor.
export const chargeBase = (charge: number, n: number) => Math.max(-6000, charge * Math.max(1, Math.sqrt(Math.max(1, n)) / 3));
export const chargeOf = (base: number, radius: number) => base * (0.5 + 0.5 * Math.min(6, (radius / 3.2) ** 2));
export const gravityOf = (gravity: number, weight: number) => Math.min(1, Math.max(0, Math.max(0.04, gravity) * weight));
export const collideRadius = (radius: number) => radius + 4 + radius * 0.35;

export function applyForces<N extends ForceNode>(
  sim: Simulation<N, undefined>, links: IndexLink[], s: ForceSettings, opts: { worker: boolean },
): void {
  const n = sim.nodes().length;
  const base = chargeBase(s.charge, n);
  sim
    .force('charge', forceManyBody<N>().strength((d) => chargeOf(base, d.radius)).distanceMin(1).distanceMax(360))
    .force('link', forceLink<N, SimulationLinkDatum<N>>(links as SimulationLinkDatum<N>[]).distance(s.linkDistance).strength(s.linkStrength))
    .force('x', forceX<N>(0).strength((d) => gravityOf(s.gravity, d.weight)))
    .force('y', forceY<N>(0).strength((d) => gravityOf(s.gravity, d.weight)))
    .force('collide', forceCollide<N>((d) => collideRadius(d.radius)).strength(0.7))
    .velocityDecay(0.7)
    .alphaDecay(opts.worker && n > WORKER_THRESHOLD ? 0.03 : 0.0103);
}

// Heartbeat: t is seconds since the intro started.
export const INTRO_UNSET = 26;
export const pulseEnvelope = (t: number) => (t >= 0 && t < 26 ? Math.exp(-t / 6) : 0);
export function beat(t: number): number {
  const u = (((t % 1.15) + 1.15) % 1.15) / 1.15;
  return Math.min(1, Math.exp(-(((u - 0.16) / 0.075) ** 2)) + 0.55 * Math.exp(-(((u - 0.4) / 0.06) ** 2)));
}
export function heartbeatEnergy(t: number): number {
  const p = pulseEnvelope(t);
  return p === 0 ? 1 : 1 + 5 * p * (0.45 + 0.55 * beat(t));
}

// angle, wavelength, period (s), amplitude
export const WAVES: readonly (readonly [number, number, number, number])[] = [
  [0.35, 1.4, 12, 1],
  [2.31, 0.9, 17, 0.55],
  [4.19, 0.6, 8, 0.3],
];
const Q = Math.sqrt(WAVES.reduce((s, w) => s + w[3] ** 2, 0) / 2);
const J = 1 / (1 + 0.35 * 0.12);
const K = (0.3 * 0.12) / (1 - 0.3 * (1 - 0.12));
const DRIFT_GAIN = 1.9 / (K * Q * J);

export interface DriftNode extends ForceNode {
  x?: number;
  y?: number;
  vx?: number;
  vy?: number;
}

// Moves free nodes along three travelling waves. `energy(t)` gives the
// heartbeat at simulated time t (tick k is k / 60 s).
export function driftForce<N extends DriftNode>(energy: () => number): Force<N, undefined> {
  let nodes: N[] = [];
  let k = 0;
  const force = () => {
    const time = k++ / 60;
    if (nodes.length === 0) return;
    let cx = 0;
    let cy = 0;
    for (const n of nodes) {
      cx += n.x ?? 0;
      cy += n.y ?? 0;
    }
    cx /= nodes.length;
    cy /= nodes.length;
    let ss = 0;
    for (const n of nodes) ss += ((n.x ?? 0) - cx) ** 2 + ((n.y ?? 0) - cy) ** 2;
    const scale = Math.sqrt(ss / nodes.length);
    if (!(scale > 0)) return;
    const m = ((0.017 * scale * energy()) / 60) * DRIFT_GAIN;
    for (const n of nodes) {
      if (n.fx != null || n.fy != null) continue;
      const x = n.x ?? 0;
      const y = n.y ?? 0;
      let px = 0;
      let py = 0;
      for (const [a, wl, period, amp] of WAVES) {
        const c = Math.cos(((2 * Math.PI) / (wl * scale)) * (x * Math.cos(a) + y * Math.sin(a)) + (2 * Math.PI * time) / period) * amp;
        px += Math.sin(a) * c;
        py += -Math.cos(a) * c;
      }
      const f = m / (1 + 0.35 * n.weight);
      n.vx = (n.vx ?? 0) + (px * f - (n.vx ?? 0)) * 0.12;
      n.vy = (n.vy ?? 0) + (py * f - (n.vy ?? 0)) * 0.12;
    }
  };
  force.initialize = (ns: N[]) => {
    nodes = ns;
  };
  return force;
}
