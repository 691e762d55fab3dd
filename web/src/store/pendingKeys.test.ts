import { afterEach, describe, expect, it } from 'vitest';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { closeBrackets } from '@codemirror/autocomplete';
import { beginNoteSwitch, holdNote, settleNoteSwitch, typesText, type KeyHolder, type PendingKey } from './pendingKeys';
import { typeKeys } from '../editor/replayKeys';

const press = (el: Element, key: string, mods: Partial<KeyboardEventInit> = {}) => {
  const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
  el.dispatchEvent(e);
  return e.defaultPrevented;
};
const typed = (el: Element, text: string) => [...text].forEach((c) => press(el, c === '\n' ? 'Enter' : c));

function fakeHolder(path: string) {
  const got: string[] = [];
  let alive = true;
  const h: KeyHolder & { got: string[]; focused: number; close(): void } = {
    path, got, focused: 0,
    type: (keys: PendingKey[]) => alive && (got.push(...keys.map((k) => k.key)), true),
    focus: () => void h.focused++,
    close: () => void (alive = false),
  };
  return h;
}

describe('keys typed during a note switch', () => {
  const held: object[] = [];
  let row: HTMLButtonElement;
  const rowKeys: string[] = [];
  const hold = (h: KeyHolder) => (held.push(h), holdNote(h));
  const setup = () => {
    document.body.innerHTML = '<button class="tree-row">b</button><input class="rename"><div class="note-editor" data-path="a.md"><div contenteditable="true" class="cm-content"></div></div>';
    row = document.querySelector('button')!;
    row.addEventListener('keydown', (e) => rowKeys.push(e.key));
    rowKeys.length = 0;
  };
  afterEach(() => {
    // End any switch a case left open.
    beginNoteSwitch('end.md');
    settleNoteSwitch('end.md', false);
    held.length = 0;
  });

  it.each([
    ['a', {}, true], ['Ä', { shiftKey: true }, true], ['😀', {}, true], ['Enter', {}, true], ['Backspace', {}, true],
    ['@', { ctrlKey: true, altKey: true }, true], ['k', { ctrlKey: true }, false], ['n', { metaKey: true }, false],
    ['Tab', {}, false], ['ArrowDown', {}, false], ['Escape', {}, false], ['a', { isComposing: true }, false], ['Enter', { ctrlKey: true }, false],
  ])('%s %o types text: %s', (key, mods, want) => {
    expect(typesText({ key, ctrlKey: false, metaKey: false, altKey: false, isComposing: false, ...mods })).toBe(want);
  });

  it('keeps the keys from the tree row and the old editor and types them, in order, into the new note only', () => {
    setup();
    const old = fakeHolder('a.md');
    hold(old);
    beginNoteSwitch('b.md');
    typed(row, 'he');
    expect(press(row, 'Enter')).toBe(true);
    typed(document.querySelector('.cm-content')!, 'y');
    // Shortcuts and keys in a field the user went to are not kept.
    expect(press(row, 'k', { ctrlKey: true })).toBe(false);
    expect(press(document.querySelector('.rename')!, 'z')).toBe(false);
    expect(rowKeys).toEqual(['k']);
    settleNoteSwitch('b.md', true);
    expect(old.got).toEqual([]);
    typed(row, '!');
    const next = fakeHolder('b.md');
    hold(next);
    expect(next.got).toEqual(['h', 'e', 'Enter', 'y', '!']);
    expect(old.got).toEqual([]);
    // Once the editor holds the note, keys go where the focus is.
    expect(press(row, 'x')).toBe(false);
    expect(next.got).toHaveLength(5);
  });

  it('drops the keys of a note that never opens, and never types them elsewhere', () => {
    setup();
    beginNoteSwitch('b.md');
    typed(row, 'lost');
    beginNoteSwitch('c.md');
    typed(row, 'kept');
    const b = fakeHolder('b.md');
    hold(b);
    const c = fakeHolder('c.md');
    hold(c);
    expect([b.got.join(''), c.got.join('')]).toEqual(['', 'kept']);

    beginNoteSwitch('picture.png');
    typed(row, 'x');
    settleNoteSwitch('picture.png', false);
    expect(press(row, 'y')).toBe(false);
  });

  it('a new note keeps the keys typed before its path is known', () => {
    setup();
    beginNoteSwitch(null);
    typed(row, 'ab');
    beginNoteSwitch('Untitled.md');
    typed(row, 'c');
    const h = fakeHolder('Untitled.md');
    hold(h);
    expect(h.got.join('')).toBe('abc');
  });

  it('the note open already takes the keys and the focus when its open settles; a closed editor does not', () => {
    setup();
    const closed = fakeHolder('b.md');
    hold(closed);
    closed.close();
    const a = fakeHolder('a.md');
    hold(a);
    beginNoteSwitch('a.md');
    typed(row, 'hi');
    settleNoteSwitch('a.md', true);
    expect([a.got.join(''), a.focused]).toEqual(['hi', 1]);

    beginNoteSwitch('b.md');
    typed(row, 'q');
    hold(closed);
    expect(closed.got).toEqual([]);
    const b = fakeHolder('b.md');
    hold(b);
    expect(b.got).toEqual(['q']);
  });

  it('blurs the previous note\'s editor as the switch begins', () => {
    setup();
    const content = document.querySelector<HTMLElement>('.cm-content')!;
    content.focus();
    beginNoteSwitch('a.md');
    expect(document.activeElement).toBe(content);
    beginNoteSwitch('b.md');
    expect(document.activeElement).not.toBe(content);
  });
});

describe('typing kept keys into an editor', () => {
  it.each([
    ['plain text, Enter and Backspace', [], 'ab|Enter|c|Backspace|d', 'ab\nd'],
    ['through the input handlers', [closeBrackets()], '(|x', '(x)'],
    ['nothing into a read-only note', [EditorState.readOnly.of(true)], 'a|b', ''],
  ])('%s', (_name, extensions, keys, want) => {
    const view = new EditorView({ state: EditorState.create({ doc: '', extensions }), parent: document.body });
    typeKeys(view, keys.split('|').map((key) => ({ key, code: '', shiftKey: false, altKey: false, ctrlKey: false, metaKey: false })));
    expect(view.state.doc.toString()).toBe(want);
    view.destroy();
  });
});
