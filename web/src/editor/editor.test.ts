import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Compartment, EditorSelection, EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { ensureSyntaxTree, foldEffect, foldedRanges, syntaxTree, syntaxTreeAvailable } from '@codemirror/language';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { yCollab } from 'y-codemirror.next';
import { commentSyntax, highlightSyntax } from './dialect';
import { restoreCursor, restoreFolds, serializeUiState, uiStateSaver } from './commands';
import { applyReadOnly, readOnlyCompartment, readOnlyExtension, undoLocalChanges, viewInsertTarget } from './viewControls';
import { insertTarget, setInsertTarget } from './insertTarget';
import { assetResolver } from './assets';
import { foldChevrons, indentDepth, lineFoldRange, toggleLineFold } from './folding';
import { blockAt, blockRanges } from './blocks';
import { withBlockReuse } from './blockReuse';
import { createEditorState } from './createEditorState';
import { NoteBridge } from '../bridge';
import { FakeBackend } from '../bridge/fakeBackend';

// jsdom measures nothing.
Range.prototype.getClientRects = (() => Object.assign([], { item: () => null })) as never;
Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON() {} });

const md = () => markdown({ base: markdownLanguage, extensions: [highlightSyntax, ...commentSyntax] });
function parsed(doc: string, extra: unknown[] = []) {
  const s = EditorState.create({ doc, extensions: [md(), ...(extra as [])] });
  ensureSyntaxTree(s, s.doc.length, 60_000);
  return s;
}
function nodes(s: EditorState, name: string) {
  const out: string[] = [];
  syntaxTree(s).iterate({ enter: (n) => void (n.name === name && out.push(s.sliceDoc(n.from, n.to))) });
  return out;
}

describe('%% comments', () => {
  it.each([
    ['inline pair', 'a %%hidden%% b', 'InlineComment', ['%%hidden%%']],
    ['unpaired marks stay text', 'a %% b', 'InlineComment', []],
    ['a block through the closing line', 'x\n%%\nnot *shown*\n%%\ny', 'CommentBlock', ['%%\nnot *shown*\n%%']],
    ['an unclosed block runs to the end', 'x\n  %%  \nrest\nmore', 'CommentBlock', ['%%  \nrest\nmore']],
    ['a %% with text after it opens no block', '%% note\nnext', 'CommentBlock', []],
  ])('%s', (_n, doc, name, want) => {
    expect(nodes(parsed(doc), name)).toEqual(want);
  });
  it('a block hides the Markdown inside it from the parser', () => {
    expect(nodes(parsed('%%\n# not a heading\n%%'), 'ATXHeading1')).toEqual([]);
  });
});

