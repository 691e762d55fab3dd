// The graph's data: built from the note titles and resolved links, the
// simulation nodes made from it, and the set that is shown.
import type { SimulationNodeDatum } from 'd3-force';

export interface GraphNode {
  id: string;
  title: string;
  path: string;
  linkCount: number;
}
export interface GraphLink {
  source: string;
  target: string;
}
export interface Graph {
  nodes: GraphNode[];
  edges: GraphLink[];
}
export interface TitleRow {
  id: string;
  path: string;
  title?: string | null;
}

export const EMPTY_GRAPH: Graph = { nodes: [], edges: [] };

export const PAGE_CAP = 8000;
export const FALLBACK_CAP = 600;

export function nodeTitle(t: TitleRow): string {
  if (t.title) return t.title;
  const last = t.path.split('/').pop();
  return last || t.path;
}

// Edges between two different known notes, each direction once; link counts
// count every kept edge at both ends.
export function buildGraph(titles: readonly TitleRow[], edges: readonly GraphLink[]): Graph {
  const nodes: GraphNode[] = [];
  const byId = new Map<string, GraphNode>();
  for (const t of titles) {
    if (byId.has(t.id)) continue;
    const n = { id: t.id, title: nodeTitle(t), path: t.path, linkCount: 0 };
    byId.set(t.id, n);
    nodes.push(n);
  }
  const seen = new Set<string>();
  const kept: GraphLink[] = [];
  for (const e of edges) {
    if (e.source === e.target) continue;
    const a = byId.get(e.source);
    const b = byId.get(e.target);
    if (!a || !b) continue;
    const key = `${e.source}\u0000${e.target}`;
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push({ source: e.source, target: e.target });
    a.linkCount++;
    b.linkCount++;
  }
  return { nodes, edges: kept };
}

export const radiusFor = (linkCount: number) => Math.min(40, Math.max(3.2, 3.2 + Math.pow(linkCount, 0.62) * 2.4));
export const weightFor = (linkCount: number, largest: number) =>
  largest <= 0 ? 0 : 0.12 + Math.pow(linkCount / largest, 0.45) * 1.9;

export interface SimNode extends SimulationNodeDatum {
  id: string;
  title: string;
  path: string;
  linkCount: number;
  radius: number;
  weight: number;
  x: number;
  y: number;
  vx: number;
  vy: number;
  fx?: number | null;
  fy?: number | null;
}

const GOLDEN = 2.399963;

// Makes or updates the simulation nodes in place: a node keeps its position
// across rebuilds; new ones start on a golden-angle spiral.
export function syncSimNodes(prev: Map<string, SimNode>, graph: Graph): Map<string, SimNode> {
  const largest = graph.nodes.reduce((m, n) => Math.max(m, n.linkCount), 0);
  const spread = 60 + Math.sqrt(graph.nodes.length) * 40;
  const next = new Map<string, SimNode>();
  graph.nodes.forEach((n, i) => {
    const radius = radiusFor(n.linkCount);
    const weight = weightFor(n.linkCount, largest);
    const old = prev.get(n.id);
    if (old) {
      Object.assign(old, { title: n.title, path: n.path, linkCount: n.linkCount, radius, weight });
      next.set(n.id, old);
      return;
    }
    const d = spread * (1 - Math.min(weight, 1)) + 12;
    const a = i * GOLDEN;
    next.set(n.id, {
      id: n.id, title: n.title, path: n.path, linkCount: n.linkCount, radius, weight,
      x: Math.cos(a) * d, y: Math.sin(a) * d, vx: 0, vy: 0, fx: null, fy: null,
    });
  });
  return next;
}

export interface VisibleSet {
  // Drawn in this order: growing radius.
  nodes: SimNode[];
  // Node indexes into `nodes`.
  links: { source: number; target: number }[];
  // Notes that passed the filters before any cap.
  eligible: number;
}

// The notes that pass the filters, cut to the most linked when the drawing or
// the simulation cannot take more.
export function visibleSet(
  sim: Map<string, SimNode>, graph: Graph, opts: { minDegree: number; hideOrphans: boolean; cap: number },
): VisibleSet {
  let nodes: SimNode[] = [];
  for (const n of graph.nodes) {
    const s = sim.get(n.id);
    if (!s || s.linkCount < opts.minDegree || (opts.hideOrphans && s.linkCount === 0)) continue;
    nodes.push(s);
  }
  const eligible = nodes.length;
  if (nodes.length > opts.cap) {
    const order = new Map(nodes.map((n, i) => [n, i]));
    nodes = [...nodes].sort((a, b) => b.linkCount - a.linkCount || order.get(a)! - order.get(b)!).slice(0, opts.cap);
  }
  const stable = new Map(nodes.map((n, i) => [n, i]));
  nodes.sort((a, b) => a.radius - b.radius || stable.get(a)! - stable.get(b)!);
  const index = new Map(nodes.map((n, i) => [n.id, i]));
  const links: { source: number; target: number }[] = [];
  for (const e of graph.edges) {
    const s = index.get(e.source);
    const t = index.get(e.target);
    if (s !== undefined && t !== undefined) links.push({ source: s, target: t });
  }
  return { nodes, links, eligible };
}

export const capFor = (webgl: boolean, worker: boolean) => (webgl ? (worker ? Infinity : PAGE_CAP) : FALLBACK_CAP);

// Header counts: "{shown} of {total} notes" when notes are hidden, then the links.
export function countsText(shown: number, total: number, links: number): string {
  const notes = shown < total ? `${shown} of ${total} notes` : `${total} ${total === 1 ? 'note' : 'notes'}`;
  return `${notes} · ${links} ${links === 1 ? 'link' : 'links'}`;
}
