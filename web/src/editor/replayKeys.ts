// Types the keys kept during a note switch into the editor that now holds the
// note, as if they had been typed there: the editor's key bindings first
// (Enter continues a list), then its input handlers, then plain insertion.
import { EditorView, runScopeHandlers } from '@codemirror/view';
import { deleteCharBackward, insertNewlineAndIndent } from '@codemirror/commands';
import { holdNote, type KeyHolder, type PendingKey } from '../store';

export function typeKeys(view: EditorView, keys: PendingKey[]) {
  if (view.state.readOnly) return;
  for (const k of keys) {
    if (runScopeHandlers(view, new KeyboardEvent('keydown', { ...k, bubbles: true, cancelable: true }), 'editor')) continue;
    if (k.key === 'Enter') insertNewlineAndIndent(view);
    else if (k.key === 'Backspace') deleteCharBackward(view);
    else {
      const { from, to } = view.state.selection.main;
      const insert = () => view.state.update(view.state.replaceSelection(k.key), { userEvent: 'input.type', scrollIntoView: true });
      if (!view.state.facet(EditorView.inputHandler).some((h) => h(view, from, to, k.key, insert))) view.dispatch(insert());
    }
  }
}

// Each holder lives as long as its view.
const holders = new WeakMap<EditorView, KeyHolder>();

/** The view now holds the note at `path`: keys kept for it are typed in at its caret. */
export function typePendingKeys(path: string, view: EditorView) {
  const h: KeyHolder = {
    path,
    type: (keys) => {
      if (!view.dom.isConnected) return false;
      typeKeys(view, keys);
      return true;
    },
    focus: () => view.focus(),
  };
  holders.set(view, h);
  holdNote(h);
}
