import { act, Profiler } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FileTree } from './FileTree';
import { attachDropped, moveItems, newFolderIn, importPicked, renameItem } from './actions';
import { localRegistry, provideTreeRegistry } from '../files';
import { FROZEN_CREATE, FROZEN_DROP } from './names';
import { subscribeNotices, type Notice } from '../sync/notices';
import { useAppStore } from '../store/appStore';
import { useTreeStore } from './treeStore';
import { compactTitles, mountHost, unmountHost, installBridge } from '../testing/harness';
import { seamOf } from '../testSeam';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const node = (path: string, isDir = false, modified = 0) => ({
  id: path, name: path.slice(path.lastIndexOf('/') + 1), path, isDir, childrenLoaded: !isDir, modified, children: isDir ? [] : null,
});
const listing: Record<string, ReturnType<typeof node>[]> = {
  '': [node('Docs', true), node('b.md', false, 1), node('a.md', false, 2)],
  Docs: [node('Docs/inner.md')],
};

let root: Root;
let host: HTMLDivElement;
let calls: { cmd: string; args: Record<string, unknown> }[];
let failRename = false;
const opened: string[] = [];

async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}
const rows = () => [...host.querySelectorAll<HTMLElement>('.tree-row')].map((r) => r.dataset.treePath);
const key = (el: Element, k: string) =>
  act(() => void el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })));

beforeEach(async () => {
  localStorage.clear();
  calls = [];
  failRename = false;
  opened.length = 0;
  installBridge(async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (cmd === 'list_children') return listing[args.path as string] ?? [];
    if (cmd === 'rename_path') {
      if (failRename) throw new Error('target exists');
      return args.to;
    }
    if (cmd === 'list_note_titles_compact') return compactTitles([]);
    if (cmd === 'read_external_file') {
      const p = args.path as string;
      return p.includes('big') ? new ArrayBuffer(26 * 1024 * 1024) : new TextEncoder().encode(p).buffer;
    }
    return null;
  });
  useAppStore.setState({
    vault: { path: '/v', name: 'v', epoch: 1 }, tree: listing[''] as never, titles: {},
    openNoteByPath: async (p: string) => void opened.push(p),
  });
  useTreeStore.getState().bind(null);
  ({ host, root } = mountHost());
  act(() => root.render(<FileTree />));
  await flush();
});
afterEach(() => {
  unmountHost(root, host);
  document.querySelectorAll('.tree-menu').forEach((m) => m.remove());
});

describe('file tree view', () => {
  it('renders again for the sync fields its badges show, not for the rest of a running sync', async () => {
    let renders = 0;
    act(() => root.render(<Profiler id="tree" onRender={() => void renders++}><FileTree /></Profiler>));
    await flush();
    const progress = (done: number, phase = 'registering') => ({ phase, done, total: 500, failed: 0 });
    act(() => useAppStore.setState({ syncEnabled: true, vaultSyncStatus: 'synced', syncProgress: progress(0) } as never));
    await flush();
    const before = renders;
    for (const done of [10, 20, 30]) act(() => useAppStore.setState({ syncProgress: progress(done), lastSyncedAt: done } as never));
    await flush();
    expect(renders).toBe(before);
    act(() => useAppStore.setState({ syncProgress: progress(30, 'done') } as never));
    await flush();
    expect(renders).toBeGreaterThan(before);
    const after = renders;
    act(() => useAppStore.setState({ docIdByPath: { 'a.md': 'd1' } }));
    await flush();
    expect(renders).toBeGreaterThan(after);
  });

  it('navigates rows by keyboard: open a folder, walk into it, open a note, rename with F2', async () => {
    expect(rows()).toEqual(['Docs', 'a.md', 'b.md']);
    const list = host.querySelector('.tree-list')!;
    key(list, 'ArrowDown');
    key(list, 'ArrowRight');
    await flush();
    expect(rows()).toEqual(['Docs', 'Docs/inner.md', 'a.md', 'b.md']);
    key(list, 'ArrowRight');
    key(list, 'Enter');
    expect(opened).toEqual(['Docs/inner.md']);
    key(list, 'ArrowLeft');
    key(list, 'ArrowLeft');
    await flush();
    expect(rows()).toEqual(['Docs', 'a.md', 'b.md']);
    key(list, 'End');
    key(list, 'F2');
    const input = host.querySelector<HTMLInputElement>('.tree-rename')!;
    expect(input.value).toBe('b.md');
    input.value = 'Budget';
    key(input, 'Enter');
    await flush();
    expect(calls.find((c) => c.cmd === 'rename_path')?.args).toMatchObject({ from: 'b.md', to: 'Budget.md' });
  });

  it('the context menu moves through enabled rows with wrap-around and closes on Escape', async () => {
    const row = host.querySelector('.tree-row[data-tree-path="a.md"]')!;
    act(() => void row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 10, clientY: 10 })));
    const menu = document.querySelector<HTMLElement>('.tree-menu')!;
    const active = () => menu.querySelector('.tree-menu-row.active .tree-menu-label')?.textContent;
    expect(active()).toBe('New note');
    key(menu, 'ArrowUp');
    expect(active()).toBe('Delete');
    key(menu, 'ArrowDown');
    expect(active()).toBe('New note');
    key(menu, 'End');
    key(menu, 'ArrowUp');
    key(menu, 'ArrowRight');
    // The colour row opens its swatches: a clear one and the 22 palette entries.
    expect(document.querySelectorAll('.tree-swatch')).toHaveLength(23);
    // Escape in the submenu returns to its row; a second one closes the menu.
    expect(document.activeElement?.classList.contains('tree-swatches')).toBe(true);
    key(document.activeElement!, 'Escape');
    expect(document.querySelectorAll('.tree-swatch')).toHaveLength(0);
    expect(active()).toBe('Color');
    key(document.activeElement!, 'Escape');
    expect(document.querySelector('.tree-menu')).toBeNull();
  });
});

