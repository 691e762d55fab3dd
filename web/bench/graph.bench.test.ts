// The graph view's own computing, without drawing: building the graph and its
// visible set, the page simulation's pre-run and ticks, the worker's layout to
// its first positions and to settled, and a patch of 100 notes against a full
// rebuild, for 1k, 10k and 50k notes with about three links each.
import { it } from 'vitest';
import { forceSimulation } from 'd3-force';
import { buildGraph, syncSimNodes, visibleSet, type SimNode } from '../src/graph/model';
import { patchGraph } from '../src/graph/patch';
import { applyForces, driftForce, heartbeatEnergy } from '../src/graph/forces';
import { createSimCore } from '../src/graph/simCore';
import { DEFAULT_SETTINGS } from '../src/graph/settings';

function vault(n: number) {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const titles = Array.from({ length: n }, (_, i) => ({ id: `d${i}`, path: `f${i % 50}/n${i}.md`, title: `n${i}` }));
  const edges = Array.from({ length: 3 * n }, (_, i) => ({ source: `d${Math.floor(i / 3)}`, target: `d${Math.floor(rnd() * n)}` }));
  return { titles, edges };
}
const ms = (x: number) => `${x.toFixed(x < 10 ? 1 : 0)} ms`;
const time = (f: () => void) => {
  const t = performance.now();
  f();
  return performance.now() - t;
};

// GRAPH_BENCH_SIZES=1000,10000 picks the sizes.
const sizes = (process.env.GRAPH_BENCH_SIZES ?? '1000,10000,50000').split(',').map(Number).filter((n) => n > 0);

it('graph view computing', { timeout: 3_600_000 }, () => {
  for (const n of sizes) {
    const { titles, edges } = vault(n);
    let g = buildGraph(titles, edges);
    const build = time(() => (g = buildGraph(titles, edges)));
    const sim = syncSimNodes(new Map(), g);
    let vis = visibleSet(sim, g, { ...DEFAULT_SETTINGS, cap: Infinity });
    const visible = time(() => (vis = visibleSet(sim, g, { ...DEFAULT_SETTINGS, cap: Infinity })));
    const metas = Array.from({ length: 100 }, (_, i) => ({ id: `d${Math.floor((i * n) / 100)}`, path: `p${i}.md`, title: `t${i}` }));
    const patch = time(() => patchGraph(g, metas, metas.map((m, i) => ({ source: m.id, target: `d${i}` }))));
    const links = vis.links.map((l) => ({ ...l }));
    console.log(`${n} notes, ${g.edges.length} links, ${vis.nodes.length} shown: build ${ms(build)}, visible set ${ms(visible)}, patch of 100 ${ms(patch)}`);

    if (n <= 8000) {
      const s = forceSimulation<SimNode>(vis.nodes).stop();
      applyForces(s, links, DEFAULT_SETTINGS, { worker: false });
      s.force('drift', driftForce<SimNode>(() => heartbeatEnergy(1)));
      s.alpha(1).alphaTarget(0.012);
      let ticks = 0;
      const t0 = performance.now();
      while (s.alpha() > 0.04 && ticks < 700 && performance.now() - t0 < 420) {
        s.tick(20);
        ticks += 20;
      }
      const pre = performance.now() - t0;
      let more = 0;
      const t1 = performance.now();
      while (s.alpha() >= 0.02) {
        s.tick();
        more++;
      }
      const per = (performance.now() - t1) / Math.max(1, more);
      console.log(`  page: pre-run ${ticks} ticks in ${ms(pre)}; then ${more} ticks of ${ms(per)} (${ms((more * 1000) / 60)} at 60 fps) to alpha 0.02`);
      continue;
    }
    const queue: (() => void)[] = [];
    let first = 0;
    let posts = 0;
    const t0 = performance.now();
    const core = createSimCore({
      post: (m) => {
        if (m.type === 'positions' && ++posts === 1) first = performance.now() - t0;
      },
      schedule: (f) => queue.push(f),
      now: () => performance.now(),
    });
    core.handle({
      type: 'init', generation: 1, nodes: vis.nodes.map((d) => ({ id: d.id, radius: d.radius, weight: d.weight })), links,
      settings: DEFAULT_SETTINGS, width: 1200, height: 800, intro: true,
    });
    while (queue.length) queue.shift()!();
    console.log(`  worker: first positions ${ms(first)}, settled ${ms(performance.now() - t0)}, ${posts} position posts`);
  }
});
