// The note editor: CodeMirror bound to the open note's Yjs text through its bridge.
import { useEffect, useRef } from 'react';
import { EditorView, keymap } from '@codemirror/view';
import { yCollab, yUndoManagerKeymap } from 'y-codemirror.next';
import { useAppStore } from '../store/appStore';
import { getNoteUiState, resolveWikilink, setNoteUiState } from '../ipc/commands';
import { setNoteBridgeManager } from '../sync/noteBridge';
import { scopes } from '../sync/scope';
import { BridgeManager } from './bridge/manager';
import { vaultBridgeIo } from './bridge/vaultIo';
import { createEditorState } from './createEditorState';
import { foldStateSaver, restoreFolds } from './commands';
import { refreshWikilinks, type NoteTitleEntry } from './livePreview';

export const bridgeManager = new BridgeManager(vaultBridgeIo);
setNoteBridgeManager(bridgeManager);

const openViews = new Map<string, EditorView>();
const waiters = new Set<() => void>();
export function registerOpenEditorView(path: string, view: EditorView) {
  const k = path.toLowerCase();
  openViews.set(k, view);
  waiters.forEach((w) => w());
  return () => {
    if (openViews.get(k) === view) openViews.delete(k);
  };
}
export const findOpenEditorView = (path: string) => openViews.get(path.toLowerCase()) ?? null;
export function waitForOpenEditorView(path: string, timeoutMs: number): Promise<EditorView | null> {
  const hit = findOpenEditorView(path);
  if (hit) return Promise.resolve(hit);
  return new Promise((ok) => {
    const done = (v: EditorView | null) => {
      waiters.delete(check);
      clearTimeout(t);
      ok(v);
    };
    const check = () => {
      const v = findOpenEditorView(path);
      if (v) done(v);
    };
    const t = setTimeout(() => done(null), timeoutMs);
    waiters.add(check);
  });
}

export default function Editor({ path }: { path: string }) {
  const host = useRef<HTMLDivElement>(null);
  const docId = useAppStore((s) => s.titles[path]?.id ?? null);

  useEffect(() => {
    if (!docId || !host.current) return;
    let cancelled = false;
    let view: EditorView | null = null;
    let unregister = () => {};
    let unsubscribe = () => {};
    const epoch = scopes.currentEpoch();
    const getTitles = (): NoteTitleEntry[] => Object.values(useAppStore.getState().titles);
    void (async () => {
      const [bridge, ui] = await Promise.all([
        bridgeManager.openNote(path, docId, { seedFromFile: true }),
        getNoteUiState(docId, epoch).catch(() => null),
      ]);
      if (cancelled || bridge.isDestroyed || !host.current) return;
      const state = createEditorState({
        doc: bridge.text.toString(),
        collab: true,
        path,
        getTitles,
        onNavigate: (target) => {
          resolveWikilink(target)
            .then((hit) => {
              if (hit) void useAppStore.getState().openNoteByPath(hit.path);
              else console.debug('wiki-link has no target');
            })
            .catch((e) => console.error('wiki-link navigation failed', e));
        },
        extraExtensions: [
          yCollab(bridge.text, null, { undoManager: bridge.undo }),
          keymap.of(yUndoManagerKeymap),
          foldStateSaver((json) => void setNoteUiState(docId, json, epoch).catch(() => {})),
        ],
      });
      view = new EditorView({ state, parent: host.current });
      const effects = restoreFolds(view.state, ui);
      if (effects.length) view.dispatch({ effects });
      unregister = registerOpenEditorView(path, view);
      let titles = useAppStore.getState().titles;
      unsubscribe = useAppStore.subscribe((s) => {
        if (s.titles === titles) return;
        titles = s.titles;
        queueMicrotask(() => view && !cancelled && view.dispatch({ effects: refreshWikilinks.of(null) }));
      });
      host.current.dataset.ready = 'true';
      view.focus();
    })();
    return () => {
      cancelled = true;
      unsubscribe();
      unregister();
      view?.destroy();
      if (host.current) delete host.current.dataset.ready;
      void bridgeManager.closeCurrent();
    };
  }, [path, docId]);

  return <div className="note-editor" ref={host} data-path={path} />;
}
