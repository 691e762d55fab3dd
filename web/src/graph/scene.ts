// Everything the graph view does outside React: the visible set, the page
// simulation or the worker, the camera, the pointer, and the drawing loop.
import { forceSimulation, type Simulation } from 'd3-force';
import { GraphRenderer, EDGE_FLOATS, NODE_FLOATS } from './GraphRenderer';
import { Canvas2DRenderer, drawLabels, labelOpacity, type Frame } from './canvas2d';
import { colorNodes, parseColor, readThemeColors, type LegendEntry, type ThemeColors } from './colors';
import {
  applyForces, beat, driftForce, heartbeatEnergy, INTRO_UNSET, pulseEnvelope, WORKER_THRESHOLD, type ForceSettings,
} from './forces';
import { capFor, EMPTY_GRAPH, syncSimNodes, visibleSet, type Graph, type SimNode, type VisibleSet } from './model';
import type { GraphSettings } from './settings';
import { SimulationClient, type WorkerLike } from './SimulationClient';

export interface SceneStatus {
  shown: number;
  total: number;
  links: number;
  // Notes the worker is arranging for its first layout, else null.
  arranging: number | null;
  legend: LegendEntry[];
}

export interface SceneOptions {
  container: HTMLElement;
  tooltip: HTMLElement;
  diag: HTMLElement;
  settings: GraphSettings;
  createWorker: (() => WorkerLike) | null;
  onStatus(s: SceneStatus): void;
  onOpen(path: string): void;
}

export const ZOOM_MIN = 0.08;
export const ZOOM_MAX = 6;
export const DRAG_THRESHOLD_PX = 4;
const PAGE_ALPHA_TARGET = 0.012;
const PRERUN_TICKS = 700;
const PRERUN_MS = 420;
const INTRO_MS = 1150;
const FIT_MARGIN = 40;
// The page simulation runs on a 60 Hz clock (the drift's time is tick / 60 s); slow frames catch up a little.
const TICK_MS = 1000 / 60;
const MAX_TICKS_PER_FRAME = 4;

const forcesOf = (s: GraphSettings): ForceSettings => ({
  charge: s.charge, linkDistance: s.linkDistance, linkStrength: s.linkStrength, gravity: s.gravity,
});
const forcesDiffer = (a: GraphSettings, b: GraphSettings) =>
  a.charge !== b.charge || a.linkDistance !== b.linkDistance || a.linkStrength !== b.linkStrength || a.gravity !== b.gravity;

// Zoom by e^(−deltaY × 0.0015) about the point (sx, sy), kept within the limits.
export function zoomAbout(cam: { scale: number; panX: number; panY: number }, deltaY: number, sx: number, sy: number) {
  const scale = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, cam.scale * Math.exp(-deltaY * 0.0015)));
  const wx = (sx - cam.panX) / cam.scale;
  const wy = (sy - cam.panY) / cam.scale;
  return { scale, panX: sx - wx * scale, panY: sy - wy * scale };
}

// The nearest node whose centre lies within radius × nodeSize + 4 / zoom of (wx, wy).
export function nodeAt(nodes: readonly SimNode[], wx: number, wy: number, nodeSize: number, zoom: number): number {
  let best = -1;
  let bestD = Infinity;
  const pad = 4 / zoom;
  for (let i = 0; i < nodes.length; i++) {
    const n = nodes[i];
    const d = Math.hypot(n.x - wx, n.y - wy);
    if (d <= n.radius * nodeSize + pad && d < bestD) {
      best = i;
      bestD = d;
    }
  }
  return best;
}