describe('moving', () => {
  it('a failed move leaves the manual order as it was; a successful one puts the item at the drop index', async () => {
    useTreeStore.getState().bind('/v');
    await flush();
    const before = { '': ['b.md', 'a.md'] };
    useTreeStore.getState().setItemOrder(before);
    failRename = true;
    await moveItems([{ path: 'a.md', isDir: false }], { folder: 'Docs', index: 0 });
    expect(useTreeStore.getState().itemOrder).toEqual(before);
    expect(JSON.parse(localStorage.getItem('context.itemOrder:/v')!)).toEqual(before);

    failRename = false;
    await useTreeStore.getState().setExpanded('Docs', true);
    await moveItems([{ path: 'a.md', isDir: false }], { folder: 'Docs', index: 0 });
    expect(useTreeStore.getState().itemOrder).toEqual({ '': ['b.md', 'Docs/a.md'], Docs: ['Docs/a.md', 'Docs/inner.md'] });
  });
});

describe('moving what syncs', () => {
  // Sync's writes of a note that moves wait from before its file moves until the registry knows where
  // it went: one in between would make the file again at its old path.
  it.each([
    ['a drag into a folder', () => moveItems([{ path: 'a.md', isDir: false }], { folder: 'Docs', index: 0 }), 'a.md', 'Docs/a.md'],
    ['a folder rename', () => renameItem('Docs', true, 'Work'), 'Docs', 'Work'],
  ])('%s: held before the disk moves, lifted once the registry was told, or once the move failed', async (_, move, from, to) => {
    const renames = () => calls.filter((c) => c.cmd === 'rename_path').length;
    const order: string[] = [];
    provideTreeRegistry(() => ({
      ...localRegistry,
      holdMoving: async (p) => (order.push(`hold ${p} @${renames()}`), () => order.push(`lift @${renames()}`)),
      renamePath: async (a, b) => void order.push(`told ${a} → ${b} @${renames()}`),
    }));
    try {
      await move();
      failRename = true;
      await move();
    } finally {
      provideTreeRegistry(() => localRegistry);
    }
    expect(order).toEqual([`hold ${from} @0`, `told ${from} → ${to} @1`, 'lift @1', `hold ${from} @1`, 'lift @2']);
  });
});

describe('attaching dropped files', () => {
  it('three files make three links on three lines; a too-large one is left out with a toast', async () => {
    seamOf('notices').reset();
    let notices: Notice[] = [];
    const off = subscribeNotices((l) => (notices = l));
    let inserted = '';
    await attachDropped(['/x/one.txt', '/x/big.zip', '/x/Pic.PNG'], (t) => (inserted = t));
    off();
    expect(inserted.split('\n')).toEqual([
      expect.stringMatching(/^\[one\.txt\]\(\/attachments\/[0-9a-f]{16}\.txt\)$/),
      expect.stringMatching(/^!\[Pic\]\(\/attachments\/[0-9a-f]{16}\.png\)$/),
    ]);
    expect(calls.filter((c) => c.cmd === 'write_binary_file')).toHaveLength(2);
    expect(notices.map((n) => n.text)).toContain('That file is 26 MB — attachments up to 25 MB sync.');
  });
});

describe('a frozen root', () => {
  it('refuses new folders, imports and moves out of folders at the root, with their toasts', async () => {
    seamOf('notices').reset();
    let notices: Notice[] = [];
    const off = subscribeNotices((l) => (notices = l));
    useTreeStore.setState({ rootFrozen: true });
    await newFolderIn('');
    await importPicked('', false);
    await moveItems([{ path: 'Docs/inner.md', isDir: false }], { folder: '', index: 0 });
    await newFolderIn('Docs');
    off();
    useTreeStore.setState({ rootFrozen: false });
    expect(calls.map((c) => c.cmd).filter((c) => c !== 'list_children')).toEqual(['create_folder']);
    expect(calls.find((c) => c.cmd === 'create_folder')?.args).toMatchObject({ parent: 'Docs', name: 'New Folder' });
    expect(notices.map((n) => n.text)).toEqual([FROZEN_CREATE, FROZEN_CREATE, FROZEN_DROP]);
  });
});

describe('locks on rows', () => {
  it('shows the strongest lock with its text, only while sync is on', async () => {
    await flush();
    const lockOf = (p: string) => host.querySelector(`.tree-row[data-tree-path="${p}"] .tree-lock`)?.getAttribute('aria-label') ?? null;
    act(() => useAppStore.setState({ syncEnabled: true, lockMap: new Map([['Docs', 'member'], ['a.md', 'all'], ['b.md', 'vault']]) }));
    expect([lockOf('Docs'), lockOf('a.md'), lockOf('b.md')]).toEqual(['Locked for a member', "Locked for everyone — changes won't sync", "Everyone can only view this vault — changes won't sync"]);
    act(() => useAppStore.setState({ syncEnabled: false }));
    expect(lockOf('a.md')).toBeNull();
  });
});
