// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { drawLabels, type Frame } from './canvas2d';
import type { SimNode } from './model';

const nodes = ['a', 'b', 'c', 'd'].map((title, i) => ({ id: title, title, path: `${title}.md`, linkCount: 1, radius: 4, weight: 1, x: i * 10, y: 0 }) as SimNode);
const frame = (o: Partial<Frame>): Frame => ({
  nodes, links: [], colors: [], hovered: -1, neighbours: new Set(), open: -1, unmatched: new Uint8Array(nodes.length),
  scale: 1, panX: 100, panY: 100, width: 400, height: 300, dpr: 1, nodeSize: 1, edgeThickness: 1, labelScale: 0.25,
  theme: { font: 'sans-serif', label: 'grey', labelActive: 'white' } as Frame['theme'], time: 0, intro: 1, ...o,
});
const labelled = (f: Frame) => {
  const out: string[] = [];
  const ctx = new Proxy({}, { get: (_, k) => (k === 'fillText' ? (t: string) => void out.push(t) : () => {}), set: () => true });
  drawLabels(ctx as CanvasRenderingContext2D, f);
  return out;
};

describe('drawLabels', () => {
  it.each([
    ['zoomed out, nothing hovered or open', {}, []],
    ['zoomed out: the hovered node and the open note', { hovered: 3, open: 1 }, ['b', 'd']],
    ['zoomed in: every node in view', { scale: 10, panX: 0 }, ['a', 'b', 'c', 'd']],
    ['no labels at all but the special ones when the setting is 0', { scale: 10, panX: 0, labelScale: 0, open: 2 }, ['c']],
  ])('%s', (_n, o: Partial<Frame>, want) => {
    expect(labelled(frame(o))).toEqual(want);
  });
});
