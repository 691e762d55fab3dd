// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { applyManualOrder, dropFromOrder, HeldTimes, orderAfterDrop, rekeyOrder, sortFor, sortNodes, type SortNode } from './order';
import { dropTargetAt, ROW_H, type FlatRow } from './dropTarget';
import { deleteFailureText, formatSize, importedText, renameTarget, attachmentExt, OWNER_ONLY } from './names';

vi.mock('../store/appStore', () => ({ useAppStore: { getState: () => ({ vault: null, tree: [] }), setState: () => {} } }));
const { deletePaths, createFolderWithFreeName } = await import('./actions');
const { localRegistry } = await import('../files/treeRegistry');

const f = (name: string, modified = 0): SortNode => ({ path: name, name, isDir: false, modified });
const d = (name: string): SortNode => ({ path: name, name, isDir: true });
const names = (ns: SortNode[]) => ns.map((n) => n.name);

describe('sort order', () => {
  const nodes = [f('Note 10.md', 5), d('beta'), f('note 2.md', 1), d('Alpha'), f('Éclair.md', 9), f('apple.md', 5)];
  it.each([
    ['name', ['Alpha', 'beta', 'apple.md', 'Éclair.md', 'note 2.md', 'Note 10.md']],
    ['name-desc', ['beta', 'Alpha', 'Note 10.md', 'note 2.md', 'Éclair.md', 'apple.md']],
    // Newest first; equal times by name.
    ['recent', ['Alpha', 'beta', 'Éclair.md', 'apple.md', 'Note 10.md', 'note 2.md']],
  ] as const)('%s', (sort, want) => {
    expect(names(sortNodes(nodes, sort))).toEqual(want);
  });

  it('a folder sort applies below it until another folder sets its own', () => {
    const sorts = { a: 'name' as const, 'a/b/c': 'name-desc' as const };
    expect([sortFor('', sorts, 'recent'), sortFor('a', sorts, 'recent'), sortFor('a/b', sorts, 'recent'), sortFor('a/b/c/d', sorts, 'recent')])
      .toEqual(['recent', 'name', 'name', 'name-desc']);
  });

  it.each([
    [['c', 'a'], ['c', 'a', 'b', 'd']],
    [['gone', 'd', 'd'], ['d', 'a', 'b', 'c']],
    [[], ['a', 'b', 'c', 'd']],
  ])('manual order %j puts listed children first', (order, want) => {
    expect(names(applyManualOrder(['a', 'b', 'c', 'd'].map((n) => f(n)), order))).toEqual(want);
  });

  it('held times keep a row in place until the hold ends', () => {
    const held = new HeldTimes();
    held.hold(true);
    const a = f('a', 1);
    const b = f('b', 2);
    expect(names(sortNodes([a, b], 'recent', held.timeOf))).toEqual(['b', 'a']);
    a.modified = 10;
    expect(names(sortNodes([a, b], 'recent', held.timeOf))).toEqual(['b', 'a']);
    held.hold(false);
    expect(names(sortNodes([a, b], 'recent', held.timeOf))).toEqual(['a', 'b']);
  });
});

