// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { TreeNode } from '../ipc/types';

const vault = { path: '/v', epoch: 3 };
const rootLevel: TreeNode[] = [
  { name: 'A', path: 'A', isDir: true },
  { name: '.hidden', path: '.hidden', isDir: true },
  { name: 'top.md', path: 'top.md', isDir: false },
];
vi.mock('../store/appStore', () => ({ useAppStore: { getState: () => ({ vault, tree: rootLevel, mirrorPersonalHome: () => {} }), subscribe: () => () => {} } }));
const listTree = vi.fn();
const listChildren = vi.fn(async (): Promise<TreeNode[]> => [{ name: 'x.md', path: 'A/B/Late/x.md', isDir: false }]);
vi.mock('../ipc/commands', () => ({ listTree, listChildren, isVaultMismatch: () => false, errorText: String }));
const { useTreeStore, flattenTree, rootNodes } = await import('./treeStore');

const dir = (path: string, children: TreeNode[] | null, childrenLoaded = true): TreeNode =>
  ({ name: path.split('/').pop()!, path, isDir: true, children, childrenLoaded });
const file = (path: string): TreeNode => ({ name: path.split('/').pop()!, path, isDir: false, children: null });

describe('expand all folders', () => {
  it('lists the vault once, opens every visible folder at any depth in one change and flattens every row', async () => {
    listTree.mockResolvedValueOnce(dir('', [
      dir('A', [
        dir('A/B', [dir('A/B/C', [file('A/B/C/deep.md')]), file('A/B/b.md'), dir('A/B/Late', null, false)]),
        file('A/a.md'),
        dir('A/.git', [file('A/.git/HEAD')]),
      ]),
      dir('.hidden', [file('.hidden/secret.md')]),
      file('top.md'),
    ]));
    useTreeStore.getState().bind('/v');
    let changes = 0;
    const stop = useTreeStore.subscribe(() => changes++);
    await useTreeStore.getState().expandAll();
    stop();

    expect(listTree).toHaveBeenCalledTimes(1);
    expect(listTree).toHaveBeenCalledWith(3);
    // Only the folder the listing left unread is asked for on its own, after the one change for the rest.
    expect(listChildren.mock.calls).toEqual([['A/B/Late', 3]]);
    expect(changes).toBe(2);
    const s = useTreeStore.getState();
    expect(Object.keys(s.expanded).sort()).toEqual(['A', 'A/B', 'A/B/C', 'A/B/Late']);
    const rows = flattenTree(rootNodes(rootLevel), { ...s, treeSort: 'name', folderSorts: {}, itemOrder: {} });
    expect(rows.map((r) => `${r.depth} ${r.path}`)).toEqual([
      '0 A', '1 A/B', '2 A/B/C', '3 A/B/C/deep.md', '2 A/B/Late', '3 A/B/Late/x.md', '2 A/B/b.md', '1 A/a.md', '0 top.md',
    ]);
  });

  it('changes nothing when the listing fails', async () => {
    listTree.mockRejectedValueOnce(new Error('gone'));
    useTreeStore.setState({ expanded: {}, children: {} });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await useTreeStore.getState().expandAll();
    expect(useTreeStore.getState().expanded).toEqual({});
    expect(warn).toHaveBeenCalledWith('[tree] listing the vault failed', 'Error: gone');
    warn.mockRestore();
  });
});