describe('note UI state', () => {
  const doc = '# One\ntext\n## Two\nmore\n# Three\nend\n';
  const state = () => parsed(doc, [foldChevrons()]);
  it('folds and the cursor survive a round trip', () => {
    let s = state();
    const l3 = s.doc.line(3);
    s = s.update({ effects: foldEffect.of({ from: l3.to, to: s.doc.line(4).to }), selection: EditorSelection.single(2, 5) }).state;
    const saved = serializeUiState(s);
    expect(JSON.parse(saved)).toEqual({ v: 1, folds: [{ line: 3, text: '## Two' }], cursor: { anchor: 2, head: 5 } });
    const t = state();
    const u = t.update({ effects: restoreFolds(t, saved), selection: restoreCursor(t, saved)! }).state;
    expect(u.selection.main).toMatchObject({ anchor: 2, head: 5 });
    const folded: number[] = [];
    foldedRanges(u).between(0, u.doc.length, (f) => void folded.push(u.doc.lineAt(f).number));
    expect(folded).toEqual([3]);
  });
  it.each([
    ['a cursor past the end is clamped', '{"v":1,"folds":[],"cursor":{"anchor":999,"head":3}}', [doc.length, 3]],
    ['a fold state without a cursor', '{"v":1,"folds":[]}', null],
    ['a cursor of the wrong shape', '{"v":1,"folds":[],"cursor":{"anchor":"1"}}', null],
    ['another version', '{"v":2,"folds":[],"cursor":{"anchor":1,"head":1}}', null],
  ])('%s', (_n, stored, want) => {
    const sel = restoreCursor(state(), stored);
    expect(sel ? [sel.main.anchor, sel.main.head] : null).toEqual(want);
  });

  // A long note is parsed up to a stored fold far down, and not at all when nothing is folded.
  it.each([
    ['a fold far down', true],
    ['no folds', false],
  ])('a long note with %s', (_n, folded) => {
    const long = Array.from({ length: 120 }, (_, i) => `## Section ${i}\n\nsome text of section ${i}\n`).join('\n');
    parsed(long); // the parser warmed up: the budget of the opening parse covers this note
    const s = EditorState.create({ doc: long, extensions: [md(), foldChevrons()] });
    expect(syntaxTreeAvailable(s, s.doc.length)).toBe(false);
    const last = s.doc.lines - 23;
    const stored = JSON.stringify({ v: 1, folds: folded ? [{ line: last, text: s.doc.line(last).text }] : [] });
    const u = s.update({ effects: restoreFolds(s, stored) }).state;
    const at: number[] = [];
    foldedRanges(u).between(0, u.doc.length, (f) => void at.push(u.doc.lineAt(f).number));
    expect(at).toEqual(folded ? [last] : []);
    expect(syntaxTreeAvailable(s, s.doc.length)).toBe(folded);
  });

  describe('saver', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    it('saves 500 ms after the last cursor move, and a pending save when the view closes', () => {
      const saved: string[] = [];
      const view = new EditorView({ state: EditorState.create({ doc: 'abc\ndef', extensions: [uiStateSaver((j) => saved.push(j))] }) });
      view.dispatch({ selection: { anchor: 1 } });
      vi.advanceTimersByTime(300);
      view.dispatch({ selection: { anchor: 2 } });
      vi.advanceTimersByTime(499);
      expect(saved).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(JSON.parse(saved[0]).cursor).toEqual({ anchor: 2, head: 2 });
      view.dispatch({ selection: { anchor: 5 } });
      view.destroy();
      expect(saved.map((j) => JSON.parse(j).cursor.anchor)).toEqual([2, 5]);
    });
  });
});

describe('editor bound to a note bridge', () => {
  let be: FakeBackend;
  let bridge: NoteBridge;
  let view: EditorView;
  const ro = readOnlyCompartment();
  beforeEach(async () => {
    vi.useFakeTimers();
    be = new FakeBackend();
    be.files.set('n.md', 'first line');
    bridge = await NoteBridge.open(be.io(), { docId: 'd', path: 'n.md' });
    await vi.advanceTimersByTimeAsync(1_000);
    view = new EditorView({
      state: createEditorState({
        doc: bridge.text.toString(),
        collab: true,
        path: 'n.md',
        extraExtensions: [yCollab(bridge.text, null, { undoManager: bridge.undo }), ro.of(readOnlyExtension(false))],
      }),
    });
  });
  afterEach(() => {
    view.destroy();
    bridge.destroy();
    vi.useRealTimers();
  });
  const type = (at: number, text: string) => view.dispatch({ changes: { from: at, insert: text }, userEvent: 'input.type' });

  it('dropped text goes after the selection on its own line and reaches the file', async () => {
    view.dispatch({ selection: { anchor: 5 } });
    const target = viewInsertTarget(view);
    expect(target.insert('dropped')).toBe(true);
    expect(view.state.doc.toString()).toBe('first\ndropped line');
    expect(view.state.selection.main.head).toBe(13);
    view.dispatch({ selection: { anchor: 0 } });
    target.insert('top ');
    expect(bridge.serialize()).toBe('top first\ndropped line');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(be.files.get('n.md')).toBe('top first\ndropped line');
  });

  it('a read-only note refuses drops and typing; becoming editable again accepts them', () => {
    const target = viewInsertTarget(view);
    applyReadOnly(view, ro, true);
    expect(target.editable()).toBe(false);
    expect(target.insert('x')).toBe(false);
    expect(view.state.readOnly).toBe(true);
    expect(bridge.serialize()).toBe('first line');
    applyReadOnly(view, ro, false);
    expect(target.editable()).toBe(true);
    expect(target.insert('y')).toBe(true);
    expect(bridge.serialize()).toBe('yfirst line');
  });

  it('losing access before confirmation undoes the local edits', async () => {
    type(10, ' typed');
    await vi.advanceTimersByTimeAsync(600);
    type(0, 'more ');
    expect(bridge.serialize()).toBe('more first line typed');
    undoLocalChanges(bridge.undo);
    expect(bridge.serialize()).toBe('first line');
    expect(view.state.doc.toString()).toBe('first line');
  });

  it('the shell sees one insert target at a time', () => {
    const a = viewInsertTarget(view);
    const b = viewInsertTarget(view);
    const clearA = setInsertTarget(a);
    const clearB = setInsertTarget(b);
    clearA();
    expect(insertTarget()).toBe(b);
    clearB();
    expect(insertTarget()).toBe(null);
  });
});

