import { afterEach, describe, expect, it, vi } from 'vitest';
import { EditorState, Transaction } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { ApiError } from '../server/errors';
import { afterClosing, type VirtualTab } from '../store/reviewActions';
import { copyTitle } from '../files/recovery';
import {
  CREATED_NOT_OPENED, FOLDER_REFUSED, NO_CURRENT_NOTE, NOTE_DID_NOT_OPEN, NOTE_READ_ONLY,
  deleteCopy, noteSettled, restoreCopyAsNewNote, restoreCopyIntoNote, sourceErrorText, type RecoveryDeps,
} from './recoveryOps';
import { compareLayout } from './RecoveryViews';
import { startReviewRecord } from '../shell/VirtualTabs';
import { reconcileReport } from '../sync/reconcileReport';
import { REVIEW_RECORD_PREFIX, type Resolution } from '../sync/review';
import { useAppStore } from '../store/appStore';
import { scopes } from '../sync/scope';

const views: EditorView[] = [];
afterEach(() => views.splice(0).forEach((v) => v.destroy()));

/** A live note view; records the user event of every change. */
function noteView(text: string, readOnly = false) {
  const events: (string | undefined)[] = [];
  const view = new EditorView({
    state: EditorState.create({
      doc: text,
      extensions: [EditorState.readOnly.of(readOnly), EditorView.updateListener.of((u) => u.transactions.forEach((t) => t.docChanged && events.push(t.annotation(Transaction.userEvent))))],
    }),
  });
  views.push(view);
  return { view, events };
}

function deps(o: { notes?: string[]; open?: Record<string, EditorView>; opens?: Record<string, EditorView>; create?: boolean }) {
  const notes = new Set(o.notes ?? []);
  const open = new Map(Object.entries(o.open ?? {}));
  const log: string[] = [];
  const d: RecoveryDeps = {
    epoch: () => 1,
    readNote: async (p) => `note ${p}`,
    noteExists: async (p) => notes.has(p),
    readCopy: async (c) => `copy of ${c.relPath}\n`,
    deleteCopy: async (c) => void log.push(`delete ${c.relPath}`),
    trashContent: async () => '',
    createEmptyNote: async (p) => (log.push(`create ${p}`), o.create ?? true),
    openNote: async (p) => {
      log.push(`open ${p}`);
      const v = o.opens?.[p];
      if (v) open.set(p, v);
    },
    findView: (p) => open.get(p) ?? null,
    waitView: async (p) => open.get(p) ?? null,
    leaveVirtualTab: () => void log.push('leave'),
    closeCopyTabs: (c) => void log.push(`close ${c.relPath}`),
  };
  return { d, log };
}
const copy = { stamp: '2025-03-04T05-06-07-008Z', relPath: 'notes/a (2).md' };

