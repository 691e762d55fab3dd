// The capped 2D drawing used when WebGL2 cannot be had, and the labels that
// both drawings share.
import type { SimNode } from './model';
import type { ThemeColors } from './colors';

export interface Frame {
  nodes: readonly SimNode[];
  links: readonly { source: number; target: number }[];
  colors: readonly string[];
  hovered: number;
  neighbours: ReadonlySet<number>;
  open: number;
  // 1 where the title does not match the filter.
  unmatched: Uint8Array;
  scale: number;
  panX: number;
  panY: number;
  width: number;
  height: number;
  dpr: number;
  nodeSize: number;
  edgeThickness: number;
  labelScale: number;
  theme: ThemeColors;
  time: number;
  intro: number;
}

// Label opacity for a node that is neither hovered nor the open note.
export function labelOpacity(zoom: number, labelScale: number): number {
  if (labelScale <= 0) return 0;
  const lo = 1.5 / labelScale;
  const hi = 2.4 / labelScale;
  return Math.min(1, Math.max(0, (zoom - lo) / (hi - lo)));
}

export function drawLabels(ctx: CanvasRenderingContext2D, f: Frame) {
  const base = labelOpacity(f.scale, f.labelScale);
  ctx.save();
  ctx.setTransform(f.dpr, 0, 0, f.dpr, 0, 0);
  ctx.font = `11px ${f.theme.font}`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  const margin = 120;
  const label = (i: number) => {
    const n = f.nodes[i];
    const special = i === f.hovered || i === f.open;
    let a = special ? 1 : base;
    if (a <= 0) return;
    const x = n.x * f.scale + f.panX;
    const y = n.y * f.scale + f.panY;
    if (x < -margin || y < -margin || x > f.width + margin || y > f.height + margin) return;
    if (!special) {
      if (f.unmatched[i]) a *= 0.2;
      if (f.hovered >= 0 && !f.neighbours.has(i)) a *= 0.25;
    }
    ctx.globalAlpha = a;
    ctx.fillStyle = i === f.open ? f.theme.labelActive : f.theme.label;
    ctx.fillText(n.title, x, y + n.radius * f.nodeSize * f.scale + 4);
  };
  // zoomed out only the hovered node and the open note have labels: no walk over every node
  if (base > 0) for (let i = 0; i < f.nodes.length; i++) label(i);
  else for (const i of [...new Set([f.hovered, f.open])].filter((i) => i >= 0 && i < f.nodes.length).sort((a, b) => a - b)) label(i);
  ctx.restore();
}

const SPRITE = 256;

function sprite(paint: (g: CanvasRenderingContext2D) => void): HTMLCanvasElement {
  const c = document.createElement('canvas');
  c.width = c.height = SPRITE;
  const g = c.getContext('2d');
  if (g) paint(g);
  return c;
}

export class Canvas2DRenderer {
  private readonly ctx: CanvasRenderingContext2D;
  private readonly light: HTMLCanvasElement;
  private readonly shade: HTMLCanvasElement;
  private readonly halos = new Map<string, HTMLCanvasElement>();

  constructor(private readonly canvas: HTMLCanvasElement) {
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('2D canvas is not available');
    this.ctx = ctx;
    const h = SPRITE / 2;
    this.light = sprite((g) => {
      const gr = g.createRadialGradient(h * 0.62, h * 0.55, 0, h * 0.62, h * 0.55, h * 0.9);
      gr.addColorStop(0, 'rgba(255,255,255,0.75)');
      gr.addColorStop(0.35, 'rgba(255,255,255,0.18)');
      gr.addColorStop(1, 'rgba(255,255,255,0)');
      g.fillStyle = gr;
      g.beginPath();
      g.arc(h, h, h, 0, Math.PI * 2);
      g.fill();
    });
    this.shade = sprite((g) => {
      const gr = g.createRadialGradient(h * 0.8, h * 0.75, h * 0.2, h, h, h);
      gr.addColorStop(0, 'rgba(0,0,0,0)');
      gr.addColorStop(0.7, 'rgba(0,0,0,0.12)');
      gr.addColorStop(1, 'rgba(0,0,0,0.45)');
      g.fillStyle = gr;
      g.beginPath();
      g.arc(h, h, h, 0, Math.PI * 2);
      g.fill();
    });
  }

  resize(cssWidth: number, cssHeight: number, dpr: number) {
    this.canvas.width = Math.max(1, Math.round(cssWidth * dpr));
    this.canvas.height = Math.max(1, Math.round(cssHeight * dpr));
  }

