import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend } from '../bridge/fakeBackend';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom measures nothing.
Range.prototype.getClientRects = (() => Object.assign([], { item: () => null })) as never;
Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON() {} });

// The note, document-state and UI-state commands, answered from memory.
const be = new FakeBackend();
const uiStates = new Map<string, string>();
const trashCopies = new Map<string, string>();
vi.mock('../ipc/commands', async (orig) => {
  const io = () => be.io();
  return {
    ...(await orig<typeof import('../ipc/commands')>()),
    readNote: (p: string) => io().readFile(p),
    writeNote: (p: string, text: string, _e: unknown, docId: string, sha: string | null) => io().writeFileAtomic(p, text, docId, sha),
    loadYjsState: (id: string) => io().persistence.loadState(id),
    appendYjsUpdate: (id: string, u: Uint8Array) => io().persistence.appendUpdate(id, u),
    saveYjsSnapshot: (id: string, s: Uint8Array, sv: Uint8Array, upTo: number) => io().persistence.saveSnapshot(id, s, sv, upTo),
    getDiskBase: (id: string) => io().persistence.loadDiskBase!(id),
    setDiskBase: (id: string, h: string) => io().persistence.saveDiskBase!(id, h),
    getNoteUiState: async (id: string) => uiStates.get(id) ?? null,
    setNoteUiState: async (id: string, json: string) => void uiStates.set(id, json),
    listTags: async () => [],
    writeTrashCopy: async (p: string, stamp: string, text: string) => (trashCopies.set(`${stamp}/${p}`, text), `.context/trash/${stamp}/${p}`),
    resolveWikilink: async () => null,
  };
});

const { default: Editor } = await import('./Editor');
const { findOpenEditorView } = await import('./openViews');
(await import('../app/bridges')).wireNoteBridges();
const { useAppStore } = await import('../store/appStore');
const { insertTarget } = await import('./insertTarget');

let root: Root;
let host: HTMLDivElement;

async function mount() {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root.render(<Editor path="n.md" />));
  await vi.waitFor(() => expect(host.querySelector('.note-editor[data-ready="true"]')).not.toBeNull(), { timeout: 5_000 });
  return findOpenEditorView('n.md')!;
}
async function unmount() {
  act(() => root.unmount());
  host.remove();
  await vi.waitFor(() => expect(useAppStore.getState()).toBeTruthy());
}
const setStatus = async (syncStatus: string) => {
  act(() => useAppStore.setState({ syncStatus }));
  await act(async () => {});
};

beforeEach(() => {
  be.files.clear();
  be.log.clear();
  be.snapshots.clear();
  be.diskBases.clear();
  uiStates.clear();
  be.files.set('n.md', '# Title\n\nbody\n');
  useAppStore.setState({
    vault: { path: '/v', name: 'v', epoch: 1 } as never,
    titles: { 'n.md': { id: 'd1', path: 'n.md', title: 'Title' } },
    syncStatus: 'local only',
    openingPath: null,
  });
});
afterEach(async () => {
  if (host?.isConnected) await unmount();
});