export class GraphScene {
  readonly mode: 'webgl' | '2d';
  readonly fallbackError: string | null = null;
  private readonly canvas: HTMLCanvasElement;
  private readonly labels: HTMLCanvasElement | null = null;
  private readonly gpu: GraphRenderer | null = null;
  private readonly flat: Canvas2DRenderer | null = null;
  private readonly sim: Simulation<SimNode, undefined>;
  private readonly drift = driftForce<SimNode>(() => heartbeatEnergy(this.heartbeatTime()));
  private client: SimulationClient | null = null;
  private graph: Graph = EMPTY_GRAPH;
  private simNodes = new Map<string, SimNode>();
  private vis: VisibleSet = { nodes: [], links: [], eligible: 0 };
  private simMode: 'page' | 'worker' = 'page';
  private pageBuilt = false;
  private workerInits = 0;
  private workerSettled = false;
  private introStart: number | null = null;
  private settings: GraphSettings;
  private theme: ThemeColors;
  private colors: string[] = [];
  private rgb = new Float32Array(0);
  private legend: LegendEntry[] = [];
  private unmatched = new Uint8Array(0);
  private openPath: string | null = null;
  private open = -1;
  private hovered = -1;
  // The pointer over the canvas (CSS pixels), while no button is pressed; null once it left.
  private pointer: { sx: number; sy: number } | null = null;
  private neighbours = new Set<number>();
  private cam = { scale: 1, panX: 0, panY: 0 };
  private autoFit = true;
  private fitPending = true;
  private press: { x: number; y: number; node: number; panX: number; panY: number; dragging: boolean; id: number } | null = null;
  private width = 1;
  private height = 1;
  private dpr = 1;
  private dirty = true;
  private raf = 0;
  private lastFrame: number | null = null;
  private tickDebt = 0;
  private lastDiag = -Infinity;
  private labelsShown = false;
  private nodeData = new Float32Array(0);
  private edgeData = new Float32Array(0);
  private hlData = new Float32Array(0);
  private readonly resizeObserver: ResizeObserver | null;
  private readonly off: (() => void)[] = [];
  private disposed = false;
  private readonly marked = new Set<string>();

  constructor(private readonly opts: SceneOptions) {
    this.settings = opts.settings;
    this.theme = readThemeColors();
    const make = (cls: string) => {
      const c = document.createElement('canvas');
      c.className = cls;
      opts.container.append(c);
      return c;
    };
    let canvas = make('graph-canvas');
    let gpu: GraphRenderer | null = null;
    let error: string | null = null;
    try {
      gpu = new GraphRenderer(canvas);
    } catch (err) {
      error = err instanceof Error ? err.message : String(err);
    }
    if (gpu) {
      this.gpu = gpu;
      this.mode = 'webgl';
      this.labels = make('graph-labels');
    } else {
      console.warn('[graph] WebGL init failed:', error);
      canvas.remove();
      canvas = make('graph-canvas');
      this.flat = new Canvas2DRenderer(canvas);
      this.mode = '2d';
      this.fallbackError = error;
    }
    this.canvas = canvas;
    this.sim = forceSimulation<SimNode>([]).stop();
    this.sim.force('drift', this.drift);
    this.connectWorker();
    this.listen();
    this.resizeObserver = typeof ResizeObserver === 'function' ? new ResizeObserver(() => this.resize()) : null;
    this.resizeObserver?.observe(opts.container);
    this.resize();
  }

  // A worker that failed before is tried again (after "Refresh graph").
  connectWorker() {
    if (this.client?.alive || !this.opts.createWorker) return;
    try {
      this.client = new SimulationClient(this.opts.createWorker, {
        positions: (buf) => this.onPositions(buf),
        settled: () => this.onSettled(),
        failed: () => this.onWorkerFailed(),
      });
    } catch (err) {
      console.warn('[graph] layout worker could not start:', String(err));
      this.client = null;
    }
  }

  setGraph(graph: Graph) {
    this.graph = graph;
    this.rebuild();
  }

  setSettings(next: GraphSettings) {
    const prev = this.settings;
    this.settings = next;
    if (forcesDiffer(prev, next)) {
      if (this.simMode === 'worker') this.client?.settings(forcesOf(next));
      else {
        applyForces(this.sim, this.pageLinks(), forcesOf(next), { worker: false });
        this.sim.alpha(Math.max(this.sim.alpha(), 0.15));
      }
    }
    if (prev.minDegree !== next.minDegree || prev.hideOrphans !== next.hideOrphans) this.rebuild();
    else {
      if (prev.colorMode !== next.colorMode) this.recolor();
      if (prev.search !== next.search) this.matchFilter();
    }
    this.invalidate();
  }

  setOpenPath(path: string | null) {
    this.openPath = path;
    this.open = path ? this.vis.nodes.findIndex((n) => n.path === path) : -1;
    this.invalidate();
  }

  setTheme(theme: ThemeColors) {
    this.theme = theme;
    this.recolor();
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    cancelAnimationFrame(this.raf);
    this.sim.stop();
    this.sim.nodes([]);
    this.client?.dispose();
    this.client = null;
    this.gpu?.dispose();
    this.resizeObserver?.disconnect();
    this.off.forEach((f) => f());
    this.canvas.remove();
    this.labels?.remove();
  }

