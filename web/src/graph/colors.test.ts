// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { colorNodes, degreeBins, degreeColoring, folderColoring, FOLDER_COLORS } from './colors';

describe('degree colours', () => {
  it.each([
    [0, ['0', '1', '2', '3']],
    [1, ['0', '1', '2', '3']],
    [2, ['0', '1', '2', '3']],
    [10, ['0', '1–2', '3–5', '6–10']],
    [1000, ['0', '1–10', '11–100', '101–1000']],
  ])('largest %i: legend %j', (largest, labels) => expect(degreeBins(largest).labels).toEqual(labels));

  it('bins nodes by their link count and counts each bin', () => {
    const nodes = [0, 1, 2, 3, 5, 6, 10].map((linkCount) => ({ path: 'n.md', linkCount }));
    const c = degreeColoring(nodes);
    expect(c.colors).toEqual(['#b12a90', '#d8576b', '#d8576b', '#ed7953', '#ed7953', '#fdca26', '#fdca26']);
    expect(c.legend.map((l) => l.count)).toEqual([1, 2, 2, 2]);
  });
});

describe('folder colours', () => {
  it('colours groups in name order and lists them by count, then name', () => {
    const paths = ['b/1.md', 'b/2.md', 'a/1.md', 'top.md', 'c/x/1.md', 'c/2.md', 'a/2.md'];
    const c = folderColoring(paths.map((path) => ({ path, linkCount: 0 })));
    const [ca, cb, cc, root] = FOLDER_COLORS;
    expect(c.colors).toEqual([cb, cb, ca, root, cc, cc, ca]);
    expect(c.legend).toEqual([
      { label: 'a', color: ca, count: 2 },
      { label: 'b', color: cb, count: 2 },
      { label: 'c', color: cc, count: 2 },
      { label: 'Root', color: root, count: 1 },
    ]);
  });

  it('reuses the twelve colours past the twelfth group', () => {
    const paths = Array.from({ length: 13 }, (_, i) => `g${String(i).padStart(2, '0')}/n.md`);
    const c = folderColoring(paths.map((path) => ({ path, linkCount: 0 })));
    expect(c.colors[12]).toBe(FOLDER_COLORS[0]);
  });

  it('uniform mode gives every node the accent and no legend', () => {
    expect(colorNodes([{ path: 'a.md', linkCount: 3 }], 'uniform', '#123456')).toEqual({ colors: ['#123456'], legend: [] });
  });
});