describe('putting a recovery copy back', () => {
  it('replaces the open note in one change tagged input.replace', async () => {
    const { view, events } = noteView('old\n');
    const { d, log } = deps({ notes: ['notes/a.md'], open: { 'notes/a.md': view } });
    await restoreCopyIntoNote(copy, undefined, d);
    expect(view.state.doc.toString()).toBe('copy of notes/a (2).md\n');
    expect(events).toEqual(['input.replace']);
    expect(log).toEqual(['leave']);
  });

  it.each([
    ['no note at the path', { notes: [] }, NO_CURRENT_NOTE],
    ['a note open read-only', { notes: ['notes/a.md'], open: { 'notes/a.md': 'ro' } }, NOTE_READ_ONLY],
    ['a note that never opens', { notes: ['notes/a.md'] }, NOTE_DID_NOT_OPEN],
  ] as const)('fails with %s and leaves the copy', async (_what, setup, message) => {
    const open = 'open' in setup ? { 'notes/a.md': noteView('old\n', true).view } : undefined;
    const { d, log } = deps({ notes: [...setup.notes], open });
    await expect(restoreCopyIntoNote(copy, undefined, d)).rejects.toThrow(message);
    expect(log.some((l) => l.startsWith('delete'))).toBe(false);
  });

  it('opens a closed note and waits for its view before writing', async () => {
    const { view } = noteView('old\n');
    const { d, log } = deps({ notes: ['notes/a.md'], opens: { 'notes/a.md': view } });
    await restoreCopyIntoNote(copy, undefined, d);
    expect(log).toEqual(['open notes/a.md']);
    expect(view.state.doc.toString()).toBe('copy of notes/a (2).md\n');
  });

  it('restores as a new note past the names already taken', async () => {
    const { view } = noteView('');
    const { d, log } = deps({ notes: ['notes/a.md', 'notes/a (recovered).md', 'notes/a (recovered 2).md'], opens: { 'notes/a (recovered 3).md': view } });
    expect(await restoreCopyAsNewNote(copy, d)).toBe('notes/a (recovered 3).md');
    expect(log).toEqual(['create notes/a (recovered 3).md', 'open notes/a (recovered 3).md', 'leave']);
    expect(view.state.doc.toString()).toBe('copy of notes/a (2).md\n');
  });

  it.each([
    ['the folder refuses', { create: false }, FOLDER_REFUSED],
    ['the new note does not open', {}, CREATED_NOT_OPENED],
  ])('a new note fails when %s', async (_w, o, message) => {
    const { d, log } = deps(o);
    await expect(restoreCopyAsNewNote(copy, d)).rejects.toThrow(message);
    expect(log.some((l) => l.startsWith('delete'))).toBe(false);
  });

  it('a note still connecting is written only once it holds the server text', async () => {
    useAppStore.setState({ syncEnabled: true, syncStatus: 'connecting' });
    let settled = false;
    const wait = noteSettled(60_000).then(() => void (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    useAppStore.setState({ syncStatus: 'synced' });
    await wait;
    useAppStore.setState({ syncEnabled: false, syncStatus: 'local only' });
  });

  it('deleting a copy closes its tabs', async () => {
    const { d, log } = deps({});
    await deleteCopy(copy, d);
    expect(log).toEqual(['delete notes/a (2).md', 'close notes/a (2).md']);
  });
});

describe('texts of the recovery views', () => {
  it.each([
    [new ApiError(404, 'x'), 'This note is no longer in Trash.'],
    [new ApiError(410, 'x'), 'This note was purged from Trash.'],
    [new ApiError(403, 'x'), "You don't have access to this note."],
    [new ApiError(500, 'HTTP 500', { message: 'Disk full' }), 'Disk full'],
    [new ApiError(502, 'HTTP 502'), 'The server refused (502).'],
    [new Error('read failed'), 'read failed'],
  ])('error %#', (err, text) => expect(sourceErrorText(err)).toBe(text));

  it('titles a copy from its stamp, else from the case time; the " (n)" goes', () => {
    const when = (t: number) => new Date(t).toLocaleString('en-GB', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
    expect(copyTitle(copy, 5, 9, 'en-GB')).toBe(`a (copy from ${when(Date.UTC(2025, 2, 4, 5, 6, 7, 8))})`);
    expect(copyTitle({ stamp: 'manual', relPath: 'b.md' }, 86_400_000, 9, 'en-GB')).toBe(`b (copy from ${when(86_400_000)})`);
    expect(copyTitle({ stamp: 'manual', relPath: 'b.md' }, null, 9, 'en-GB')).toBe(`b (copy from ${when(9)})`);
  });

  it.each([[719, 'unified'], [720, 'split'], [1200, 'split']])('a %i px comparison is %s', (w, layout) => expect(compareLayout(w)).toBe(layout));

  const tabs: VirtualTab[] = ['a', 'b', 'c'].map((id) => ({ kind: 'text', id, title: id, subtitle: '', path: id, source: { type: 'note', path: id } }));
  it.each([
    ['b', 'b', 'c'],
    ['c', 'c', 'b'],
    ['a', 'c', 'c'],
  ])('closing %s while %s is active leaves %s active', (id, active, next) => expect(afterClosing(tabs, id, active)).toBe(next));
});

describe('the review record across restarts', () => {
  it('puts back only the unresolved notices whose copy still exists, then rewrites on every change', async () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) } as Storage;
    const detail = (stamp: string, p: string) => `.context/trash/${stamp}/${p}`;
    store.set(REVIEW_RECORD_PREFIX + '', JSON.stringify({
      items: [
        { kind: 'keptLocally', path: 'a.md', at: 10, detail: detail('s1', 'a.md') },
        { kind: 'deletedByTeammate', path: 'gone.md', at: 20, docId: 'g', detail: detail('s2', 'gone.md') },
      ],
      resolved: [],
    }));
    let resolved = new Map<string, Resolution>();
    const listeners = new Set<() => void>();
    reconcileReport.clear();
    const stop = startReviewRecord('', {
      storage,
      listCopies: async () => [{ stamp: 's1', relPath: 'a.md' }],
      setResolved: (m) => void (resolved = m),
      resolved: () => resolved,
      onResolved: (l) => (listeners.add(l), () => listeners.delete(l)),
    });
    await vi.waitFor(() => expect(listeners.size).toBe(1));
    expect(reconcileReport.items().map((i) => [i.path, i.at, i.seeded])).toEqual([['a.md', 10, true]]);

    resolved = new Map([['keptLocally\u0000a.md', 'kept']]);
    listeners.forEach((l) => l());
    expect(JSON.parse(store.get(REVIEW_RECORD_PREFIX)!).resolved).toEqual([['keptLocally\u0000a.md', 'kept']]);

    // Another vault opening first empties the log: this vault's record stays.
    const kept = store.get(REVIEW_RECORD_PREFIX);
    scopes.begin('', '/elsewhere', 2);
    resolved = new Map();
    listeners.forEach((l) => l());
    expect(store.get(REVIEW_RECORD_PREFIX)).toBe(kept);
    scopes.end();
    stop();
    reconcileReport.clear();
  });
});
