import { describe, expect, it } from 'vitest';
import { shortcutOf } from './controllerState';

const el = (tag: string, editable = false) => {
  const e = document.createElement(tag);
  if (editable) e.contentEditable = 'true';
  Object.defineProperty(e, 'isContentEditable', { value: editable });
  return e;
};
const key = (k: string, target: EventTarget, mods: Partial<KeyboardEvent> = { ctrlKey: true }) =>
  ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, target, ...mods });

describe('workspace shortcuts', () => {
  it.each([
    ['Ctrl+N on the page', key('n', document.body), 'new'],
    ['Cmd+K on the page', key('k', document.body, { metaKey: true }), 'quill'],
    ['Ctrl+N in the composer', key('n', el('textarea')), null],
    ['Ctrl+N in an input', key('n', el('input')), null],
    ['Ctrl+N in a select', key('n', el('select')), null],
    ['Ctrl+N in an editable element', key('n', el('div', true)), null],
    ['Ctrl+Shift+N', key('n', document.body, { ctrlKey: true, shiftKey: true }), null],
    ['Ctrl+Alt+K', key('k', document.body, { ctrlKey: true, altKey: true }), null],
    ['N alone', key('n', document.body, {}), null],
  ])('%s', (_n, e, want) => {
    expect(shortcutOf(e as never)).toBe(want);
  });
});
