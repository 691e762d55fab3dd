import { describe, expect, it } from 'vitest';
import { EditorState, EditorSelection } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { codeFolding, foldEffect, foldedRanges } from '@codemirror/language';
import { markdown } from '@codemirror/lang-markdown';
import {
  makeLink, restoreFolds, serializeUiState, slashMatches, toggleHeading, toggleMarker, toggleTask, outdentList, indentList,
} from './commands';
import { findTags, isResolved, titleIndex, titleList, wikiTarget, calloutLook } from './livePreview';
import { bodyOf } from '../bridge/noteBridge';

// jsdom measures nothing.
const rects = () => Object.assign([], { item: () => null });
Range.prototype.getClientRects = rects as never;
Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON() {} });

// "|" marks the cursor, "[...]" a selection.
function view(text: string, readOnly = false) {
  let anchor = text.indexOf('['), head = text.indexOf(']');
  let doc = text;
  if (text.includes('|')) {
    anchor = head = text.indexOf('|');
    doc = text.replace('|', '');
  } else {
    doc = text.replace('[', '').replace(']', '');
    head -= 1;
  }
  return new EditorView({
    state: EditorState.create({ doc, selection: EditorSelection.single(anchor, head), extensions: [EditorState.readOnly.of(readOnly)] }),
  });
}

describe('editing commands', () => {
  it.each([
    ['bold wraps a selection', toggleMarker('**'), 'a [word] b', 'a **word** b', 'word'],
    ['bold unwraps around the selection', toggleMarker('**'), 'a **[word]** b', 'a word b', 'word'],
    ['bold unwraps inside the selection', toggleMarker('**'), 'a [**word**] b', 'a word b', 'word'],
    ['code at a cursor outside any word', toggleMarker('`'), 'a | b', 'a `` b', ''],
    ['bold on a word without selection wraps the word', toggleMarker('**'), 'a wo|rd b', 'a **word** b', ''],
    ['bold again on that word unwraps it', toggleMarker('**'), 'a **wo|rd** b', 'a word b', ''],
    ['bold leaves the selection\'s outer spaces outside', toggleMarker('**'), 'a[ word ]b', 'a **word** b', 'word'],
    ['link from the word at the cursor', makeLink, 'see si|te now', 'see [site]() now', ''],
    ['link from text', makeLink, '[site]', '[site]()', ''],
    ['link from a URL', makeLink, '[https://x.org/a]', '[](https://x.org/a)', ''],
    ['heading 2', toggleHeading(2), '# Ti|tle', '## Title', ''],
    ['heading 2 off', toggleHeading(2), '## Ti|tle', 'Title', ''],
    ['task on a plain line', toggleTask, '  do| it', '  - [ ] do it', ''],
    ['task on a list line', toggleTask, '- do| it', '- [ ] do it', ''],
    ['task flips', toggleTask, '- [ ] do| it', '- [x] do it', ''],
    ['indent a list line', indentList, '- it|em', '  - item', ''],
    ['outdent', outdentList, '   - it|em', ' - item', ''],
  ])('%s', (_n, cmd, before, after, selected) => {
    const v = view(before);
    expect(cmd(v)).toBe(true);
    expect(v.state.doc.toString()).toBe(after);
    if (selected) expect(v.state.sliceDoc(v.state.selection.main.from, v.state.selection.main.to)).toBe(selected);
  });

  it.each(['**', '*', '~~'])('%s at a cursor, typing, then the same key again ends the span with the caret after it', (m) => {
    const v = view('before | after');
    toggleMarker(m)(v);
    v.dispatch(v.state.replaceSelection('word'), { userEvent: 'input.type' });
    expect(v.state.doc.toString()).toBe(`before ${m}word${m} after`);
    toggleMarker(m)(v);
    expect(v.state.doc.toString()).toBe(`before ${m}word${m} after`);
    expect(v.state.selection.main).toMatchObject({ anchor: 11 + 2 * m.length, head: 11 + 2 * m.length });
    v.dispatch(v.state.replaceSelection(' more'), { userEvent: 'input.type' });
    expect(v.state.doc.toString()).toBe(`before ${m}word${m} more after`);
  });

  it('refuses in a read-only editor', () => {
    const v = view('a [b] c', true);
    expect(toggleMarker('**')(v)).toBe(false);
    expect(v.state.doc.toString()).toBe('a b c');
  });

  it('slash items filter by label and keywords', () => {
    expect(slashMatches('').length).toBe(11);
    expect(slashMatches('todo').map((i) => i.label)).toEqual(['Task']);
    expect(slashMatches('HEAD').map((i) => i.label)).toEqual(['Heading 1', 'Heading 2', 'Heading 3']);
  });
});