describe('asset resolution', () => {
  const r = assetResolver('notes/day/today.md', '/home/u/Vault');
  it.each([
    ['https://x.org/a.png', 'https://x.org/a.png'],
    ['data:image/png;base64,AA', 'data:image/png;base64,AA'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
    ['pic.png', '/home/u/Vault/notes/day/pic.png'],
    ['./img/../pic.png', '/home/u/Vault/notes/day/pic.png'],
    ['../../../../../etc/passwd', '/home/u/Vault/etc/passwd'],
    ['/attachments/a%20b.png', '/home/u/Vault/attachments/a b.png'],
  ])('%s', (url, want) => {
    const got = r(url);
    expect(got.startsWith('asset://localhost/') ? decodeURIComponent(got.slice('asset://localhost/'.length)) : got).toBe(want);
  });
  it('leaves everything unchanged while no vault is open', () => {
    expect(assetResolver('a.md', null)('pic.png')).toBe('pic.png');
  });
});

describe('folding', () => {
  const doc = ['# Head', 'text', '- item', '  - sub', '> quote', '> more', '', '```js', 'x', '```', '| a | b |', '| - | - |', '| c | d |', 'plain'].join('\n');
  it.each([
    [1, true], [2, false], [3, true], [5, true], [8, true], [9, false], [11, false], [14, false],
  ])('line %i can fold: %s', (line, can) => {
    expect(!!lineFoldRange(parsed(doc), line)).toBe(can);
  });
  it('a chevron press folds its line and the next press unfolds it', () => {
    const view = new EditorView({ state: parsed(doc, [foldChevrons()]) });
    expect(view.dom.querySelectorAll('.cm-foldChevron').length).toBeGreaterThanOrEqual(4);
    toggleLineFold(view, 1);
    expect(view.dom.querySelector('.cm-foldChevron')?.getAttribute('data-folded')).toBe('true');
    expect(view.dom.querySelector('.cm-foldPlaceholder')?.getAttribute('aria-label')).toBe('Folded — click to unfold');
    toggleLineFold(view, 1);
    expect(foldedRanges(view.state).size).toBe(0);
    view.destroy();
  });
  it.each([
    ['', 0], ['  x', 1], ['    x', 2], ['\tx', 2], [' \tx', 2], [' '.repeat(40) + 'x', 12],
  ])('indent depth of %j is %i', (text, depth) => {
    expect(indentDepth(text, 2, 4)).toBe(depth);
  });
});

describe('whole-document blocks', () => {
  it('finds tables, HTML blocks and diagram fences beyond the visible part', () => {
    const filler = 'para\n\n'.repeat(500);
    const doc = `${filler}| a | b |\n| - | - |\n| c | d |\n\n<div>\nx\n</div>\n\n\`\`\`mermaid\ngraph\n\`\`\`\n\n\`\`\`js\nx\n\`\`\`\n`;
    // The parse budget is wall time: with the clock held, a loaded machine cannot
    // run it out on this small note and leave the blocks to a later parse.
    vi.useFakeTimers({ toFake: ['Date'] });
    let s: EditorState;
    try {
      s = EditorState.create({ doc, extensions: [md(), blockRanges] });
    } finally {
      vi.useRealTimers();
    }
    const kinds = s.field(blockRanges).ranges.map((r) => r.kind);
    expect(kinds).toEqual(['table', 'html', 'fence']);
    expect(blockAt(s, filler.length + 3)?.kind).toBe('table');
    expect(blockAt(s, 3)).toBe(null);
  });

  // A large note's edits are scanned from the edit on (or, with blocks reused by the parser,
  // only where it parsed anew); the blocks must be those of a fresh scan.
  const paras = 'para\n\n'.repeat(5_000);
  const big = paras + paras + '| a | b |\n| - | - |\n\n' + paras + '| h |\n' + paras + '```mermaid\ng\n```\n\nend\n';
  const at = (s: string) => big.indexOf(s);
  describe.each([
    ['library parse', md],
    ['block-reusing parse', () => withBlockReuse(md())],
  ])('%s', (_p, lang) => {
    // Opened with a tree cut short (its parse budget ran out), typed into at the end before
    // the tree was whole: the blocks between must be found too.
    it('a note typed into before its first whole tree', () => {
      let t = 0;
      const clock = vi.spyOn(Date, 'now').mockImplementation(() => (t += 1_000));
      let s: EditorState;
      try {
        s = EditorState.create({ doc: big, extensions: [lang(), blockRanges] });
      } finally {
        clock.mockRestore();
      }
      expect(syntaxTree(s).length).toBeLessThan(at('| a |'));
      s = s.update({ changes: { from: big.length, insert: 'more' } }).state;
      ensureSyntaxTree(s, s.doc.length, 10_000);
      s = s.update({}).state;
      expect(s.field(blockRanges).ranges.map((r) => r.kind)).toEqual(['table', 'fence']);
    });
    // A large note opens without parsing it whole: its blocks come as far as its tree is parsed.
    it('a large note\'s blocks as its parse goes on', () => {
      const doc = '| t |\n| - |\n\n' + big;
      let s = EditorState.create({ doc, extensions: [lang(), blockRanges] });
      expect(syntaxTree(s).length).toBeLessThan(doc.length);
      expect(s.field(blockRanges).ranges.map((r) => r.kind)).toEqual(['table']);
      ensureSyntaxTree(s, doc.indexOf('| h |') + 200, 10_000);
      s = s.update({}).state;
      expect(syntaxTree(s).length).toBeLessThan(doc.length);
      expect(s.field(blockRanges).ranges.map((r) => r.kind)).toEqual(['table', 'table']);
      s = s.update({ changes: { from: 2, insert: 'x' } }).state;
      ensureSyntaxTree(s, s.doc.length, 10_000);
      s = s.update({}).state;
      expect(s.field(blockRanges).ranges.map((r) => r.kind)).toEqual(['table', 'table', 'fence']);
    });
    it.each([
      ['typing at the end', big.length, 'more', 2],
      ['a delimiter row under a line makes it a table', at('| h |') + 6, '| - |\n', 3],
      ['an opened fence swallows the blocks after it', at('| a |') - 1, '```\n', 0],
      ['a removed table row', at('| - |'), '', 1],
      ['typing near the start', 3, 'x', 2],
    ])('%s', (_, pos, insert, count) => {
      let s = EditorState.create({ doc: big, extensions: [lang(), blockRanges] });
      ensureSyntaxTree(s, s.doc.length, 10_000);
      s = s.update({}).state;
      const del = insert === '' ? '| - | - |\n'.length : 0;
      s = s.update({ changes: { from: pos, to: pos + del, insert } }).state;
      ensureSyntaxTree(s, s.doc.length, 10_000);
      s = s.update({}).state;
      const fresh = EditorState.create({ doc: s.doc, extensions: [md(), blockRanges] });
      ensureSyntaxTree(fresh, fresh.doc.length, 10_000);
      expect(s.field(blockRanges).ranges).toEqual(fresh.update({}).state.field(blockRanges).ranges);
      expect(s.field(blockRanges).ranges).toHaveLength(count);
    });
  });
});

// A long note's tree is finished on the side while keys keep restarting the editor's parse;
// the tree it ends with must be the one a fresh parse gives, code blocks' inner trees included.
describe('a long note typed into before its tree is finished', () => {
  it('ends with the tree a fresh parse gives', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const section = (i: number) => `## S${i}\n\nText **b** and [[L]] #t, a line long enough to matter.\n\n- item\n\n\`\`\`js\nconst x = ${i};\n\`\`\`\n\n`;
    const doc = Array.from({ length: 2600 }, (_, i) => section(i)).join('');
    const view = new EditorView({ state: createEditorState({ doc, collab: false, path: 'n.md' }), parent: document.body });
    try {
      // The code language loads as the first fence is met.
      await vi.waitFor(() => expect(syntaxTree(view.state).resolveInner(doc.indexOf('const') + 1).name).not.toBe('CodeText'), { timeout: 5_000 });
      for (let k = 0; k < 400 && !syntaxTreeAvailable(view.state, view.state.doc.length); k++) {
        view.dispatch({ changes: { from: k % 2 ? view.state.doc.length : 3_000 + k, insert: 'q' } });
        await vi.advanceTimersByTimeAsync(150);
      }
      expect(syntaxTreeAvailable(view.state, view.state.doc.length)).toBe(true);
      const shape = (tree: ReturnType<typeof syntaxTree>) => {
        const out: string[] = [];
        tree.iterate({ enter: (n) => void out.push(`${n.name} ${n.from}-${n.to}`) });
        return out;
      };
      // Every fence's code parsed as JavaScript, up to the end.
      const last = view.state.doc.toString().lastIndexOf('const');
      expect(syntaxTree(view.state).resolveInner(last + 1).name).toBe('const');
      const fresh = createEditorState({ doc: view.state.doc.toString(), collab: false, path: 'n.md' });
      expect(shape(syntaxTree(view.state))).toEqual(shape(ensureSyntaxTree(fresh, fresh.doc.length, 60_000)!));
    } finally {
      view.destroy();
      vi.useRealTimers();
    }
  }, 60_000);
});

