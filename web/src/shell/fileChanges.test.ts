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
  it('an unchanged note the tree does not list yet is refreshed', () => {
    const r = routeFileChanges([{ path: 'a.md', kind: 'modified', unchanged: true }, { path: 'new/b.md', kind: 'modified', unchanged: true }], null, (p) => p === 'a.md');
    expect([...r.refresh!.paths.keys()]).toEqual(['new/b.md']);
    expect([...r.refresh!.folders]).toEqual(['new']);
  });
  it('a removal of the open note is flagged, a tree change refreshes everything', () => {
    const r = routeFileChanges([{ path: 'Open.md', kind: 'removed' }, { path: 'x', kind: 'tree' }], 'Open.md');
    expect(r.openNoteRemoved).toBe(true);
    expect(r.openNoteChanges).toEqual([]);
    expect(r.refresh!.all).toBe(true);
  });
});
