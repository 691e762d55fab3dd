import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { PanelButton, RightPanel } from './RightPanel';
import { useAppStore } from '../store/appStore';
import { registerOpenEditorView } from '../editor/openViews';
import { mountHost, unmountHost, installBridge } from '../testing/harness';
import { sha256Hex } from '../ui/versions';

let root: Root;
let host: HTMLDivElement;
let view: EditorView;
let unregister: () => void;
const preview = vi.fn(async () => {});
const revert = vi.fn(async () => {});

beforeEach(async () => {
  installBridge(async () => []);
  view = new EditorView({ state: EditorState.create({ doc: 'now' }) });
  unregister = registerOpenEditorView('n.md', view);
  const version = async (id: string, text: string) => ({ id, createdAt: new Date().toISOString(), authorId: 'u', authorName: 'Ann', cause: 'auto', size: 3, sha256: await sha256Hex(text) });
  useAppStore.setState({
    vault: { path: '/v', name: 'v', epoch: 1 }, openNotePath: 'n.md', syncEnabled: true,
    titles: { 'n.md': { path: 'n.md', id: 'd1', title: 'N' } as never },
    rightPanel: { tab: 'versions' }, versionPanelDocId: 'd1',
    noteVersions: [await version('v2', 'two'), await version('v1', 'one')],
    openVersionPanel: async () => {}, previewVersion: preview, revertToVersion: revert,
  });
  ({ host, root } = mountHost());
  act(() => root.render(<RightPanel />));
});
afterEach(() => {
  unmountHost(root, host);
  unregister();
  view.destroy();
  preview.mockClear();
  revert.mockClear();
});

const rows = () => [...host.querySelectorAll<HTMLElement>('.version-row')];
const key = (k: string) => act(() => void host.querySelector('.version-list')!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));

describe('version history panel', () => {
  it('moves the "Current" badge to the version the editor text equals', async () => {
    expect(host.querySelector('.version-current')).toBeNull();
    act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: 'one' } }));
    // the hash follows the text after its delay: a loaded machine can take longer than the default second
    await vi.waitFor(() => expect(host.querySelector('.version-current')?.closest('.version-row')?.getAttribute('data-version')).toBe('v1'), { timeout: 5_000 });
    expect(rows()[2].querySelector('button')!.disabled).toBe(true);
  });

  it('previews on arrows, does nothing on Enter at "Current", and reverts the active version on Enter', async () => {
    key('Enter');
    expect(revert).not.toHaveBeenCalled();
    key('ArrowDown');
    expect(preview).toHaveBeenLastCalledWith('v2');
    key('ArrowUp');
    key('ArrowUp');
    expect(preview).toHaveBeenLastCalledWith('v1');
    key('Enter');
    await vi.waitFor(() => expect(revert).toHaveBeenCalledWith('v1'));
  });

  it('closes on Escape', () => {
    key('Escape');
    expect(useAppStore.getState().rightPanel).toBeNull();
  });
});

describe('the header panel button', () => {
  it.each([
    [0, 0, null, 'Panel', 'Panel', 'false', null],
    [2, 3, null, 'Panel, 3 changes to review', 'Panel (3 to review)', 'false', '2'],
    [0, 1, { tab: 'activity' }, 'Panel, 1 changes to review', 'Panel (1 to review)', 'true', null],
    [120, 0, { tab: 'versions' }, 'Panel', 'Panel', 'true', '99+'],
  ] as const)('unread %d, to review %d, panel %j', (unread, toReview, panel, label, title, pressed, badge) => {
    act(() => useAppStore.setState({ rightPanel: panel }));
    act(() => root.render(<PanelButton unread={unread} toReview={toReview} />));
    const b = host.querySelector<HTMLButtonElement>('.panel-btn')!;
    const count = b.querySelector<HTMLElement>('.panel-badge');
    expect([b.getAttribute('aria-label'), b.title, b.getAttribute('aria-pressed'), count?.textContent ?? null]).toEqual([label, title, pressed, badge]);
    if (count) expect(count.title).toBe(`${unread} new in Activity`);
  });
});
