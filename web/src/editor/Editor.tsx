// The note editor: CodeMirror bound to the open note's Yjs text through its bridge.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Compartment, type StateEffect } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { yCollab } from 'y-codemirror.next';
import { useAppStore, lockedForEditing, beginNoteSwitch, cancelNoteSwitch, ownField } from '../store';
import { getNoteUiState, listPropertyKeys, listPropertyValues, listTags, noteExists, readBinaryFile, resolveWikilink, setNoteUiState, trashStamp, writeTrashCopy } from '../ipc';
import type { TagCount } from '../ipc';
import { lineNumbers as lineNumberGutter } from '@codemirror/view';
import { scopes, reconcileReport, noteAwareness, subscribeNoteAwareness, coordinator } from '../sync';
import { editorBridges } from './bridges';
import { registerOpenEditorView } from './openViews';
import { closeForEditor, openForEditor, type NoteBridge } from '../bridge';
import { createEditorState } from './createEditorState';
import { restoreCursor, restoreFolds, uiStateSaver } from './commands';
import { refreshWikilinks, titleList, type NoteTitleEntry } from './livePreview';
import { assetResolver } from './assets';
import { setInsertTarget } from './insertTarget';
import { applyReadOnly, readOnlyCompartment, readOnlyExtension, undoKeymap, undoLocalChanges, viewInsertTarget } from './viewControls';
import { focusTitle, modeExtension, parsedHeader, titleLine } from './header';
import { EditorSelection, type EditorState } from '@codemirror/state';
import { loadPropertyTypes } from './propertyTypes';
import { keepThenUndo } from '../files';
import { PresenceBar } from './PresenceBar';
import { remoteCaretLayer } from './remoteCarets';
import { VersionPreview } from './VersionPreview';
import { typePendingKeys } from './replayKeys';
import { storeAttachment } from '../tree';
import './editor.css';

const useNoteAwareness = (path: string) => useSyncExternalStore(subscribeNoteAwareness, () => noteAwareness(path));

function bodyStart(state: EditorState): EditorSelection | null {
  const block = parsedHeader(state.doc).block;
  const title = titleLine(state);
  const after = title ? title.to : block ? block.to : -1;
  return after < 0 ? null : EditorSelection.single(Math.min(state.doc.length, after + 1));
}

/** Access states of the store's sync status that make the open note read-only. */
const accessReadOnly = (status: string) => status === 'read-only' || status === 'no-access';

interface Live {
  view: EditorView;
  bridge: NoteBridge;
  readOnly: Compartment;
  presence: Compartment;
  mode: Compartment;
  /** True once the session reported "synced" since the note was opened. */
  confirmed: boolean;
  /** What the compartments hold now: a reconfiguration to the same costs a large note a full update. */
  held: { mode: unknown; lineNumbers: boolean; awareness: unknown };
}

