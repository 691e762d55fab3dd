// Read-only switching and the drop insert target of an open editor view.
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import type * as Y from 'yjs';
import type { InsertTarget } from './insertTarget';

export const readOnlyCompartment = () => new Compartment();

export const readOnlyExtension = (readOnly: boolean): Extension => [
  EditorState.readOnly.of(readOnly),
  EditorView.editable.of(!readOnly),
];

/** Reconfigures the read-only compartment; turning editable focuses the editor. */
export function applyReadOnly(view: EditorView, compartment: Compartment, readOnly: boolean) {
  if (view.state.readOnly === readOnly) return;
  view.dispatch({ effects: compartment.reconfigure(readOnlyExtension(readOnly)) });
  if (!readOnly) view.focus();
}

/** Undoes every local change still in the undo stack (edits that were never confirmed). */
export function undoLocalChanges(undo: Y.UndoManager) {
  while (undo.undoStack.length > 0) {
    const before = undo.undoStack.length;
    undo.undo();
    if (undo.undoStack.length >= before) break;
  }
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