  private pageLinks() {
    return this.vis.links.map((l) => ({ source: l.source, target: l.target }));
  }

  private rebuild() {
    // A press in progress ends here; its node must not stay pinned.
    if (this.press && this.press.node >= 0) this.unpin(this.press.node);
    this.press = null;
    this.simNodes = syncSimNodes(this.simNodes, this.graph);
    const cap = capFor(this.mode === 'webgl', !!this.client?.alive);
    this.vis = visibleSet(this.simNodes, this.graph, { ...this.settings, cap });
    this.setHover(-1, 0, 0);
    const n = this.vis.nodes.length;
    if (n > WORKER_THRESHOLD && this.client?.alive) {
      this.simMode = 'worker';
      this.sim.nodes([]);
      this.client.init({
        nodes: this.vis.nodes.map((d) => ({ id: d.id, radius: d.radius, weight: d.weight })),
        links: this.pageLinks(),
        settings: forcesOf(this.settings),
        width: 1200,
        height: 800,
        intro: this.workerInits++ === 0,
      });
    } else {
      this.simMode = 'page';
      this.sim.nodes(this.vis.nodes);
      applyForces(this.sim, this.pageLinks(), forcesOf(this.settings), { worker: false });
      this.sim.alphaTarget(PAGE_ALPHA_TARGET);
      if (!this.pageBuilt && n > 0) {
        this.pageBuilt = true;
        this.sim.alpha(1);
        this.prerun();
        this.introStart ??= performance.now();
        this.fitPending = true;
      } else this.sim.alpha(Math.max(this.sim.alpha(), 0.1));
    }
    this.open = this.openPath ? this.vis.nodes.findIndex((d) => d.path === this.openPath) : -1;
    this.recolor();
    this.matchFilter();
    this.invalidate();
  }

  // Arranges the first layout before it is shown, within a tick and time budget.
  private prerun() {
    const start = performance.now();
    let ticks = 0;
    while (this.sim.alpha() > 0.04 && ticks < PRERUN_TICKS && performance.now() - start < PRERUN_MS) {
      this.sim.tick(20);
      ticks += 20;
    }
  }

  private recolor() {
    const c = colorNodes(this.vis.nodes, this.settings.colorMode, this.theme.accent);
    this.colors = c.colors;
    this.legend = c.legend;
    this.rgb = new Float32Array(this.colors.length * 3);
    this.colors.forEach((text, i) => this.rgb.set(parseColor(text), i * 3));
    this.invalidate();
    this.emit();
  }

  private matchFilter() {
    const q = this.settings.search.trim().toLowerCase();
    this.unmatched = new Uint8Array(this.vis.nodes.length);
    if (q) this.vis.nodes.forEach((n, i) => (this.unmatched[i] = n.title.toLowerCase().includes(q) ? 0 : 1));
    this.invalidate();
  }

  private emit() {
    this.opts.onStatus({
      shown: this.vis.nodes.length,
      total: this.graph.nodes.length,
      links: this.vis.links.length,
      arranging: this.simMode === 'worker' && !this.workerSettled ? this.vis.nodes.length : null,
      legend: this.legend,
    });
  }

  private onPositions(buf: Float32Array) {
    if (this.simMode !== 'worker') return;
    const nodes = this.vis.nodes;
    for (let i = 0; i < nodes.length; i++) {
      nodes[i].x = buf[2 * i];
      nodes[i].y = buf[2 * i + 1];
    }
    this.invalidate();
  }

  private onSettled() {
    this.mark('settled');
    this.introStart ??= performance.now();
    this.invalidate();
    if (!this.workerSettled) {
      this.workerSettled = true;
      this.emit();
    }
  }

  private onWorkerFailed() {
    this.client = null;
    if (this.simMode === 'worker') this.rebuild();
  }

  private heartbeatTime() {
    return this.introStart === null ? INTRO_UNSET : (performance.now() - this.introStart) / 1000;
  }

  private resize() {
    const r = this.opts.container.getBoundingClientRect();
    this.width = Math.max(1, r.width);
    this.height = Math.max(1, r.height);
    this.dpr = window.devicePixelRatio || 1;
    this.gpu?.resize(this.width, this.height, this.dpr);
    this.flat?.resize(this.width, this.height, this.dpr);
    if (this.labels) {
      this.labels.width = Math.round(this.width * this.dpr);
      this.labels.height = Math.round(this.height * this.dpr);
      this.labelsShown = false;
    }
    this.invalidate();
  }

