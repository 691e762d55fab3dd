// Node colours by folder, by link degree or uniform, with their legends, and
// the theme colours the drawing reads from the style sheet.
import type { ColorMode } from './settings';

export interface LegendEntry {
  label: string;
  color: string;
  count: number;
}
export interface Coloring {
  // One colour per node, in the order given.
  colors: string[];
  legend: LegendEntry[];
}
interface Colored {
  path: string;
  linkCount: number;
}

export const FOLDER_COLORS = [
  '#5b8ff9', '#f6c445', '#ff8360', '#4fd6b8', '#4ad66d', '#ff8ab7',
  '#b47cff', '#9fd0ff', '#22d3ee', '#c3e64b', '#ff5c8a', '#7d90bd',
] as const;
export const DEGREE_COLORS = ['#b12a90', '#d8576b', '#ed7953', '#fdca26'] as const;

export const folderOf = (path: string) => (path.includes('/') ? path.slice(0, path.indexOf('/')) : 'Root');
const byName = (a: string, b: string) => a.localeCompare(b);

export function folderColoring(nodes: readonly Colored[]): Coloring {
  const counts = new Map<string, number>();
  for (const n of nodes) {
    const g = folderOf(n.path);
    counts.set(g, (counts.get(g) ?? 0) + 1);
  }
  const color = new Map([...counts.keys()].sort(byName).map((g, i) => [g, FOLDER_COLORS[i % FOLDER_COLORS.length]]));
  const legend = [...counts]
    .sort((a, b) => b[1] - a[1] || byName(a[0], b[0]))
    .map(([label, count]) => ({ label, color: color.get(label)!, count }));
  return { colors: nodes.map((n) => color.get(folderOf(n.path))!), legend };
}

// Four bins on a logarithmic scale of the largest link count.
export function degreeBins(largest: number): { t1: number; t2: number; labels: string[] } {
  const L = Math.log(Math.max(2, largest));
  const t1 = Math.max(1, Math.round(Math.exp(L / 3)));
  const t2 = Math.max(t1 + 1, Math.round(Math.exp((2 * L) / 3)));
  const range = (lo: number, hi: number) => (lo >= hi ? String(Math.max(lo, hi)) : `${lo}–${hi}`);
  return { t1, t2, labels: ['0', range(1, t1), range(t1 + 1, t2), range(t2 + 1, largest)] };
}

export function degreeColoring(nodes: readonly Colored[]): Coloring {
  const largest = nodes.reduce((m, n) => Math.max(m, n.linkCount), 0);
  const { t1, t2, labels } = degreeBins(largest);
  const bin = (c: number) => (c === 0 ? 0 : c <= t1 ? 1 : c <= t2 ? 2 : 3);
  const counts = [0, 0, 0, 0];
  const colors = nodes.map((n) => {
    const b = bin(n.linkCount);
    counts[b]++;
    return DEGREE_COLORS[b];
  });
  return { colors, legend: labels.map((label, i) => ({ label, color: DEGREE_COLORS[i], count: counts[i] })) };
}

export function colorNodes(nodes: readonly Colored[], mode: ColorMode, accent: string): Coloring {
  if (mode === 'folder') return folderColoring(nodes);
  if (mode === 'degree') return degreeColoring(nodes);
  return { colors: nodes.map(() => accent), legend: [] };
}

export interface ThemeColors {
  accent: string;
  highlight: string;
  node: string;
  label: string;
  labelActive: string;
  font: string;
}

export function readThemeColors(el: Element = document.documentElement): ThemeColors {
  const css = getComputedStyle(el);
  const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  const accent = v('--accent', '#7f73ff');
  return {
    accent,
    highlight: accent,
    node: v('--text-tertiary', '#9a9aa5'),
    label: 'rgba(205, 210, 224, 0.6)',
    labelActive: '#f2f4fb',
    font: v('--font-body', 'sans-serif'),
  };
}

// CSS colour text → [r, g, b] in 0..1; parsed once per distinct text.
const parsed = new Map<string, [number, number, number]>();
let probe: CanvasRenderingContext2D | null | undefined;

export function parseColor(text: string): [number, number, number] {
  const hit = parsed.get(text);
  if (hit) return hit;
  let rgb = fromHex(text);
  if (!rgb) {
    if (probe === undefined) probe = document.createElement('canvas').getContext('2d');
    if (probe) {
      probe.fillStyle = '#000';
      probe.fillStyle = text;
      rgb = fromHex(String(probe.fillStyle)) ?? fromRgb(String(probe.fillStyle));
    }
  }
  const out = rgb ?? [0.6, 0.6, 0.65];
  parsed.set(text, out);
  return out;
}

function fromHex(t: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(t.trim());
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255) as [number, number, number];
}
function fromRgb(t: string): [number, number, number] | null {
  const m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)/i.exec(t);
  return m ? [Number(m[1]) / 255, Number(m[2]) / 255, Number(m[3]) / 255] : null;
}