describe('note editor', () => {
  it('opens ready with the file, typing reaches it, the insert target lives while the note is open', async () => {
    const view = await mount();
    expect(host.querySelector('.note-editor-skeleton')).toBeNull();
    act(() => useAppStore.setState({ openingPath: 'other.md' }));
    expect(host.querySelector('.note-editor-skeleton')).not.toBeNull();
    act(() => useAppStore.setState({ openingPath: null }));
    expect(view.state.doc.toString()).toBe('# Title\n\nbody\n');
    const end = view.state.doc.length;
    view.dispatch({ changes: { from: end, insert: 'typed' }, selection: { anchor: end + 5 }, userEvent: 'input.type' });
    await vi.waitFor(() => expect(be.files.get('n.md')).toBe('# Title\n\nbody\ntyped'), { timeout: 5_000 });
    expect(insertTarget()?.insert('dropped')).toBe(true);
    await vi.waitFor(() => expect(be.files.get('n.md')).toBe('# Title\n\nbody\ntyped\ndropped'), { timeout: 5_000 });
    await unmount();
    expect(insertTarget()).toBe(null);
  });

  it('an empty note opens ready, editable and focused, and typing reaches it', async () => {
    be.files.set('n.md', '');
    const view = await mount();
    expect([view.state.readOnly, view.hasFocus]).toEqual([false, true]);
    view.dispatch(view.state.replaceSelection('first words'), { userEvent: 'input.type' });
    await vi.waitFor(() => expect(be.files.get('n.md')).toBe('first words'), { timeout: 5_000 });
  });

  it('Ctrl+Shift+Z (also read as a lower-case z) and Ctrl+Y redo what Ctrl+Z undid', async () => {
    const view = await mount();
    const press = (init: KeyboardEventInit) =>
      view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', { keyCode: 90, ctrlKey: true, bubbles: true, cancelable: true, ...init }));
    view.dispatch({ changes: { from: 0, insert: 'new ' }, userEvent: 'input.type' });
    for (const redo of [{ key: 'Z', shiftKey: true }, { key: 'z', shiftKey: true }, { key: 'y', keyCode: 89 }]) {
      press({ key: 'z' });
      expect(view.state.doc.toString()).toBe('# Title\n\nbody\n');
      press(redo);
      expect(view.state.doc.toString()).toBe('new # Title\n\nbody\n');
    }
  });

  it('the cursor comes back when the note is opened again', async () => {
    const view = await mount();
    act(() => view.dispatch({ selection: { anchor: 11 } }));
    await unmount();
    expect(JSON.parse(uiStates.get('d1')!).cursor).toEqual({ anchor: 11, head: 11 });
    const again = await mount();
    expect(again.state.selection.main.head).toBe(11);
  });

  it('losing access before the first sync undoes the local edits and locks the note', async () => {
    const view = await mount();
    view.dispatch({ changes: { from: 0, insert: 'unsent ' }, userEvent: 'input.type' });
    await setStatus('no-access');
    await vi.waitFor(() => expect(view.state.doc.toString()).toBe('# Title\n\nbody\n'));
    expect([...trashCopies.values()]).toEqual(['unsent # Title\n\nbody\n']);
    expect(view.state.readOnly).toBe(true);
    expect(host.querySelector('.editor-lockbanner')?.textContent).toBe('Access removedThis local copy is not syncing. Editing is disabled.');
    expect(insertTarget()?.editable()).toBe(false);
    await setStatus('synced');
    expect(view.state.readOnly).toBe(false);
    expect(host.querySelector('.editor-lockbanner')).toBeNull();
  });

  it('losing access after a sync keeps the edits, view-only', async () => {
    const view = await mount();
    await setStatus('synced');
    view.dispatch({ changes: { from: 0, insert: 'kept ' }, userEvent: 'input.type' });
    await setStatus('read-only');
    expect(view.state.doc.toString()).toBe('kept # Title\n\nbody\n');
    expect(view.state.readOnly).toBe(true);
    expect(host.querySelector('.editor-lockbanner strong')?.textContent).toBe('View-only access');
  });
});

describe('presence in the open note', () => {
  it('shows the faces of the live session and toasts a ping for the user', async () => {
    const { setNoteAwareness } = await import('../sync/noteAwareness');
    const { subscribeNotices } = await import('../sync/notices');
    const seen: string[] = [];
    const stop = subscribeNotices((list) => list.forEach((n) => seen.includes(n.text) || seen.push(n.text)));
    const listeners = new Set<() => void>();
    const states = new Map<number, Record<string, unknown>>(
      ['me', 'b', 'c', 'd', 'e'].map((id, i) => [i + 1, { user: { id, name: id.toUpperCase(), color: '#abc' } }]),
    );
    const aw = {
      clientID: 1, getStates: () => states, setLocalStateField: vi.fn(),
      on: (_e: string, cb: () => void) => void listeners.add(cb), off: (_e: string, cb: () => void) => void listeners.delete(cb),
    };
    useAppStore.setState({ session: { user: { id: 'me', name: 'Me' } } as never, mentionSound: false });
    setNoteAwareness('n.md', aw);
    await mount();
    await vi.waitFor(() => expect(host.querySelectorAll('.presence-avatar')).toHaveLength(3));
    expect(host.querySelector('.presence-more')?.textContent).toBe('+2');
    states.set(2, { ...states.get(2), ping: { to: 'me', name: 'Bea', at: Date.now() } });
    act(() => listeners.forEach((l) => l()));
    act(() => listeners.forEach((l) => l()));
    expect(seen.filter((t) => t === '🔔 Bea pinged you')).toHaveLength(1);
    setNoteAwareness('n.md', null);
    stop();
  });
});

describe('version preview', () => {
  it('shows the previewed text read-only over the note, and goes when cleared', async () => {
    await mount();
    act(() => useAppStore.setState({ versionPreview: { versionId: 'v1', content: 'old text' }, noteVersions: [{ id: 'v1', createdAt: new Date().toISOString(), authorId: null, authorName: null, cause: 'auto', size: 8, sha256: null }] }));
    await vi.waitFor(() => expect(host.querySelector('.version-preview .cm-content')?.textContent).toBe('old text'));
    expect(host.querySelector('.version-preview-pill')?.textContent).toBe('Viewing version from just now — read-only');
    expect(host.querySelector('.version-preview .cm-content')?.getAttribute('contenteditable')).toBe('false');
    act(() => useAppStore.setState({ versionPreview: null }));
    expect(host.querySelector('.version-preview')).toBeNull();
  });
});
