// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { FileChange, NoteMeta } from '../ipc/types';
import { buildGraph } from './model';
import { collectChanges, emptyBatch, patchGraph } from './patch';

const change = (path: string, kind: string, unchanged = false): FileChange => ({ path, kind, unchanged });
const meta = (id: string, path: string, title = id): NoteMeta => ({ id, path, title });

describe('which batches patch', () => {
  it.each([
    ['modified notes', [change('a.md', 'modified'), change('dir/b.markdown', 'modified')], false, ['a.md', 'dir/b.markdown']],
    ['a removed note', [change('a.md', 'modified'), change('b.md', 'removed')], true, ['a.md']],
    ['a created note', [change('c.md', 'created')], true, []],
    ['a tree change', [change('dir', 'tree')], true, []],
    ['a modified file that is no note', [change('pic.png', 'modified')], true, []],
  ])('%s', (_, changes, reload, paths) => {
    const b = emptyBatch();
    expect(collectChanges(b, changes)).toBe(true);
    expect(b.reload).toBe(reload);
    expect([...b.paths]).toEqual(paths);
  });

  it('ignores entries whose content did not change', () => {
    const b = emptyBatch();
    expect(collectChanges(b, [change('a.md', 'modified', true), change('b.md', 'removed', true)])).toBe(false);
    expect(b).toEqual(emptyBatch());
  });
});

describe('patching', () => {
  const graph = buildGraph(
    [{ id: 'a', path: 'a.md', title: 'A' }, { id: 'b', path: 'b.md', title: 'B' }, { id: 'c', path: 'c.md', title: 'C' }],
    [{ source: 'a', target: 'b' }, { source: 'c', target: 'a' }, { source: 'b', target: 'c' }],
  );

  it('replaces the edges touching the modified notes and updates their titles', () => {
    const next = patchGraph(graph, [meta('a', 'a.md', 'A two')], [{ source: 'a', target: 'c' }, { source: 'a', target: 'a' }])!;
    expect(next.edges).toEqual([{ source: 'b', target: 'c' }, { source: 'a', target: 'c' }]);
    expect(next.nodes.map((n) => [n.id, n.title, n.linkCount])).toEqual([['a', 'A two', 1], ['b', 'B', 1], ['c', 'C', 2]]);
  });

  it.each([
    ['missing meta', [meta('a', 'a.md'), null]],
    ['an id that is not yet a node', [meta('z', 'z.md')]],
  ])('%s needs a full load', (_, metas) => {
    expect(patchGraph(graph, metas, [])).toBeNull();
  });
});
