// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildGraph, capFor, countsText, radiusFor, syncSimNodes, visibleSet, weightFor, type Graph } from './model';

const t = (id: string, path = `${id}.md`, title: string | null = id) => ({ id, path, title });
const counts = (g: Graph) => Object.fromEntries(g.nodes.map((n) => [n.id, n.linkCount]));

describe('buildGraph', () => {
  it('drops self-links, repeated edges and edges to unknown notes without counting them', () => {
    const g = buildGraph([t('a'), t('b'), t('c')], [
      { source: 'a', target: 'b' },
      { source: 'a', target: 'b' },
      { source: 'a', target: 'a' },
      { source: 'b', target: 'a' },
      { source: 'c', target: 'gone' },
    ]);
    expect(g.edges).toEqual([{ source: 'a', target: 'b' }, { source: 'b', target: 'a' }]);
    expect(counts(g)).toEqual({ a: 2, b: 2, c: 0 });
  });

  it.each([
    [t('a', 'Dir/Note.md', 'Title'), 'Title'],
    [t('a', 'Dir/Note.md', ''), 'Note.md'],
    [t('a', 'Dir/', null), 'Dir/'],
  ])('titles a note %j as %s', (row, title) => {
    expect(buildGraph([row], []).nodes[0].title).toBe(title);
  });
});

describe('radius and weight', () => {
  it.each([
    [0, 3.2],
    [1, 5.6],
    [10, 13.2049],
    [100, 40],
  ])('radius at %i links is %f', (links, r) => expect(radiusFor(links)).toBeCloseTo(r, 3));

  it.each([
    [0, 0, 0],
    [0, 10, 0.12],
    [10, 10, 2.02],
    [1, 16, 0.66563],
  ])('weight at %i of at most %i links is %f', (links, largest, w) => expect(weightFor(links, largest)).toBeCloseTo(w, 4));
});

// Ten notes: n0 links to n1..n(k) so n0 is the hub; n9 is unlinked.
function star(k = 8): Graph {
  const titles = Array.from({ length: 10 }, (_, i) => t(`n${i}`));
  return buildGraph(titles, Array.from({ length: k }, (_, i) => ({ source: 'n0', target: `n${i + 1}` })));
}

describe('visible set', () => {
  it.each([
    [{ minDegree: 0, hideOrphans: false }, 10],
    [{ minDegree: 0, hideOrphans: true }, 9],
    [{ minDegree: 1, hideOrphans: false }, 9],
    [{ minDegree: 2, hideOrphans: true }, 1],
  ])('with %j shows %i notes', (filter, shown) => {
    const g = star();
    const v = visibleSet(syncSimNodes(new Map(), g), g, { ...filter, cap: Infinity });
    expect(v.nodes).toHaveLength(shown);
    expect(v.eligible).toBe(shown);
  });

  it('cuts to the most linked notes, keeps the links between them and draws small nodes first', () => {
    const g = buildGraph([t('a'), t('b'), t('c'), t('d')], [
      { source: 'a', target: 'b' }, { source: 'a', target: 'c' }, { source: 'b', target: 'c' }, { source: 'c', target: 'd' },
    ]);
    const v = visibleSet(syncSimNodes(new Map(), g), g, { minDegree: 0, hideOrphans: false, cap: 2 });
    expect(v.nodes.map((n) => n.id)).toEqual(['a', 'c']);
    expect(v.eligible).toBe(4);
    expect(v.links.map((l) => [v.nodes[l.source].id, v.nodes[l.target].id])).toEqual([['a', 'c']]);
  });

  it.each([
    [true, true, Infinity],
    [true, false, 8000],
    [false, true, 600],
    [false, false, 600],
  ])('webgl %s, worker %s: cap %d', (webgl, worker, cap) => expect(capFor(webgl, worker)).toBe(cap));

  it('keeps the position of a node across rebuilds and starts new ones on the spiral', () => {
    const first = syncSimNodes(new Map(), star(2));
    const hub = first.get('n0')!;
    hub.x = 123;
    hub.y = -45;
    const grown = star(3);
    const g = buildGraph([...grown.nodes, t('z')], grown.edges);
    const again = syncSimNodes(first, g);
    expect(again.get('n0')).toBe(hub);
    expect([hub.x, hub.y, hub.linkCount]).toEqual([123, -45, 3]);
    // The new note is the 11th (index 10), unlinked, weight 0.12.
    const z = again.get('z')!;
    expect(Math.hypot(z.x, z.y)).toBeCloseTo((60 + Math.sqrt(11) * 40) * 0.88 + 12, 6);
    expect(Math.atan2(z.y, z.x)).toBeCloseTo(Math.atan2(Math.sin(10 * 2.399963), Math.cos(10 * 2.399963)), 6);
  });
});

describe('header counts', () => {
  it.each([
    [1, 1, 1, '1 note · 1 link'],
    [5, 5, 0, '5 notes · 0 links'],
    [4, 5, 4, '4 of 5 notes · 4 links'],
  ])('%i of %i notes, %i links: %s', (shown, total, links, text) => expect(countsText(shown, total, links)).toBe(text));
});
