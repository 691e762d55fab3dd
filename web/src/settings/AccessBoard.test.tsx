import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountHost, unmountHost, installBridge } from '../testing/harness';

const api = {
  setBulkAccess: vi.fn(async (..._a: unknown[]): Promise<unknown> => ({})),
  resolveAccessSummary: vi.fn(async (..._a: unknown[]): Promise<unknown> => null),
  resolveAccessSummaries: vi.fn(async (..._a: unknown[]): Promise<unknown[]> => []),
};
vi.mock('../server', async (orig) => ({ ...(await orig<typeof import('../server')>()), sessionManager: () => ({ api }) }));
const { AccessBoard } = await import('./AccessBoard');
const { boardRows, placeItems } = await import('./accessBoard');
const { useAppStore } = await import('../store/appStore');
const notices = await import('../sync/notices');

const entry = (kind: string, id: string, path: string) => ({ key: `${kind}:${id}`, kind, id, path, name: path.split('/').pop()!, depth: path.split('/').length - 1 });
const items = [entry('folder', 'f1', 'Plans'), entry('note', 'n1', 'Plans/a.md'), entry('note', 'n2', 'Plans/b.md'), entry('note', 'n3', 'top.md')];

let root: Root;
let host: HTMLDivElement;
let toasts: { text: string; tone: string }[];
const render = (o: { modes?: [string, string][] } = {}) =>
  act(() => root.render(<AccessBoard items={items} modes={new Map((o.modes ?? items.map((i) => [i.key, 'open'])) as never)} base="private" person={{ userId: 'u2', name: 'Bo' }} self={false} editable />));
const column = (label: string) => host.querySelector<HTMLElement>(`section[aria-label="${label}"]`)!;
const namesIn = (label: string) => [...column(label).querySelectorAll('li:not(.grey) .access-name')].map((e) => e.textContent!);
const button = (label: string) => host.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!;
const byText = (t: string) => [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === t)!;
const flush = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });

beforeEach(() => {
  installBridge(async () => null);
  ({ host, root } = mountHost());
  toasts = [];
  vi.spyOn(notices, 'showNotice').mockImplementation((text, tone = 'success') => (toasts.push({ text, tone }), 0));
  api.setBulkAccess.mockReset().mockResolvedValue({});
  api.resolveAccessSummary.mockReset().mockResolvedValue(null);
  useAppStore.setState({ session: { user: { id: 'me' }, activeOrganizationId: 'o1' } as never, locks: [] });
  // three columns side by side, 100 px each
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const i = ['open', 'readonly', 'private'].indexOf(this.dataset.mode ?? '');
    return { left: i * 100, right: i * 100 + 100, top: 0, bottom: 400, width: 100, height: 400, x: i * 100, y: 0 } as DOMRect;
  });
});
afterEach(() => {
  unmountHost(root, host);
  vi.restoreAllMocks();
});

const pointer = (type: string, target: EventTarget, x: number, y = 10) =>
  act(() => void target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, clientX: x, clientY: y })));

describe('access board', () => {
  it('drags a folder to No access with its notes, and a note moved back leaves the folder placed by its children', async () => {
    render();
    api.resolveAccessSummary.mockResolvedValue({ mode: 'private' });
    const row = column('Can edit').querySelector('li[data-key="folder:f1"]')!;
    pointer('pointerdown', row, 10);
    pointer('pointermove', window, 12);
    expect(host.querySelector('.access-ghost')).toBeNull();
    pointer('pointermove', window, 250);
    expect(column('No access').classList.contains('drop-target')).toBe(true);
    pointer('pointerup', window, 250);
    // the click that ends a drag goes nowhere
    const click = vi.fn();
    host.addEventListener('click', click);
    act(() => void host.dispatchEvent(new MouseEvent('click', { bubbles: true })));
    expect(click).not.toHaveBeenCalled();
    expect(document.querySelector('[role="alertdialog"]')!.getAttribute('aria-label')).toBe('Remove access to “Plans”?');
    await act(async () => byText('Remove access').click());
    await flush();
    expect(api.setBulkAccess).toHaveBeenCalledWith('o1', { resources: [{ resourceType: 'folder', resourceId: 'f1' }], audience: { type: 'users', userIds: ['u2'] }, mode: 'private' }, { timeoutMs: 30_000 });
    expect(namesIn('No access')).toEqual(['Plans']);
    expect(toasts.at(-1)).toEqual({ text: 'Bo can no longer open Plans.', tone: 'info' });

    await act(async () => button('Expand Plans').click());
    api.resolveAccessSummary.mockResolvedValue({ mode: 'readonly' });
    await act(async () => button('Move a.md left').click());
    await flush();
    // one note of two in each column: the tie goes to the earlier column
    expect(namesIn('Can view')).toEqual(['Plans', 'a.md']);
    expect(toasts.at(-1)!.text).toBe('Bo can now view a.md.');
  });

  it('Escape cancels a drag', async () => {
    render();
    pointer('pointerdown', column('Can edit').querySelector('li[data-key="note:n3"]')!, 10);
    pointer('pointermove', window, 150);
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    pointer('pointerup', window, 150);
    act(() => void host.dispatchEvent(new MouseEvent('click', { bubbles: true })));
    expect(api.setBulkAccess).not.toHaveBeenCalled();
    expect(namesIn('Can edit')).toContain('top.md');
  });

  it.each([
    ['network failure', Object.assign(new Error('fetch failed'), { status: 0 }), "Couldn't update access, check your connection"],
    ['4xx answer', Object.assign(new Error('Owners keep access'), { status: 409 }), 'Owners keep access'],
  ])('a failed write (%s) puts the previous column back', async (_n, err, text) => {
    render();
    api.setBulkAccess.mockRejectedValue(err);
    await act(async () => button('Move top.md right').click());
    await flush();
    expect(namesIn('Can edit')).toContain('top.md');
    expect(toasts.at(-1)).toEqual({ text, tone: 'error' });
  });

  it.each([
    [{ mode: 'open' }, 'Couldn\'t apply — top.md is still Can edit', 'error'],
    [{ mode: 'mixed' }, 'Couldn\'t apply everywhere — part of top.md kept its level', 'error'],
    [null, "Saved, but couldn't check top.md yet.", 'info'],
  ])('the check after a write answering %j', async (answer, text, tone) => {
    render();
    api.resolveAccessSummary.mockResolvedValue(answer);
    await act(async () => button('Move top.md right').click());
    await flush();
    expect(toasts.at(-1)).toEqual({ text, tone });
  });

  it('moving a note under a read-only rule for everyone to Can edit removes the rule first', async () => {
    const removeLock = vi.fn(async () => {});
    useAppStore.setState({ locks: [{ id: 's1', resourceType: 'folder', resourceId: 'f1', principalType: 'organization', principalId: 'o1', permission: 'locked' }], removeLock } as never);
    render({ modes: [['folder:f1', 'readonly'], ['note:n1', 'readonly'], ['note:n2', 'readonly'], ['note:n3', 'open']] });
    await act(async () => button('Expand Plans').click());
    expect(column('Can view').textContent).toContain('Team-locked');
    await act(async () => button('Move a.md left').click());
    const dialog = document.querySelector('[role="alertdialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Remove read-only rules for everyone?');
    expect(dialog.textContent).toContain('a.md is affected by a read-only rule for everyone. Removing it lets');
    expect(api.setBulkAccess).not.toHaveBeenCalled();
    await act(async () => byText('Unlock and allow editing').click());
    await flush();
    expect(removeLock).toHaveBeenCalledWith('s1');
    expect(api.setBulkAccess.mock.calls[0][1]).toMatchObject({ resources: [{ resourceType: 'note', resourceId: 'n1' }], mode: 'open' });
  });
});