  // Frames are asked for only when something changed; at rest nothing runs.
  private invalidate() {
    this.dirty = true;
    if (!this.raf && !this.disposed) this.raf = requestAnimationFrame(this.frame);
  }

  private readonly frame = (now: number) => {
    this.raf = 0;
    if (this.disposed) return;
    const n = this.vis.nodes.length;
    const paging = this.simMode === 'page' && n > 0;
    if (paging) {
      // the page layout never quite rests: it ticks on every frame
      this.tickDebt += this.lastFrame === null ? TICK_MS : now - this.lastFrame;
      const ticks = Math.min(MAX_TICKS_PER_FRAME, Math.floor(this.tickDebt / TICK_MS));
      this.tickDebt = ticks === MAX_TICKS_PER_FRAME ? 0 : this.tickDebt - ticks * TICK_MS;
      if (ticks > 0) {
        this.sim.tick(ticks);
        this.dirty = true;
      }
      this.lastFrame = now;
    } else this.lastFrame = null;
    const introAge = this.introStart === null ? Infinity : now - this.introStart;
    const intro = n > 0 && introAge < INTRO_MS;
    if (paging || intro) this.raf = requestAnimationFrame(this.frame);
    if (!this.dirty && !intro) return;
    this.dirty = false;
    if (this.autoFit && (this.fitPending || this.simMode === 'worker' || this.sim.alpha() >= 0.02)) this.fit();
    // Nodes drift under a still pointer: the hover (and so the tooltip) names the node a click would open.
    if (this.pointer && !this.press) this.hoverAt(this.pointer.sx, this.pointer.sy);
    if (this.gpu) this.drawGpu(now);
    else this.drawFlat(now);
    if (n > 0) this.mark('first-frame');
    if (n > 0 && this.simMode === 'page' && this.sim.alpha() < 0.02) this.mark('settled');
  };

  // Performance marks of the first picture and the first calm layout, once per view.
  private mark(name: 'first-frame' | 'settled') {
    if (this.marked.has(name)) return;
    this.marked.add(name);
    performance.mark(`pelmar:graph:${name}`);
  }

