// Read-only switching, undo keys and the drop insert target of an open editor view.
import { Compartment, EditorState, Prec, type Extension } from '@codemirror/state';
import { EditorView, keymap, type Command } from '@codemirror/view';
import type * as Y from 'yjs';
import type { InsertTarget } from './insertTarget';

export const readOnlyCompartment = () => new Compartment();

export const readOnlyExtension = (readOnly: boolean): Extension => [
  EditorState.readOnly.of(readOnly),
  EditorView.editable.of(!readOnly),
];

/**
 * Reconfigures the read-only compartment; turning editable focuses the editor
 * unless the user is typing in a field elsewhere.
 */
export function applyReadOnly(view: EditorView, compartment: Compartment, readOnly: boolean, typingElsewhere = false) {
  if (view.state.readOnly === readOnly) return;
  view.dispatch({ effects: compartment.reconfigure(readOnlyExtension(readOnly)) });
  if (!readOnly && !typingElsewhere) view.focus();
}

/** Undoes every local change still in the undo stack (edits that were never confirmed). */
export function undoLocalChanges(undo: Y.UndoManager) {
  while (undo.undoStack.length > 0) {
    const before = undo.undoStack.length;
    undo.undo();
    if (undo.undoStack.length >= before) break;
  }
}

const isMac = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform);

/**
 * Mod-z undoes; Mod-y and Mod-Shift-z redo, through the note's shared undo manager.
 * Shift with "z" can arrive as a lower-case "z" (Caps Lock, some engines), which the
 * keymap reads as Mod-z, so the shifted key is told apart before it.
 */
export function undoKeymap(undo: Y.UndoManager, mac = isMac): Extension {
  const run = (step: () => unknown): Command => (view) => {
    if (!view.state.readOnly) step();
    return true;
  };
  const undoCmd = run(() => undo.undo());
  const redoCmd = run(() => undo.redo());
  return [
    Prec.high(
      EditorView.domEventHandlers({
        keydown: (e, view) => {
          if (e.key !== 'z' || !e.shiftKey || e.altKey || !(mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey)) return false;
          e.preventDefault();
          return redoCmd(view);
        },
      }),
    ),
    keymap.of([
      { key: 'Mod-z', run: undoCmd, preventDefault: true },
      { key: 'Mod-y', mac: 'Mod-Shift-z', run: redoCmd, preventDefault: true },
      { key: 'Mod-Shift-z', run: redoCmd, preventDefault: true },
    ]),
  ];
}

/** Insertion of dropped text at the end of the main selection. */
export function viewInsertTarget(view: EditorView): InsertTarget {
  return {
    editable: () => !view.state.readOnly,
    insert(text) {
      if (view.state.readOnly) return false;
      const at = view.state.selection.main.to;
      const lead = at === 0 || view.state.sliceDoc(at - 1, at) === '\n' ? '' : '\n';
      const insert = lead + text;
      view.dispatch({
        changes: { from: at, insert },
        selection: { anchor: at + insert.length },
        scrollIntoView: true,
        userEvent: 'input.drop',
      });
      view.focus();
      return true;
    },
  };
}