describe('reading back after a write', () => {
  it.each([
    ['a folder reads what is inside', 'Plans', 'right', ['n1', 'n2']],
    ['a note reads the folders above', 'a.md', 'right', ['f1']],
    ['a top-level note reads nothing more', 'top.md', 'right', []],
  ])('%s', async (_, name, dir, ids) => {
    const asked: string[] = [];
    api.resolveAccessSummaries.mockReset().mockImplementation(async (_o, groups) => (groups as { resourceId: string }[][]).map((g) => (asked.push(g[0].resourceId), { mode: 'readonly' })));
    api.resolveAccessSummary.mockResolvedValue({ mode: 'readonly' });
    render();
    if (name !== 'Plans' && name !== 'top.md') await act(async () => button('Expand Plans').click());
    await act(async () => button(`Move ${name} ${dir}`).click());
    await flush();
    await vi.waitFor(() => expect(asked.sort()).toEqual(ids));
  });
});

describe('reading modes', () => {
  it('counts the items it could not read, and reads them again when back online', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      api.resolveAccessSummaries.mockReset().mockRejectedValue(Object.assign(new Error('down'), { status: 503 }));
      render({ modes: [['folder:f1', 'open'], ['note:n1', 'open'], ['note:n2', 'open']] });
      await act(async () => void (await vi.advanceTimersByTimeAsync(40)));
      expect(host.textContent).toContain("Couldn't load access for 1 item.");
      api.resolveAccessSummaries.mockResolvedValue(['readonly']);
      act(() => void window.dispatchEvent(new Event('online')));
      await act(async () => void (await vi.advanceTimersByTimeAsync(40)));
      expect(host.textContent).not.toContain("Couldn't load access");
      expect(namesIn('Can view')).toEqual(['top.md']);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('board rows', () => {
  const modes = new Map(items.map((i) => [i.key, 'open' as const]));
  const placed = placeItems(items, modes, 'private');
  it.each([
    ['collapsed folder hides what is inside', new Set(['folder:f1']), new Map(), ['Plans', 'top.md'], 2],
    ['expanded, in path order', new Set<string>(), new Map(), ['Plans', 'Plans/a.md', 'Plans/b.md', 'top.md'], 2],
    ['the most recently moved sibling first', new Set<string>(), new Map([['note:n2', 2], ['note:n3', 1]]), ['top.md', 'Plans', 'Plans/b.md', 'Plans/a.md'], 2],
  ])('%s', (_n, collapsed, recent, paths, inside) => {
    const { rows, count } = boardRows(items, placed, 'open', collapsed, recent);
    expect(rows.map((r) => r.item.path)).toEqual(paths);
    expect(count).toBe(4);
    expect(rows.find((r) => r.item.path === 'Plans')!.inside).toBe(inside);
  });
  it('a grey path folder shows the path and folds like any other', () => {
    const m = new Map([...modes, ['folder:f1', 'private' as const], ['note:n2', 'private' as const]]);
    const at = placeItems(items, m, 'private');
    const open = boardRows(items, at, 'open', new Set(), new Map());
    expect(open.rows.map((r) => [r.item.path, r.grey])).toEqual([['Plans', true], ['Plans/a.md', false], ['top.md', false]]);
    const folded = boardRows(items, at, 'open', new Set(['folder:f1']), new Map());
    expect(folded.rows.map((r) => [r.item.path, r.collapsed, r.inside])).toEqual([['Plans', true, 1], ['top.md', false, 0]]);
  });
});