describe('manual order after moves', () => {
  const kids = ['x', 'y', 'z', 'f1', 'f2'].map((p) => ({ path: `D/${p}`, isDir: p.startsWith('f') }));
  it.each([
    // [moved from, to, index among displayed children, result]
    ['D/x', 'D/x', 3, ['D/y', 'D/z', 'D/x', 'D/f1', 'D/f2']],
    ['D/z', 'D/z', 0, ['D/z', 'D/x', 'D/y', 'D/f1', 'D/f2']],
    ['E/n', 'D/n', 1, ['D/x', 'D/n', 'D/y', 'D/z', 'D/f1', 'D/f2']],
    ['E/n', 'D/n', null, ['D/x', 'D/y', 'D/z', 'D/f1', 'D/f2', 'D/n']],
  ] as const)('%s → %s at %s', (from, to, index, want) => {
    expect(orderAfterDrop(kids, undefined, [{ from, to, isDir: false }], index)).toEqual(want);
  });

  it('a folders-only list stays folders only when folders are dropped into it', () => {
    expect(orderAfterDrop(kids, ['D/f2', 'D/f1'], [{ from: 'E/g', to: 'D/g', isDir: true }], 0)).toEqual(['D/g', 'D/f1', 'D/f2']);
  });

  it('renames re-key entries at or under the path; deletes drop them', () => {
    const order = { '': ['A', 'B'], A: ['A/1', 'A/2'], 'A/1': ['A/1/x'], AB: ['AB/q'] };
    expect(rekeyOrder(order, 'A', 'Z')).toEqual({ '': ['Z', 'B'], Z: ['Z/1', 'Z/2'], 'Z/1': ['Z/1/x'], AB: ['AB/q'] });
    expect(dropFromOrder(order, 'A')).toEqual({ '': ['B'], AB: ['AB/q'] });
  });
});

describe('drop targets', () => {
  // A (open folder) > A/a1 (file), A/sub (folder); B (folder); c.md
  const rows: FlatRow[] = [
    { path: 'A', isDir: true, depth: 0, parent: '', index: 0 },
    { path: 'A/a1', isDir: false, depth: 1, parent: 'A', index: 0 },
    { path: 'A/sub', isDir: true, depth: 1, parent: 'A', index: 1 },
    { path: 'B', isDir: true, depth: 0, parent: '', index: 1 },
    { path: 'c.md', isDir: false, depth: 0, parent: '', index: 2 },
  ];
  const at = (row: number, frac: number) => row * ROW_H + frac * ROW_H;
  it.each([
    ['above the first row', ['c.md'], 100, -1, null],
    ['beside the tree', ['c.md'], 300, at(0, 0.5), null],
    ['middle of a folder', ['c.md'], 50, at(3, 0.5), { kind: 'into', folder: 'B' }],
    ['upper edge of a folder', ['c.md'], 50, at(3, 0.2), { kind: 'line', folder: '', index: 1 }],
    ['lower half of a file', ['c.md'], 50, at(1, 0.7), { kind: 'line', folder: 'A', index: 1 }],
    ['below the last row', ['A/a1'], 50, at(7, 0.1), { kind: 'line', folder: '', index: 3 }],
    ['a folder onto its own subfolder', ['A'], 50, at(2, 0.5), null],
    ['a folder into itself', ['A'], 50, at(0, 0.5), null],
    ['a line inside the dragged folder', ['A'], 50, at(1, 0.2), null],
  ] as const)('%s', (_what, dragged, x, y, want) => {
    const t = dropTargetAt(rows, x, y, 240, [...dragged], null, 3);
    if (want === null) expect(t).toBeNull();
    else expect(t).toMatchObject(want);
  });
  it('the middle band widens while the folder is already the target', () => {
    const inB = dropTargetAt(rows, 50, at(3, 0.5), 240, ['c.md'], null, 3);
    expect(dropTargetAt(rows, 50, at(3, 0.2), 240, ['c.md'], inB, 3)).toMatchObject({ kind: 'into', folder: 'B' });
    expect(dropTargetAt(rows, 50, at(3, 0.2), 240, ['c.md'], null, 3)).toMatchObject({ kind: 'line' });
  });
});