describe('line numbers', () => {
  it('follow their compartment', () => {
    const compartment = new Compartment();
    const view = new EditorView({ state: createEditorState({ doc: 'a\nb', collab: false, lineNumbers: { on: true, compartment } }) });
    expect(view.dom.querySelector('.cm-lineNumbers')).not.toBeNull();
    view.dispatch({ effects: compartment.reconfigure([]) });
    expect(view.dom.querySelector('.cm-lineNumbers')).toBeNull();
    view.destroy();
  });
});

describe('front matter', () => {
  const note = (doc: string) => {
    const s = createEditorState({ doc, collab: false, path: 'n.md' });
    ensureSyntaxTree(s, s.doc.length, 60_000);
    return s;
  };
  const seen = (s: EditorState) => ({
    fm: nodes(s, 'FrontMatter'),
    setext: nodes(s, 'SetextHeading2'),
    links: nodes(s, 'Link'),
  });
  it.each([
    ['a closed block is no Markdown', '---\ntitle: Plan\ntags: [a, b]\n---\n# Body', ['---\ntitle: Plan\ntags: [a, b]\n---'], []],
    ['an empty block', '---\n---\ntext', ['---\n---'], []],
    ['an unclosed block stays Markdown', '---\ntitle\n', [], []],
    ['a --- line further down stays Markdown', 'text\n---\nmore', [], ['text\n---']],
    ['a --- line with trailing spaces opens nothing', '--- \ntitle\n---\n', [], ['title\n---']],
  ])('%s', (_n, doc, fm, setext) => {
    const s = note(doc);
    expect(seen(s)).toEqual({ fm, setext, links: [] });
  });
  it('closing the block later, past a blank line, reads the lines above as front matter; opening it again undoes that', () => {
    let s = note('---\ntitle: Plan\n\ntags: [a, b]\n');
    expect(seen(s).setext).toEqual([]);
    s = s.update({ changes: { from: s.doc.length, insert: '---\nbody' } }).state;
    ensureSyntaxTree(s, s.doc.length, 60_000);
    expect(seen(s)).toEqual({ fm: ['---\ntitle: Plan\n\ntags: [a, b]\n---'], setext: [], links: [] });
    s = s.update({ changes: { from: s.doc.length - 8, to: s.doc.length - 5 } }).state;
    ensureSyntaxTree(s, s.doc.length, 60_000);
    expect(seen(s).fm).toEqual([]);
  });
  it('its lines are drawn as source, the fences marked', () => {
    const view = new EditorView({ state: note('---\ntitle: Plan\ntags: [a, b]\n---\n# Body') });
    expect([...view.dom.querySelectorAll('.cm-line')].map((l) => l.className.replace('cm-line', '').trim())).toEqual([
      'cm-frontmatter cm-frontmatter-fence', 'cm-frontmatter', 'cm-frontmatter', 'cm-frontmatter cm-frontmatter-fence', '',
    ]);
    view.destroy();
  });
});

