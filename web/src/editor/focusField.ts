// Whether the editor has focus, as state: marks show around the cursor only while it does.
import { StateEffect, StateField } from '@codemirror/state';
import { EditorView } from '@codemirror/view';

export const setFocus = StateEffect.define<boolean>();
export const focusField = StateField.define<boolean>({
  create: () => false,
  update: (v, tr) => {
    for (const e of tr.effects) if (e.is(setFocus)) return e.value;
    return v;
  },
});
export const focusTracker = EditorView.focusChangeEffect.of((_s, focusing) => setFocus.of(focusing));