  private fit() {
    const nodes = this.vis.nodes;
    if (nodes.length === 0) return;
    this.fitPending = false;
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (const d of nodes) {
      const r = d.radius * this.settings.nodeSize;
      x0 = Math.min(x0, d.x - r);
      y0 = Math.min(y0, d.y - r);
      x1 = Math.max(x1, d.x + r);
      y1 = Math.max(y1, d.y + r);
    }
    const bw = Math.max(1, x1 - x0);
    const bh = Math.max(1, y1 - y0);
    const scale = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN,
      Math.min(Math.max(1, this.width - 2 * FIT_MARGIN) / bw, Math.max(1, this.height - 2 * FIT_MARGIN) / bh)));
    this.cam = { scale, panX: this.width / 2 - ((x0 + x1) / 2) * scale, panY: this.height / 2 - ((y0 + y1) / 2) * scale };
  }

  private frameData(now: number): Frame {
    const t = this.heartbeatTime();
    return {
      nodes: this.vis.nodes, links: this.vis.links, colors: this.colors,
      hovered: this.hovered, neighbours: this.neighbours, open: this.open, unmatched: this.unmatched,
      scale: this.cam.scale, panX: this.cam.panX, panY: this.cam.panY,
      width: this.width, height: this.height, dpr: this.dpr,
      nodeSize: this.settings.nodeSize, edgeThickness: this.settings.edgeThickness, labelScale: this.settings.labelScale,
      theme: this.theme, time: now / 1000,
      intro: this.introStart === null ? 1 : 1 - Math.pow(1 - Math.min(1, t / (INTRO_MS / 1000)), 3),
    };
  }

  private drawFlat(now: number) {
    this.flat!.draw(this.frameData(now));
  }

  private drawGpu(now: number) {
    const gpu = this.gpu!;
    const nodes = this.vis.nodes;
    const links = this.vis.links;
    const n = nodes.length;
    const sizeK = this.settings.nodeSize * Math.min(1, 60 / Math.sqrt(Math.max(1, n)));
    const hovering = this.hovered >= 0;
    if (this.nodeData.length < n * NODE_FLOATS) this.nodeData = new Float32Array(Math.ceil(n * 1.5) * NODE_FLOATS);
    const nd = this.nodeData;
    for (let i = 0; i < n; i++) {
      const d = nodes[i];
      const o = i * NODE_FLOATS;
      const near = this.neighbours.has(i);
      let k = 1;
      if (hovering && i !== this.hovered && !near) k = 0.16;
      if (this.unmatched[i]) k *= 0.24;
      nd[o] = d.x;
      nd[o + 1] = d.y;
      nd[o + 2] = d.radius * sizeK * (i === this.hovered ? 2.4 : near ? 1.8 : 1);
      nd[o + 3] = this.rgb[i * 3] * k;
      nd[o + 4] = this.rgb[i * 3 + 1] * k;
      nd[o + 5] = this.rgb[i * 3 + 2] * k;
    }
    gpu.setNodes(nd, n);
    if (this.edgeData.length < links.length * EDGE_FLOATS) this.edgeData = new Float32Array(Math.ceil(links.length * 1.5) * EDGE_FLOATS);
    const ed = this.edgeData;
    let hl = 0;
    for (let i = 0; i < links.length; i++) {
      const a = nodes[links[i].source];
      const b = nodes[links[i].target];
      const o = i * EDGE_FLOATS;
      ed[o] = a.x;
      ed[o + 1] = a.y;
      ed[o + 2] = b.x;
      ed[o + 3] = b.y;
      if (hovering && (links[i].source === this.hovered || links[i].target === this.hovered)) hl++;
    }
    gpu.setEdges(ed, links.length);
    if (this.hlData.length < hl * EDGE_FLOATS) this.hlData = new Float32Array(Math.max(64, hl * 2) * EDGE_FLOATS);
    if (hl > 0) {
      let j = 0;
      for (let i = 0; i < links.length; i++) {
        if (links[i].source !== this.hovered && links[i].target !== this.hovered) continue;
        this.hlData.set(ed.subarray(i * EDGE_FLOATS, i * EDGE_FLOATS + EDGE_FLOATS), j * EDGE_FLOATS);
        j++;
      }
    }
    gpu.setHighlightEdges(this.hlData, hl);
    const t = this.heartbeatTime();
    const glow = Math.min(2.2, Math.max(0.3, ((1.3 * 60) / Math.sqrt(Math.max(1, n))) * (1 + 0.5 * pulseEnvelope(t) * beat(t))));
    gpu.draw({
      scale: this.cam.scale, panX: this.cam.panX, panY: this.cam.panY, minRadius: 2.1 * this.dpr,
      time: now / 1000, glow, dpr: this.dpr, edgeWidth: this.settings.edgeThickness / 1.3,
    });
    // The label layer is touched only when it shows a label or did last time.
    const wanted = this.hovered >= 0 || this.open >= 0 || labelOpacity(this.cam.scale, this.settings.labelScale) > 0;
    const ctx = wanted || this.labelsShown ? this.labels?.getContext('2d') : null;
    if (ctx) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, this.labels!.width, this.labels!.height);
      if (wanted) drawLabels(ctx, this.frameData(now));
      this.labelsShown = wanted;
    }
    if (now - this.lastDiag >= 500) {
      this.lastDiag = now;
      this.opts.diag.textContent = this.diagnostics();
    }
  }

  private diagnostics() {
    const nodes = this.vis.nodes;
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (const d of nodes) {
      x0 = Math.min(x0, d.x);
      y0 = Math.min(y0, d.y);
      x1 = Math.max(x1, d.x);
      y1 = Math.max(y1, d.y);
    }
    const r = (v: number) => (Number.isFinite(v) ? Math.round(v) : 0);
    return `webgl ✓ · nodes ${nodes.length} · buf ${Math.round(this.gpu!.bufferBytes / 1024)} KB · scale ${this.cam.scale.toFixed(3)}` +
      ` · cam ${r(this.cam.panX)},${r(this.cam.panY)} · bounds ${r(x0)},${r(y0)} → ${r(x1)},${r(y1)} · gl ${this.gpu!.glError()}`;
  }

  // Pointer and wheel input on the canvas.
  private listen() {
    const c = this.canvas;
    const on = <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void, o?: AddEventListenerOptions) => {
      c.addEventListener(type, fn as EventListener, o);
      this.off.push(() => c.removeEventListener(type, fn as EventListener, o));
    };
    const local = (e: MouseEvent) => {
      const r = c.getBoundingClientRect();
      return { sx: e.clientX - r.left, sy: e.clientY - r.top };
    };
    const world = (sx: number, sy: number) => ({ x: (sx - this.cam.panX) / this.cam.scale, y: (sy - this.cam.panY) / this.cam.scale });

    on('wheel', (e) => {
      e.preventDefault();
      const { sx, sy } = local(e);
      this.autoFit = false;
      this.cam = zoomAbout(this.cam, e.deltaY, sx, sy);
      this.invalidate();
    }, { passive: false });

    on('pointerdown', (e) => {
      if (e.button !== 0) return;
      const { sx, sy } = local(e);
      const w = world(sx, sy);
      const node = nodeAt(this.vis.nodes, w.x, w.y, this.settings.nodeSize, this.cam.scale);
      this.autoFit = false;
      this.press = { x: sx, y: sy, node, panX: this.cam.panX, panY: this.cam.panY, dragging: false, id: e.pointerId };
      c.setPointerCapture?.(e.pointerId);
      if (node >= 0) this.pin(node, this.vis.nodes[node].x, this.vis.nodes[node].y);
    });

    on('pointermove', (e) => {
      const { sx, sy } = local(e);
      const p = this.press;
      if (p && p.id === e.pointerId) {
        if (!p.dragging && Math.hypot(sx - p.x, sy - p.y) > DRAG_THRESHOLD_PX) p.dragging = true;
        if (p.dragging) {
          if (p.node >= 0) {
            const w = world(sx, sy);
            this.pin(p.node, w.x, w.y);
          } else this.cam = { ...this.cam, panX: p.panX + sx - p.x, panY: p.panY + sy - p.y };
          this.invalidate();
        }
        this.showTooltip(p.node, sx, sy);
        return;
      }
      this.pointer = { sx, sy };
      this.hoverAt(sx, sy);
    });

    const end = (e: PointerEvent, cancelled: boolean) => {
      const p = this.press;
      if (!p || p.id !== e.pointerId) return;
      this.press = null;
      c.releasePointerCapture?.(e.pointerId);
      if (p.node < 0) return;
      const d = this.vis.nodes[p.node];
      this.unpin(p.node);
      if (!p.dragging && !cancelled && d) this.opts.onOpen(d.path);
    };
    on('pointerup', (e) => end(e, false));
    on('pointercancel', (e) => end(e, true));
    on('pointerleave', () => {
      this.pointer = null;
      if (!this.press) this.setHover(-1, 0, 0);
    });
  }

  private pin(i: number, x: number, y: number) {
    const d = this.vis.nodes[i];
    if (!d) return;
    d.fx = x;
    d.fy = y;
    if (this.simMode === 'worker') {
      d.x = x;
      d.y = y;
      this.client?.fix(i, x, y);
    } else this.sim.alphaTarget(0.06);
    this.invalidate();
  }

  private unpin(i: number) {
    const d = this.vis.nodes[i];
    if (!d) return;
    d.fx = null;
    d.fy = null;
    if (this.simMode === 'worker') this.client?.release(i);
    else this.sim.alphaTarget(PAGE_ALPHA_TARGET);
  }

  private hoverAt(sx: number, sy: number) {
    const wx = (sx - this.cam.panX) / this.cam.scale;
    const wy = (sy - this.cam.panY) / this.cam.scale;
    this.setHover(nodeAt(this.vis.nodes, wx, wy, this.settings.nodeSize, this.cam.scale), sx, sy);
  }

  private setHover(i: number, sx: number, sy: number) {
    if (i !== this.hovered) {
      this.hovered = i;
      this.neighbours.clear();
      if (i >= 0) {
        for (const l of this.vis.links) {
          if (l.source === i) this.neighbours.add(l.target);
          else if (l.target === i) this.neighbours.add(l.source);
        }
      }
      this.canvas.classList.toggle('is-hovering-node', i >= 0);
      this.invalidate();
    }
    this.showTooltip(i, sx, sy);
  }

  private showTooltip(i: number, sx: number, sy: number) {
    const tip = this.opts.tooltip;
    const d = i >= 0 && this.gpu ? this.vis.nodes[i] : null;
    if (!d) {
      tip.hidden = true;
      return;
    }
    tip.hidden = false;
    tip.textContent = d.title;
    tip.style.transform = `translate(${Math.round(sx + 12)}px, ${Math.round(sy + 12)}px)`;
  }
}