export default function Editor({ path }: { path: string }) {
  const host = useRef<HTMLDivElement>(null);
  const live = useRef<Live | null>(null);
  const docId = useAppStore((s) => s.titles[path]?.id ?? null);
  // Opened again when the note starts or stops syncing (sync turned on after it opened, say).
  const syncing = useAppStore((s) => s.vault !== null && (coordinator().willSync?.(path) ?? false));
  const syncStatus = useAppStore((s) => s.syncStatus);
  const openingOther = useAppStore((s) => s.openingPath !== null && s.openingPath !== path);
  const propertiesMode = useAppStore((s) => s.propertiesMode);
  const lineNumbers = useAppStore((s) => s.lineNumbers);
  const [lineGutter] = useState(() => new Compartment());
  // Any lock on the note or a folder above it, whoever it names, makes it view-only.
  const lockedHere = useAppStore((s) => s.syncEnabled && lockedForEditing(s.lockMap, path));
  const [ready, setReady] = useState<string | null>(null);
  const awareness = useNoteAwareness(path);
  const [readOnly, setReadOnly] = useState(false);

  useEffect(() => {
    if (!docId || !host.current) return;
    const el = host.current;
    let cancelled = false;
    let view: EditorView | null = null;
    let unregister = () => {};
    let unsubscribe = () => {};
    let clearTarget = () => {};
    let closeLive = () => {};
    const epoch = scopes.currentEpoch();
    const started = performance.now();
    // Opening takes a moment; if the user has moved focus meanwhile (say, into a rename field), keep it there.
    // A field that had the focus already is kept too: this open may start late (the note's id came with
    // the titles) while the user types in a field elsewhere.
    const focusAtStart = document.activeElement;
    const focusUntouched = () => {
      const now = document.activeElement;
      return now === null || now === document.body || el.contains(now) || (now === focusAtStart && !ownField(now));
    };
    delete el.dataset.ready;
    delete el.dataset.mounted;
    setReady(null);
    const getTitles = (): NoteTitleEntry[] => titleList(useAppStore.getState().titles);
    let tags: TagCount[] = [];
    // Property names load once the note's bridge is open (the suggestions wait, the note does not);
    // the values of a key on its first request.
    let propertyKeys: string[] = [];
    const propertyValues = new Map<string, string[]>();
    void loadPropertyTypes(epoch);
    const loadSuggestions = () => {
      listTags(epoch)
        .then((t) => void (cancelled || (tags = t)))
        .catch(() => {});
      Promise.resolve()
        .then(() => listPropertyKeys(epoch))
        .then((k) => void (cancelled || (propertyKeys = k.map((x) => x.key))))
        .catch(() => {});
    };
    const getPropertyValues = (key: string) => {
      const hit = propertyValues.get(key);
      if (hit) return hit;
      propertyValues.set(key, []);
      Promise.resolve()
        .then(() => listPropertyValues(key, epoch))
        .then((v) => void propertyValues.set(key, v))
        .catch(() => {});
      return [];
    };
    const modeCompartment = new Compartment();
    const sync = coordinator();
    void (async () => {
      const [opened, ui] = await Promise.all([openForEditor(sync, editorBridges(), path, docId, () => cancelled), getNoteUiState(docId, epoch).catch(() => null)]);
      if (cancelled || !opened || opened.bridge.isDestroyed) return;
      loadSuggestions();
      const { bridge } = opened;
      const liveNote = sync.openDoc?.(bridge, path, (s) => !cancelled && useAppStore.getState().setSyncStatus(s));
      if (liveNote?.sync) {
        closeLive = () => liveNote.close();
        useAppStore.getState().setSyncStatus(liveNote.status);
      }
      const st0 = useAppStore.getState();
      const ro = accessReadOnly(st0.syncStatus) || (st0.syncEnabled && lockedForEditing(st0.lockMap, path));
      const roCompartment = readOnlyCompartment();
      const presenceCompartment = new Compartment();
      const mode = useAppStore.getState().propertiesMode;
      const lineNumbersOn = useAppStore.getState().lineNumbers;
      let state = createEditorState({
        doc: bridge.text.toString(),
        collab: true,
        path,
        header: {
          path,
          mode,
          modeCompartment,
          epoch,
          renameTo: async (next) => {
            try {
              await useAppStore.getState().renameNoteFileExact(path, next);
              return null;
            } catch (e) {
              console.warn('rename from inline title failed', e);
              return "That name couldn't be saved.";
            }
          },
          noteExists: (p) => noteExists(p, epoch),
          getPropertyKeys: () => propertyKeys,
          getPropertyValues,
        },
        getTitles,
        getTags: () => tags,
        lineNumbers: { on: lineNumbersOn, compartment: lineGutter },
        onNavigate: (target) => {
          beginNoteSwitch(null);
          resolveWikilink(target)
            .then((hit) => {
              if (hit) void useAppStore.getState().openNoteByPath(hit.path);
              else {
                cancelNoteSwitch();
                console.debug('wiki-link has no target');
              }
            })
            .catch((e) => {
              cancelNoteSwitch();
              console.error('wiki-link navigation failed', e);
            });
        },
        resolveAsset: assetResolver(path, useAppStore.getState().vault?.path ?? null),
        saveAttachment: (bytes, ext) => storeAttachment(`pasted.${ext}`, bytes),
        copyAttachments: { notePath: path, read: (p) => readBinaryFile(p, epoch) },
        extraExtensions: [
          yCollab(bridge.text, null, { undoManager: bridge.undo }),
          undoKeymap(bridge.undo),
          presenceCompartment.of([]),
          roCompartment.of(readOnlyExtension(ro)),
          uiStateSaver((json) => void setNoteUiState(docId, json, epoch).catch(() => {})),
        ],
      });
      // Folds and the caret go into the state the view starts with: set after, they would cost a large
      // note a second full update before its first key. Without a stored cursor, the caret starts in
      // the body, past the header.
      const effects: StateEffect<unknown>[] = restoreFolds(state, ui);
      const selection = restoreCursor(state, ui) ?? bodyStart(state) ?? undefined;
      if (effects.length || selection) state = state.update({ effects, selection }).state;
      view = new EditorView({ state, parent: el, scrollTo: selection ? EditorView.scrollIntoView(selection.main.head, { y: 'center' }) : undefined });
      unregister = registerOpenEditorView(path, view);
      live.current = {
        view, bridge, readOnly: roCompartment, presence: presenceCompartment, mode: modeCompartment, confirmed: false,
        held: { mode, lineNumbers: lineNumbersOn, awareness: null },
      };
      let titles = useAppStore.getState().titles;
      unsubscribe = useAppStore.subscribe((s) => {
        if (s.titles === titles) return;
        titles = s.titles;
        queueMicrotask(() => view && !cancelled && view.dispatch({ effects: refreshWikilinks.of(null) }));
      });
      el.dataset.mounted = 'true';
      setReadOnly(ro);
      // An empty note still connecting waits for the server's text (or 5 s); anything else is ready now.
      const markReady = () => {
        if (cancelled || el.dataset.ready) return;
        el.dataset.ready = 'true';
        el.dataset.openMs = String(Math.round(performance.now() - started));
        setReady(path);
      };
      if (bridge.text.length > 0 || !liveNote?.sync || liveNote.sync.status !== 'connecting') markReady();
      else {
        const filled = () => {
          if (bridge.text.length === 0) return;
          bridge.text.unobserve(filled);
          markReady();
        };
        bridge.text.observe(filled);
        void (liveNote.whenSynced?.(5_000) ?? Promise.resolve()).then(() => {
          bridge.text.unobserve(filled);
          markReady();
        });
      }
      clearTarget = setInsertTarget(viewInsertTarget(view));
      const pendingTitle = useAppStore.getState().pendingTitleFocus === path;
      if (pendingTitle) useAppStore.getState().setPendingTitleFocus(null);
      if (focusUntouched() && !(pendingTitle && focusTitle(view, true)) && !ro) view.focus();
      // Keys typed while the note was on its way go in now, at the caret it opened with.
      typePendingKeys(path, view);
    })().catch((e) => {
      // The skeleton stays; the bridge reports its own failures.
      if (!cancelled) console.error('[editor] opening the note failed', e);
    });
    return () => {
      cancelled = true;
      unsubscribe();
      clearTarget();
      unregister();
      live.current = null;
      view?.destroy();
      closeLive();
      delete el.dataset.ready;
      delete el.dataset.mounted;
      void closeForEditor(sync, editorBridges());
    };
  }, [path, docId, syncing]);

  // Access changes while open: losing access before the first "synced" drops the unsent local edits.
  useEffect(() => {
    const l = live.current;
    if (!l) return;
    if (syncStatus === 'synced') l.confirmed = true;
    const ro = accessReadOnly(syncStatus) || lockedHere;
    if (accessReadOnly(syncStatus) && !l.confirmed) {
      const epoch = scopes.currentEpoch();
      void keepThenUndo({
        text: l.view.state.doc.toString(), path, hasUnsent: l.bridge.undo.undoStack.length > 0, stamp: trashStamp(),
        write: (p, stamp, text) => writeTrashCopy(p, stamp, text, epoch),
        record: (item) => reconcileReport.record(item),
        undo: () => undoLocalChanges(l.bridge.undo),
      });
    }
    setReadOnly(ro);
    queueMicrotask(() => {
      if (live.current === l) applyReadOnly(l.view, l.readOnly, ro, ownField(document.activeElement));
    });
  }, [syncStatus, ready, lockedHere]);

  useEffect(() => {
    const l = live.current;
    if (!l) return;
    queueMicrotask(() => {
      if (live.current !== l || l.held.mode === propertiesMode) return;
      l.held.mode = propertiesMode;
      l.view.dispatch({ effects: l.mode.reconfigure(modeExtension(propertiesMode)) });
    });
  }, [propertiesMode, ready]);

  useEffect(() => {
    const l = live.current;
    if (!l) return;
    queueMicrotask(() => {
      if (live.current !== l || l.held.lineNumbers === lineNumbers) return;
      l.held.lineNumbers = lineNumbers;
      l.view.dispatch({ effects: lineGutter.reconfigure(lineNumbers ? lineNumberGutter() : []) });
    });
  }, [lineNumbers, ready]);

  // Other people's carets come with the note's live session.
  useEffect(() => {
    const l = live.current;
    if (!l) return;
    queueMicrotask(() => {
      if (live.current !== l || l.held.awareness === (awareness ?? null)) return;
      l.held.awareness = awareness ?? null;
      l.view.dispatch({ effects: l.presence.reconfigure(awareness ? remoteCaretLayer(awareness, l.bridge.text) : []) });
    });
  }, [awareness, ready]);

  return (
    <div className="note-editor-pane" data-readonly={readOnly || undefined}>
      {awareness && ready === path && <PresenceBar awareness={awareness} />}
      {readOnly && ready === path && (
        <div className="editor-lockbanner" role="status">
          <strong>{syncStatus === 'no-access' ? 'Access removed' : 'View-only access'}</strong>
          <span>
            {syncStatus === 'no-access'
              ? 'This local copy is not syncing. Editing is disabled.'
              : 'You can read this note, but you can\u2019t edit it.'}
          </span>
        </div>
      )}
      <div className="note-editor" ref={host} data-path={path} />
      {ready === path && <VersionPreview path={path} />}
      {(ready !== path || openingOther) && (
        <div className="editor-skeleton note-editor-skeleton" aria-busy="true">
          <span />
          <span />
          <span />
        </div>
      )}
    </div>
  );
}
