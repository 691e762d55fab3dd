// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { routeFileChanges } from './fileChanges';

describe('files-changed routing', () => {
  it('sends attachments apart, the open note to its bridge, the rest to sync', () => {
    const r = routeFileChanges([
      { path: 'img/a.png', kind: 'modified' }, { path: 'Open.md', kind: 'modified' }, { path: 'dir/Other.md', kind: 'created' },
    ], 'Open.md');
    expect(r.attachments.map((c) => c.path)).toEqual(['img/a.png']);
    expect(r.openNoteChanges.map((c) => c.path)).toEqual(['Open.md']);
    expect(r.local.map((c) => c.path)).toEqual(['Open.md', 'dir/Other.md']);
    expect([...r.refresh!.folders].sort()).toEqual(['', 'dir']);
    expect(r.refresh!.all).toBe(false);
  });
  it('a batch of unchanged files refreshes nothing but still reaches sync', () => {
    const r = routeFileChanges([{ path: 'a.md', kind: 'modified', unchanged: true }], null);
    expect(r.refresh).toBeNull();
    expect(r.local.length).toBe(1);
  });
  it.each([
    ['the open note saved by the editor', 'a.md', ['a.md'], null],
    ['a note sync wrote, not listed yet', null, [], ['a.md']],
    ['a listed closed note sync rewrote', null, ['a.md'], ['a.md']],
  ])('unchanged: %s', (_n, open, listed, refreshed) => {
    const quiet = (p: string) => p === open && listed.includes(p);
    const r = routeFileChanges([{ path: 'a.md', kind: 'modified', unchanged: true }], open, quiet);
    expect(r.refresh && [...r.refresh.paths.keys()]).toEqual(refreshed);
  });
  it('a removal of the open note is flagged, a tree change refreshes everything', () => {
    const r = routeFileChanges([{ path: 'Open.md', kind: 'removed' }, { path: 'x', kind: 'tree' }], 'Open.md');
    expect(r.openNoteRemoved).toBe(true);
    expect(r.openNoteChanges).toEqual([]);
    expect(r.refresh!.all).toBe(true);
  });
});