describe('fold state', () => {
  const doc = (extra: string) => `${extra}# One\ntext\n## Two\nmore\n# Three\nend\n`;
  const state = (d: string) => EditorState.create({ doc: d, extensions: [markdown(), codeFolding()] });
  const foldedLines = (s: EditorState) => {
    const out: number[] = [];
    foldedRanges(s).between(0, s.doc.length, (f) => void out.push(s.doc.lineAt(f).number));
    return out;
  };
  it.each([
    ['same place', '', [3]],
    ['three lines inserted above', 'a\nb\nc\n', [6]],
  ])('restores a fold: %s', (_n, extra, lines) => {
    let s = state(doc(''));
    const line = s.doc.line(3);
    s = s.update({ effects: foldEffect.of({ from: line.to, to: s.doc.line(4).to }) }).state;
    const saved = serializeUiState(s);
    expect(JSON.parse(saved).folds).toEqual([{ line: 3, text: '## Two' }]);
    const t = state(doc(extra));
    expect(foldedLines(t.update({ effects: restoreFolds(t, saved) }).state)).toEqual(lines);
  });
  it.each([['not json'], ['{"v":2,"folds":[]}'], ['{"v":1,"folds":[{"line":3,"text":"## Changed"}]}']])('restores nothing from %s', (saved) => {
    const t = state(doc(''));
    expect(restoreFolds(t, saved)).toEqual([]);
  });
});

describe('markdown dialect', () => {
  it.each([
    ['#tag', ['tag']],
    ['#123', []],
    ['a#b', []],
    ['x #a/b-c y', ['a/b-c']],
    ['#1a', ['1a']],
  ])('tags in %j', (text, names) => {
    expect(findTags(text).map((t) => t.name)).toEqual(names);
  });
  it('wikilink targets resolve by path, base name or title; images always', () => {
    const idx = titleIndex([{ path: 'dir/Note.md', title: 'My Note' }]);
    expect(wikiTarget('Note.md#Part|Label')).toBe('Note');
    expect(isResolved(wikiTarget('note.md'), idx)).toBe(true);
    expect(isResolved('dir/note', idx)).toBe(true);
    expect(isResolved('my note', idx)).toBe(true);
    expect(isResolved('pic.png', idx)).toBe(true);
    expect(isResolved('', idx)).toBe(false);
    expect(isResolved('other', idx)).toBe(false);
  });
  it('the title index is built once per titles map, not per editor update', () => {
    const titles = { 'a.md': { path: 'a.md', title: 'A' } };
    expect(titleIndex(titleList(titles))).toBe(titleIndex(titleList(titles)));
    const changed = { ...titles, 'b.md': { path: 'b.md', title: 'B' } };
    expect(isResolved('b', titleIndex(titleList(changed)))).toBe(true);
    expect(isResolved('b', titleIndex(titleList(titles)))).toBe(false);
  });
  it('callout words map to their look', () => {
    expect([calloutLook('TIP'), calloutLook('faq'), calloutLook('bug'), calloutLook('cite'), calloutLook('whatever')]).toEqual([
      'tip', 'warning', 'danger', 'quote', 'note',
    ]);
  });
  it('the body skips a leading front matter', () => {
    expect(bodyOf('---\na: 1\n---\nbody')).toBe('body');
    expect(bodyOf('\uFEFF---\n...\nx')).toBe('x');
    expect(bodyOf('no front')).toBe('no front');
  });
});

