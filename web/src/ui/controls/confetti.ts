// The member-joined celebration: paper pieces fall over the window once.

export const CONFETTI_COLORS = ['#f97316', '#facc15', '#4ade80', '#38bdf8', '#a78bfa', '#fb7185'] as const;
export const CONFETTI_PIECES = 120;
const GRAVITY = 0.08;

export interface Piece {
  x: number;
  y: number;
  vx: number;
  vy: number;
  rot: number;
  vr: number;
  size: number;
  color: string;
}

export function makePieces(width: number, height: number, rnd: () => number = Math.random): Piece[] {
  return Array.from({ length: CONFETTI_PIECES }, () => ({
    x: rnd() * width,
    y: -20 - rnd() * 0.4 * height,
    vx: (rnd() * 2 - 1) * 1.5,
    vy: 2 + rnd() * 4,
    rot: rnd() * Math.PI * 2,
    vr: (rnd() * 2 - 1) * 0.15,
    size: 5 + rnd() * 6,
    color: CONFETTI_COLORS[Math.floor(rnd() * CONFETTI_COLORS.length) % CONFETTI_COLORS.length],
  }));
}

// One frame; true while any piece is still above 20 px below the bottom.
export function stepPieces(pieces: Piece[], height: number): boolean {
  let alive = false;
  for (const p of pieces) {
    p.x += p.vx;
    p.y += p.vy;
    p.vy += GRAVITY;
    p.rot += p.vr;
    if (p.y <= height + 20) alive = true;
  }
  return alive;
}

export function runConfetti(canvas: HTMLCanvasElement, onEnd?: () => void): () => void {
  const ctx = canvas.getContext('2d');
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || window.innerWidth;
  const h = canvas.clientHeight || window.innerHeight;
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
  const pieces = makePieces(w, h);
  let frame = 0;
  let stopped = false;
  const clear = () => ctx?.clearRect(0, 0, canvas.width, canvas.height);
  const draw = () => {
    if (stopped || !ctx) return;
    const alive = stepPieces(pieces, h);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    for (const p of pieces) {
      ctx.save();
      ctx.translate(p.x, p.y);
      ctx.rotate(p.rot);
      ctx.fillStyle = p.color;
      ctx.fillRect(-p.size / 2, (-p.size * 0.6) / 2, p.size, p.size * 0.6);
      ctx.restore();
    }
    if (alive) frame = requestAnimationFrame(draw);
    else {
      stopped = true;
      clear();
      onEnd?.();
    }
  };
  frame = requestAnimationFrame(draw);
  return () => {
    if (stopped) return;
    stopped = true;
    cancelAnimationFrame(frame);
    clear();
  };
}