describe('names', () => {
  it.each([
    ['Plan.md', false, 'Budget', 'Budget.md'],
    ['Plan.md', false, 'Budget.MD', 'Budget.MD'],
    ['F/Plan.md', false, '  Budget  ', 'F/Budget.md'],
    ['Plan.md', false, '   ', null],
    ['Plan.md', false, 'Plan', null],
    ['Docs', true, 'Docs.v2', 'Docs.v2'],
    ['a/pic.PNG', false, 'photo', 'a/photo.PNG'],
    ['Plan.md', false, '../escape', null],
    ['Plan.md', false, 'sub/x', null],
  ] as const)('rename %s to %j → %s', (path, isDir, typed, want) => {
    expect(renameTarget(path, isDir, typed)).toBe(want);
  });

  it('a taken "New Folder" gives "New Folder 1"', async () => {
    const taken = new Set(['New Folder']);
    const create = vi.fn(async (_p: string, name: string) => {
      if (taken.has(name)) throw new Error('already exists');
      return name;
    });
    expect(await createFolderWithFreeName('', create)).toBe('New Folder 1');
    taken.clear();
    for (let i = 0; i < 50; i++) taken.add(i ? `New Folder ${i}` : 'New Folder');
    await expect(createFolderWithFreeName('', create)).rejects.toThrow('exists');
    expect(create).toHaveBeenCalledTimes(52);
  });

  it.each([
    [1023, '1023 B'], [1024, '1 KB'], [1024 * 1024 - 1, '1024 KB'], [1.5 * 1024 * 1024, '1.5 MB'], [25 * 1024 * 1024, '25 MB'],
  ])('size %d reads %s', (n, want) => expect(formatSize(n)).toBe(want));

  it.each([[2, 0, 'Imported 2 files'], [1, 3, 'Imported 1 file · 3 skipped'], [0, 0, 'Nothing imported']])(
    'import of %d (%d skipped)', (n, s, want) => expect(importedText(n, s)).toBe(want),
  );
  it.each([['Photo.JPG', 'jpg'], ['README', 'bin'], ['a.b/c', 'bin'], ['x.tar.gz', 'gz']])('attachment ext of %s', (n, want) =>
    expect(attachmentExt(n)).toBe(want));
});

describe('deleting', () => {
  const reasons = (r: { failures: { path: string; reason: string }[] }) => r.failures.map((x) => `${x.path}: ${x.reason}`);
  it('30 selected items make one batch request; a refused one stays and is named', async () => {
    const paths = Array.from({ length: 30 }, (_, i) => (i < 2 ? `F/sub/n${i}.md` : `n${i}.md`));
    const registry = {
      ...localRegistry,
      synced: () => true,
      deletePaths: vi.fn(async (ps: string[]) =>
        ps.filter((p) => p !== 'n7.md').map((path) => ({ path, status: path === 'n5.md' ? 'refused' : 'deleted', reason: path === 'n5.md' ? OWNER_ONLY : undefined }))),
      deletePath: vi.fn(async () => {}),
    };
    const removed: string[] = [];
    const r = await deletePaths(paths, { single: false }, { registry, remove: async (p) => void removed.push(p) });
    expect(registry.deletePaths).toHaveBeenCalledTimes(1);
    expect(registry.deletePath).not.toHaveBeenCalled();
    expect(removed.slice(0, 2)).toEqual(['F/sub/n0.md', 'F/sub/n1.md']);
    expect(removed).not.toContain('n5.md');
    expect(reasons(r)).toEqual([`n5.md: ${OWNER_ONLY}`, 'n7.md: the server did not answer for this path']);
    expect(deleteFailureText(r.failures)).toBe(`Couldn't delete 2 items — ${OWNER_ONLY}`);
  });

  it('a few paths go one by one, deepest first, and a registry refusal keeps the file', async () => {
    const registry = { ...localRegistry, deletePath: vi.fn(async (p: string) => { if (p === 'b.md') throw new Error('nope'); }) };
    const removed: string[] = [];
    const r = await deletePaths(['a.md', 'b.md', 'X/Y/c.md'], { single: false }, { registry, remove: async (p) => void removed.push(p) });
    expect(removed).toEqual(['X/Y/c.md', 'a.md']);
    expect(deleteFailureText(r.failures)).toBe('Couldn\'t delete "b.md" — nope');
    expect(deleteFailureText([{ path: 'a', reason: OWNER_ONLY }, { path: 'b', reason: `x ${OWNER_ONLY}` }])).toBe(OWNER_ONLY);
  });
});