describe('code is opaque to wikilinks and tags', () => {
  const doc = 'Type `[[` to link, like [[Note]] `#no` #yes\n```\n[[Note]] #fenced\n```\n\n    [[Note]] #indented\n';
  const state = (d: string, at = d.length) => {
    const s = createEditorState({ doc: d, collab: false, path: 'n.md', getTitles: () => [{ path: 'Note.md', title: 'Note' }], getTags: () => [] });
    ensureSyntaxTree(s, s.doc.length, 60_000);
    return s.update({ selection: { anchor: at } }).state;
  };
  it('in the live preview', () => {
    const view = new EditorView({ state: state(doc) });
    const texts = (sel: string) => [...view.dom.querySelectorAll(sel)].map((e) => e.textContent);
    expect(texts('.cm-wikilink')).toEqual(['Note']);
    expect(texts('.cm-hashtag')).toEqual(['#yes']);
    view.destroy();
  });
  it.each([
    ['inside a code span', 'a `[[No` b', 7, null],
    ['in a fence', '```\n[[No\n```', 8, null],
    ['after a code span', 'a `[[` [[No', 11, 9],
  ])('wikilink completion %s', async (_n, d, at, from) => {
    const { wikilinkSource } = await import('./livePreview');
    const { CompletionContext } = await import('@codemirror/autocomplete');
    const r = wikilinkSource(() => [{ path: 'Note.md', title: 'Note' }])(new CompletionContext(state(d, at), at, false));
    expect(r?.from ?? null).toBe(from);
  });
  it.each([
    ['inside a code span', 'a `#ta` b', 6, null],
    ['outside code', 'a `x` #ta', 9, 6],
  ])('tag completion %s', async (_n, d, at, from) => {
    const { tagSource } = await import('./livePreview');
    const { CompletionContext } = await import('@codemirror/autocomplete');
    const r = tagSource(() => [{ name: 'tag', count: 1 }])(new CompletionContext(state(d, at), at, false));
    expect(r?.from ?? null).toBe(from);
  });
});
