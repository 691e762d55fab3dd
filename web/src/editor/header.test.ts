import { afterEach, describe, expect, it, vi } from 'vitest';
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { CHANGED_UNDER_YOU, checkTitle, displayState, FORBIDDEN_TEXT, focusTitle, headerExtension, modeExtension, PROPERTIES_EVENT, titleLine, type HeaderOptions } from './header';
import { readOnlyCompartment, readOnlyExtension } from './viewControls';

Range.prototype.getClientRects = (() => Object.assign([], { item: () => null })) as never;
Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON() {} });

const views: EditorView[] = [];
afterEach(() => {
  views.splice(0).forEach((v) => v.destroy());
  document.body.replaceChildren();
});

function options(over: Partial<HeaderOptions> = {}): HeaderOptions {
  return {
    path: 'Notes/Plan.md',
    mode: 'visible',
    modeCompartment: new Compartment(),
    renameTo: vi.fn(async () => null),
    noteExists: vi.fn(async () => false),
    getPropertyKeys: () => [],
    getPropertyValues: () => [],
    ...over,
  };
}
function mount(doc: string, opts = options(), readOnly = false, extra: Extension[] = []) {
  const ro = readOnlyCompartment();
  const view = new EditorView({
    state: EditorState.create({ doc, extensions: [headerExtension(opts), ro.of(readOnlyExtension(readOnly)), extra] }),
    parent: document.body.appendChild(document.createElement('div')),
  });
  views.push(view);
  return { view, ro, opts };
}
const q = <T extends Element>(view: EditorView, sel: string) => view.dom.querySelector(sel) as T;
function type(input: HTMLInputElement, text: string) {
  input.focus();
  input.value = text;
  input.dispatchEvent(new Event('input'));
}
const key = (el: Element, k: string, extra: KeyboardEventInit = {}) =>
  el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra }));

describe('display state', () => {
  it.each([
    ['no block', 'body', 'visible', 'source'],
    ['visible', '---\na: 1\n---\n', 'visible', 'panel'],
    ['hidden', '---\na: 1\n---\n', 'hidden', 'collapsed'],
    ['source mode', '---\na: 1\n---\n', 'source', 'source'],
    ['outside the subset', '---\na:\n  b: 1\n---\n', 'visible', 'invalid'],
  ] as const)('%s', (_n, doc, mode, want) => {
    const state = EditorState.create({ doc, extensions: [modeExtension(mode)] });
    expect(displayState(state)).toBe(want);
  });

  it('shows the banner for unsupported YAML and no panel', () => {
    const { view } = mount('---\nkey: &anchor 1\n---\nbody');
    expect(q(view, '.cm-fm-banner')?.textContent).toBe(
      "Properties can't be shown — this note's YAML is outside what the app edits, so it is shown as text and never rewritten.",
    );
    expect(q(view, '.prop-panel')).toBeNull();
    expect(view.dom.querySelectorAll('.cm-fm-invalid').length).toBe(3);
  });
});

describe('inline title', () => {
  it.each([
    ['', { error: 'A note needs a name.' }],
    ['a/b', { error: FORBIDDEN_TEXT }],
    ['what?', { error: FORBIDDEN_TEXT }],
    ['.hidden', { error: "A name can't start with a dot." }],
    ['x'.repeat(101), { error: 'That name is too long.' }],
    ['...', { error: "A name can't start with a dot." }],
    ['Done. ', { name: 'Done' }],
    ['Plan', null],
    ['Plan.', null],
  ])('%j → %j', (typed, want) => expect(checkTitle(typed, 'Plan')).toEqual(want));

  it('the error text names all nine characters', () => {
    expect(FORBIDDEN_TEXT).toBe('A name can\'t contain / \\ : * ? " < > |');
  });

  it('renames on Enter to the folder, the name and the extension; a taken name is refused', async () => {
    const opts = options({ noteExists: vi.fn(async (p: string) => p === 'Notes/Taken.md') });
    const { view } = mount('# Plan\nbody', opts);
    const input = q<HTMLInputElement>(view, '.cm-note-title-input');
    expect(input.value).toBe('Plan');
    type(input, 'Taken');
    key(input, 'Enter');
    await vi.waitFor(() => expect(q(view, '.inline-title-warning').textContent).toBe('A note called "Taken" already exists here.'));
    expect(opts.renameTo).not.toHaveBeenCalled();
    type(input, 'Better');
    key(input, 'Enter');
    await vi.waitFor(() => expect(opts.renameTo).toHaveBeenCalledWith('Notes/Better.md'));
  });

  it('hides a first heading equal to the file name', () => {
    const s = (doc: string) => EditorState.create({ doc, extensions: [headerExtension(options())] });
    expect(titleLine(s('---\na: 1\n---\n\n# Plan #\nbody'))).not.toBeNull();
    expect(titleLine(s('# Other\n'))).toBeNull();
    expect(titleLine(s('text\n# Plan'))).toBeNull();
  });
});

describe('property panel', () => {
  it('"+ Add property" on a note without front matter creates the block and focuses the new name', async () => {
    const { view } = mount('body');
    q<HTMLButtonElement>(view, '.cm-note-title-add').click();
    expect(view.state.doc.toString()).toBe('---\nproperty:\n---\nbody');
    await vi.waitFor(() => expect(document.activeElement).toBe(q(view, '.prop-name')));
    q<HTMLButtonElement>(view, '.prop-add').click();
    expect(view.state.doc.toString()).toBe('---\nproperty:\nproperty 2:\n---\nbody');
  });

  it('a value edit is one properties transaction; a value changed under the user is refused once, then written', () => {
    const events: string[] = [];
    const { view } = mount('---\nstatus: draft\n---\nbody', options(), false, [
      EditorView.updateListener.of((u) => u.transactions.forEach((t) => t.docChanged && events.push(t.isUserEvent(PROPERTIES_EVENT) ? 'props' : 'other'))),
    ]);
    const input = q<HTMLInputElement>(view, '.prop-row .prop-input');
    type(input, 'final');
    // Someone else changes the value while the field is being typed in.
    view.dispatch({ changes: { from: 12, to: 17, insert: 'review' } });
    expect(input.value).toBe('final');
    key(input, 'Enter');
    expect(view.state.doc.toString()).toBe('---\nstatus: review\n---\nbody');
    expect(q(view, '.prop-note').textContent).toBe(CHANGED_UNDER_YOU);
    expect(input.value).toBe('final');
    key(input, 'Enter');
    expect(view.state.doc.toString()).toBe('---\nstatus: final\n---\nbody');
    expect(events).toEqual(['other', 'props']);
  });

  it('never writes in a read-only editor and drops properties transactions there', () => {
    const { view } = mount('---\na: 1\n---\n', options(), true);
    expect(q(view, '.prop-row.is-static')).not.toBeNull();
    expect(q<HTMLElement>(view, '.prop-add').hidden).toBe(true);
    view.dispatch({ changes: { from: 7, to: 8, insert: '2' }, userEvent: PROPERTIES_EVENT });
    expect(view.state.doc.toString()).toBe('---\na: 1\n---\n');
  });

  it('the title takes focus with its text selected', () => {
    const { view } = mount('body');
    expect(focusTitle(view, true)).toBe(true);
    const input = q<HTMLInputElement>(view, '.cm-note-title-input');
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 4]);
  });
});