describe('typing filter and completions', () => {
  it('narrows a typed replacement to the part that differs', async () => {
    const { minimalTyping } = await import('./commands');
    const s = EditorState.create({ doc: 'hello world', extensions: [minimalTyping] });
    const tr = s.update({ changes: { from: 0, to: 11, insert: 'hello there world' }, userEvent: 'input.type' });
    const seen: [number, number, string][] = [];
    tr.changes.iterChanges((a, b, _c, _d, ins) => void seen.push([a, b, ins.toString()]));
    expect(seen).toEqual([[6, 6, 'there ']]);
    expect(tr.state.doc.toString()).toBe('hello there world');
  });
  const titles = () => [
    { path: 'a/Project.md', title: 'Project plan' },
    { path: 'b/Other.md', title: 'Other' },
  ];
  async function complete(s: EditorState) {
    const { wikilinkSource } = await import('./livePreview');
    const { CompletionContext } = await import('@codemirror/autocomplete');
    return wikilinkSource(titles)(new CompletionContext(s, s.selection.main.head, false));
  }
  // Accepts the first option the way the completion list does.
  async function accept(v: EditorView) {
    const r = (await complete(v.state))!;
    const o = r.options[0];
    (o.apply as (v: EditorView, c: typeof o, from: number, to: number) => void)(v, o, r.from, v.state.selection.main.head);
  }
  it('offers wikilink targets from titles and file names', async () => {
    const r = await complete(EditorState.create({ doc: 'see [[pro', selection: { anchor: 9 } }));
    expect(r?.from).toBe(6);
    expect(r?.options.map((o) => [o.label, o.detail])).toEqual([['Project', 'Project plan']]);
  });
  it('narrows a complete list in the keystroke that grows the query, and asks again otherwise', async () => {
    const { CompletionContext } = await import('@codemirror/autocomplete');
    const r = (await complete(EditorState.create({ doc: 'see [[', selection: { anchor: 6 } })))!;
    const after = (doc: string) => r.update!(r, 6, doc.length, new CompletionContext(EditorState.create({ doc }), doc.length, false));
    expect(r.options.map((o) => o.label)).toEqual(['Project', 'Other']);
    expect(after('see [[pl')?.options.map((o) => o.label)).toEqual(['Project']);
    expect(after('see [[ot')?.options.map((o) => o.label)).toEqual(['Other']);
    expect(after('see [[x')?.options).toEqual([]);
    // a query that does not extend the one listed, or leaves the link, is asked again
    const narrowed = after('see [[o')!;
    expect(narrowed.update!(narrowed, 6, 6, new CompletionContext(EditorState.create({ doc: 'see [[' }), 6, false))).toBeNull();
    expect(after('see [[p]')).toBeNull();
    // a list cut at its cap may miss what a longer query finds: it is asked again
    const { wikilinkSource } = await import('./livePreview');
    const many = Array.from({ length: 60 }, (_, i) => ({ path: `n${i}.md`, title: `Note ${i}` }));
    const capped = wikilinkSource(() => many)(new CompletionContext(EditorState.create({ doc: '[[' }), 2, false))!;
    expect([capped.options.length, capped.update]).toEqual([50, undefined]);
  });
  it.each([
    ['nothing after the cursor', 'see [[pro|', 'see [[Project]]|'],
    ['the brackets closed for it', 'see [[pro|]] more', 'see [[Project]]| more'],
    ['one bracket after it', 'see [[pro|] more', 'see [[Project]]| more'],
  ])('accepting a wikilink with %s ends it in one "]]", the caret after it', async (_n, before, after) => {
    const v = view(before);
    await accept(v);
    const { head } = v.state.selection.main;
    expect(v.state.sliceDoc(0, head) + '|' + v.state.sliceDoc(head)).toBe(after);
  });
  it('typing "[[" with bracket closing, then accepting, gives one "]]"', async () => {
    const { closeBrackets, insertBracket } = await import('@codemirror/autocomplete');
    const v = new EditorView({ state: EditorState.create({ doc: 'see ', selection: { anchor: 4 }, extensions: [closeBrackets()] }) });
    for (const ch of ['[', '[']) v.dispatch(insertBracket(v.state, ch)!);
    v.dispatch(v.state.replaceSelection('pro'), { userEvent: 'input.type' });
    expect(v.state.doc.toString()).toBe('see [[pro]]');
    await accept(v);
    expect([v.state.doc.toString(), v.state.selection.main.head]).toEqual(['see [[Project]]', 15]);
  });
});

describe('highlight syntax', () => {
  it.each([
    ['a ==marked== b', 'Highlight', true],
    ['a === b', 'Highlight', false],
  ])('%j', async (doc, node, found) => {
    const { markdownLanguage } = await import('@codemirror/lang-markdown');
    const { syntaxTree, ensureSyntaxTree } = await import('@codemirror/language');
    const { highlightSyntax } = await import('./dialect');
    const s = EditorState.create({ doc, extensions: [markdown({ base: markdownLanguage, extensions: [highlightSyntax] })] });
    ensureSyntaxTree(s, s.doc.length, 60_000);
    let seen = false;
    syntaxTree(s).iterate({ enter: (n) => void (n.name === node && (seen = true)) });
    expect(seen).toBe(found);
  });
});
