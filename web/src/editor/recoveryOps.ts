// Reading the texts the recovery tabs show, and putting a recovery copy back:
// into its note, as a new note beside it, or away.
import type { EditorView } from '@codemirror/view';
import * as cmd from '../ipc';
import { ApiError, apiClient } from '../server';
import { useAppStore } from '../store';
import type { CopyRef, TextSource } from '../store';
import { findOpenEditorView, waitForOpenEditorView } from './openViews';
import { copyBasePath, freeSiblingName, splitPath } from '../files';

export const OPEN_WAIT_MS = 8_000;
export const NOTE_DID_NOT_OPEN = 'The note did not open in time. Open it and try again.';
export const NOTE_READ_ONLY = 'This note is read-only.';
export const NO_CURRENT_NOTE = 'There is no current note at that path. Restore it as a new note instead.';
export const FOLDER_REFUSED = 'This folder does not accept new notes right now.';
export const CREATED_NOT_OPENED = 'The recovered note was created but did not open. Its copy is still in trash.';

export function sourceErrorText(err: unknown): string {
  if (err instanceof ApiError && err.status > 0) {
    if (err.status === 404) return 'This note is no longer in Trash.';
    if (err.status === 410) return 'This note was purged from Trash.';
    if (err.status === 403) return "You don't have access to this note.";
    const body = err.body as { message?: unknown; error?: unknown } | undefined;
    const msg = typeof body?.message === 'string' && body.message ? body.message : typeof body?.error === 'string' && body.error ? body.error : '';
    return msg || `The server refused (${err.status}).`;
  }
  return err instanceof Error ? err.message : cmd.errorText(err);
}

/** What the operations need from the page; tests hand in their own. */
export interface RecoveryDeps {
  epoch(): number | null;
  readNote(path: string): Promise<string>;
  noteExists(path: string): Promise<boolean>;
  readCopy(copy: CopyRef): Promise<string>;
  deleteCopy(copy: CopyRef): Promise<void>;
  trashContent(docId: string): Promise<string>;
  createEmptyNote(path: string): Promise<boolean>;
  openNote(path: string): Promise<void>;
  findView(path: string): EditorView | null;
  waitView(path: string, ms: number): Promise<EditorView | null>;
  leaveVirtualTab(): void;
  closeCopyTabs(copy: CopyRef): void;
}

const ep = () => useAppStore.getState().vault?.epoch ?? null;
export const pageDeps: RecoveryDeps = {
  epoch: ep,
  readNote: (p) => cmd.readNote(p, ep()),
  noteExists: (p) => cmd.noteExists(p, ep()),
  readCopy: (c) => cmd.readTrashCopy(c.stamp, c.relPath, ep()),
  deleteCopy: async (c) => void (await cmd.deleteTrashCopy(c.stamp, c.relPath, ep())),
  async trashContent(docId) {
    const d = (await apiClient().trashContent(docId)) as { content?: unknown } | null;
    return typeof d?.content === 'string' ? d.content : '';
  },
  async createEmptyNote(path) {
    const st = useAppStore.getState();
    if (!path.includes('/') && st.rootFrozen) return false;
    const made = await cmd.writeNoteIfMissing(path, '', ep());
    if (!made) return false;
    await st.refreshTree();
    await st.refreshTitles();
    return true;
  },
  async openNote(p) {
    // The editor binds a note by its index id: a note that just came back may not have one yet.
    if (!useAppStore.getState().titles[p]?.id) {
      await useAppStore.getState().refreshTree();
      await useAppStore.getState().refreshTitles();
    }
    await useAppStore.getState().openNoteByPath(p);
  },
  findView: findOpenEditorView,
  async waitView(path, ms) {
    const end = Date.now() + ms;
    const view = await waitForOpenEditorView(path, ms);
    // A note that just opened may not hold the server's text yet: replacing it
    // then would leave both texts once the server's arrives.
    if (view) await noteSettled(end - Date.now());
    return view;
  },
  leaveVirtualTab: () => useAppStore.getState().leaveVirtualTab(),
  closeCopyTabs: (c) => useAppStore.getState().closeCopyTabs(c),
};

export function noteSettled(ms: number): Promise<void> {
  const pending = () => {
    const s = useAppStore.getState();
    return s.syncEnabled && s.syncStatus === 'connecting';
  };
  if (!pending() || ms <= 0) return Promise.resolve();
  return new Promise((done) => {
    const finish = () => {
      clearTimeout(timer);
      off();
      done();
    };
    const timer = setTimeout(finish, ms);
    const off = useAppStore.subscribe(() => !pending() && finish());
  });
}

export async function loadSourceText(source: TextSource, d: RecoveryDeps = pageDeps): Promise<string> {
  if (source.type === 'copy') return d.readCopy(source);
  if (source.type === 'trash') return d.trashContent(source.docId);
  const view = d.findView(source.path);
  return view ? view.state.doc.toString() : d.readNote(source.path);
}

async function liveView(path: string, d: RecoveryDeps): Promise<EditorView> {
  const hit = d.findView(path);
  if (hit) {
    d.leaveVirtualTab();
    return hit;
  }
  await d.openNote(path);
  const view = await d.waitView(path, OPEN_WAIT_MS);
  if (!view) throw new Error(NOTE_DID_NOT_OPEN);
  return view;
}

/** Replaces the note's whole text in one change, so it syncs like an edit. */
export function writeIntoView(view: EditorView, text: string) {
  if (view.state.readOnly) throw new Error(NOTE_READ_ONLY);
  const now = view.state.doc.toString();
  if (now === text) return;
  view.dispatch({ changes: { from: 0, to: now.length, insert: text }, userEvent: 'input.replace' });
}

export async function restoreCopyIntoNote(copy: CopyRef, notePath = copyBasePath(copy.relPath), d: RecoveryDeps = pageDeps) {
  if (!(await d.noteExists(notePath))) throw new Error(NO_CURRENT_NOTE);
  const text = await d.readCopy(copy);
  writeIntoView(await liveView(notePath, d), text);
}

export async function restoreCopyAsNewNote(copy: CopyRef, d: RecoveryDeps = pageDeps): Promise<string> {
  const path = await freeSiblingName(copyBasePath(copy.relPath), d.noteExists);
  const text = await d.readCopy(copy);
  let made = false;
  try {
    made = await d.createEmptyNote(path);
  } catch {
    made = false;
  }
  if (!made) throw new Error(FOLDER_REFUSED);
  await d.openNote(path);
  const view = await d.waitView(path, OPEN_WAIT_MS);
  if (!view) throw new Error(CREATED_NOT_OPENED);
  d.leaveVirtualTab();
  writeIntoView(view, text);
  return path;
}

export async function deleteCopy(copy: CopyRef, d: RecoveryDeps = pageDeps) {
  await d.deleteCopy(copy);
  d.closeCopyTabs(copy);
}

export const noteNameOf = (path: string) => splitPath(path).stem;