  private halo(color: string): HTMLCanvasElement {
    let s = this.halos.get(color);
    if (!s) {
      const h = SPRITE / 2;
      s = sprite((g) => {
        const gr = g.createRadialGradient(h, h, 0, h, h, h);
        gr.addColorStop(0, color);
        gr.addColorStop(1, 'rgba(0,0,0,0)');
        g.fillStyle = gr;
        g.fillRect(0, 0, SPRITE, SPRITE);
      });
      this.halos.set(color, s);
    }
    return s;
  }

  draw(f: Frame) {
    const ctx = this.ctx;
    const W = f.width * f.dpr;
    const H = f.height * f.dpr;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    const bg = ctx.createRadialGradient(W / 2, H * 0.44, 0, W / 2, H * 0.44, 0.65 * Math.max(W, H));
    bg.addColorStop(0, '#0f111b');
    bg.addColorStop(0.5, '#080910');
    bg.addColorStop(1, '#030409');
    ctx.fillStyle = bg;
    ctx.fillRect(0, 0, W, H);

    const k = f.scale * f.dpr;
    ctx.setTransform(k, 0, 0, k, f.panX * f.dpr, f.panY * f.dpr);
    const hovering = f.hovered >= 0;
    const width = f.edgeThickness / f.scale;
    ctx.lineWidth = width;
    ctx.strokeStyle = 'rgba(128,146,196,1)';
    ctx.globalAlpha = hovering ? 0.05 : 0.18 * (0.5 + 0.5 * f.intro);
    ctx.beginPath();
    for (const l of f.links) {
      const a = f.nodes[l.source];
      const b = f.nodes[l.target];
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
    }
    ctx.stroke();
    if (hovering) {
      ctx.globalAlpha = 0.85;
      ctx.strokeStyle = f.theme.highlight;
      ctx.lineWidth = width * 1.8;
      ctx.beginPath();
      for (const l of f.links) {
        if (l.source !== f.hovered && l.target !== f.hovered) continue;
        const a = f.nodes[l.source];
        const b = f.nodes[l.target];
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
      }
      ctx.stroke();
    }

    const boost = 1 + 2 * (1 - f.intro);
    f.nodes.forEach((n, i) => {
      const r = Math.max(n.radius * f.nodeSize, 2.1 / f.scale);
      const dimmed = f.unmatched[i] === 1 || (hovering && i !== f.hovered && !f.neighbours.has(i));
      const color = f.colors[i];
      ctx.globalCompositeOperation = 'source-over';
      ctx.globalAlpha = dimmed ? 0.1 : 0.35;
      ctx.fillStyle = '#000';
      ctx.beginPath();
      ctx.arc(n.x, n.y + r * 0.3, r * 1.15, 0, Math.PI * 2);
      ctx.fill();

      ctx.globalCompositeOperation = 'lighter';
      ctx.globalAlpha = Math.min(0.7, 0.15 * boost * (0.82 + 0.18 * Math.sin(f.time * 0.8 + i * 0.7))) * (dimmed ? 0.24 : 1);
      ctx.drawImage(this.halo(color), n.x - r * 2.6, n.y - r * 2.6, r * 5.2, r * 5.2);
      if (i === f.open || i === f.hovered) {
        ctx.globalAlpha = 0.6;
        ctx.drawImage(this.halo(i === f.open ? f.theme.accent : color), n.x - r * 4, n.y - r * 4, r * 8, r * 8);
      }

      ctx.globalCompositeOperation = 'source-over';
      ctx.globalAlpha = dimmed ? 0.24 : 1;
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(n.x, n.y, r, 0, Math.PI * 2);
      ctx.fill();
      ctx.drawImage(this.light, n.x - r, n.y - r, r * 2, r * 2);
      ctx.drawImage(this.shade, n.x - r, n.y - r, r * 2, r * 2);
      if (i === f.open) {
        ctx.globalAlpha = 1;
        ctx.strokeStyle = f.theme.accent;
        ctx.lineWidth = 2 / f.scale;
        ctx.beginPath();
        ctx.arc(n.x, n.y, r + 3 / f.scale, 0, Math.PI * 2);
        ctx.stroke();
      }
    });
    ctx.globalCompositeOperation = 'source-over';
    ctx.globalAlpha = 1;
    drawLabels(ctx, f);
  }
}
