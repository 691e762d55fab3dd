import { afterEach, describe, expect, it, vi } from 'vitest';
import { EditorState, Text } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { ensureSyntaxTree } from '@codemirror/language';
import {
  cellText, deleteColumn, deleteRow, insertColumnAfter, insertRowAfter, parseTableAt, setAlign, setCell, shownCellText, sortChanges,
} from './tables';
import { altWithWidth, parseAlt, vaultTarget, sizeText } from './embeds';
import { DiagramJobs, DIAGRAM_CACHE_SIZE, diagramErrorText } from './diagrams';
import { htmlFence, htmlToMarkdown, planPaste, attachmentPathOf, cleanCopyHtml } from './clipboard';
import { blockRanges } from './blocks';
import { richContent } from './richBlocks';
import { TABLE_CHANGED, TABLE_MOVED } from './tableWidget';

Range.prototype.getClientRects = (() => Object.assign([], { item: () => null })) as never;
Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON() {} });

const table = (s: string) => parseTableAt(Text.of(s.split('\n')), 0, s.length)!;
const apply = (s: string, changes: unknown[]) => EditorState.create({ doc: s }).update({ changes: sortChanges(changes as never) as never }).state.doc.toString();

describe('tables', () => {
  const T = '| a | b |\n| --- | :-: |\n| 1 | 2 |';

  it('reads header, delimiter, alignment and cells; escaped pipes stay inside a cell', () => {
    const t = table('| x \\| y | z |\n|:--|--:|\n|  | w |');
    expect(t.header.cells.map((c) => c.raw)).toEqual(['x \\| y', 'z']);
    expect(t.aligns).toEqual(['left', 'right']);
    expect(t.rows[0].cells.map((c) => c.raw)).toEqual(['', 'w']);
    expect(shownCellText('x \\| y')).toBe('x | y');
  });

  it.each([
    ['a|b', 'a\\|b'],
    ['a\\|b', 'a\\|b'],
    ['two\nlines ', 'two lines'],
  ])('cell text %j is written %j', (typed, want) => expect(cellText(typed)).toBe(want));

  it.each([
    ['set a cell', (t: ReturnType<typeof table>) => setCell(t, 1, 1, 'x|y'), '| a | b |\n| --- | :-: |\n| 1 | x\\|y |'],
    ['create a cell past the row end', (t: ReturnType<typeof table>) => setCell(t, 1, 3, 'n'), '| a | b |\n| --- | :-: |\n| 1 | 2 |  | n |'],
    ['insert a row below the header', (t: ReturnType<typeof table>) => insertRowAfter(t, -1), '| a | b |\n| --- | :-: |\n|  |  |\n| 1 | 2 |'],
    ['insert a row after the last', (t: ReturnType<typeof table>) => insertRowAfter(t, 1), '| a | b |\n| --- | :-: |\n| 1 | 2 |\n|  |  |'],
    ['delete a row', (t: ReturnType<typeof table>) => deleteRow(t, 1), '| a | b |\n| --- | :-: |'],
    ['insert a column first', (t: ReturnType<typeof table>) => insertColumnAfter(t, -1), '|  | a | b |\n| --- | --- | :-: |\n|  | 1 | 2 |'],
    ['insert a column after the first', (t: ReturnType<typeof table>) => insertColumnAfter(t, 0), '| a |  | b |\n| --- | --- | :-: |\n| 1 |  | 2 |'],
    ['delete the first column', (t: ReturnType<typeof table>) => deleteColumn(t, 0), '| b |\n| :-: |\n| 2 |'],
    ['delete the last column', (t: ReturnType<typeof table>) => deleteColumn(t, 1), '| a |\n| --- |\n| 1 |'],
    ['align right', (t: ReturnType<typeof table>) => setAlign(t, 0, 'right'), '| a | b |\n| ---: | :-: |\n| 1 | 2 |'],
  ])('%s', (_name, build, want) => {
    expect(apply(T, build(table(T)))).toBe(want);
  });

  it('a table without a delimiter row is edited with its first line as the header', () => {
    const s = 'a | b\nc | d';
    const t = table(s);
    expect(t.delimiter).toBeNull();
    expect(t.rows.map((r) => r.cells.map((c) => c.raw))).toEqual([['c', 'd']]);
    expect(apply(s, setCell(t, 1, 0, 'C'))).toBe('a | b\nC | d');
    expect(apply(s, insertRowAfter(t, -1))).toBe('a | b\n|  |  |\nc | d');
    expect(deleteColumn(table('| only |'), 0)).toEqual([]);
  });
});

describe('table widget commits', () => {
  const views: EditorView[] = [];
  afterEach(() => views.splice(0).forEach((v) => v.destroy()));
  function mount(doc: string) {
    const state = EditorState.create({ doc, extensions: [markdown({ base: markdownLanguage }), blockRanges, richContent({})] });
    ensureSyntaxTree(state, state.doc.length, 60_000);
    const view = new EditorView({ state, parent: document.body.appendChild(document.createElement('div')) });
    views.push(view);
    return view;
  }
  const cell = (view: EditorView, r: number, c: number) => view.dom.querySelector(`[data-row="${r}"][data-col="${c}"]`) as HTMLElement;
  const press = (el: Element) => el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
  const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

  it('a changed cell is refused once and written on the next commit; an edit elsewhere survives', () => {
    const view = mount('intro\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n');
    press(cell(view, 1, 0));
    const input = view.dom.querySelector('.cm-md-cell-input') as HTMLInputElement;
    input.value = 'one';
    // A collaborator edits another cell: the open input stays and both edits survive.
    const other = view.state.doc.toString().lastIndexOf('2');
    view.dispatch({ changes: { from: other, to: other + 1, insert: 'two' } });
    expect(view.dom.querySelector('.cm-md-cell-input')).toBe(input);
    // ...then this very cell.
    const mine = view.state.doc.toString().lastIndexOf('| 1 |') + 2;
    view.dispatch({ changes: { from: mine, to: mine + 1, insert: '9' } });
    key(input, 'Tab');
    expect(view.state.doc.toString()).toBe('intro\n\n| a | b |\n| --- | --- |\n| 9 | two |\n');
    expect(view.dom.querySelector('.cm-md-table-note')?.textContent).toBe(TABLE_CHANGED);
    key(input, 'Tab');
    expect(view.state.doc.toString()).toBe('intro\n\n| a | b |\n| --- | --- |\n| one | two |\n');
  });

  it('a table gone from its place is not written', () => {
    const view = mount('| a | b |\n| --- | --- |\n| 1 | 2 |\n\nafter');
    press(cell(view, 1, 1));
    const input = view.dom.querySelector('.cm-md-cell-input') as HTMLInputElement;
    input.value = 'changed';
    const note = view.dom.querySelector('.cm-md-table-note') as HTMLElement;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: 'no table any more' } });
    expect(view.state.doc.toString()).toBe('no table any more');
    expect(note.textContent).toBe(TABLE_MOVED);
  });
});

describe('embeds', () => {
  it.each([
    ['Cat|300', { alt: 'Cat', width: 300 }],
    ['Cat | 300x200 ', { alt: 'Cat', width: 300 }],
    ['Cat|0', { alt: 'Cat|0', width: null }],
    ['Cat|123456', { alt: 'Cat|123456', width: null }],
    ['plain', { alt: 'plain', width: null }],
  ])('alt %j', (alt, want) => expect(parseAlt(alt)).toMatchObject(want));

  it('a resize appends the width, then rewrites only the digits, clamped', () => {
    expect(altWithWidth('Cat', 250.4)).toBe('Cat|250');
    expect(altWithWidth('Cat|250', 10)).toBe('Cat|32');
    expect(altWithWidth('Cat|250x90', 9000)).toBe('Cat|4000');
  });

  it.each([
    ['https://x.example/a.png', null],
    ['data:image/png;base64,AA', null],
    ['/attachments/a.png', 'attachments/a.png'],
    ['./pics/My%20cat.png?x=1', 'pics/My cat.png'],
    ['../up.png', null],
    ['', null],
  ])('vault target of %j is %j', (url, want) => expect(vaultTarget(url)).toBe(want));

  it.each([
    [512, '512 B'],
    [1536, '2 KB'],
    [1.5 * 1024 * 1024, '1.5 MB'],
    [12.4 * 1024 * 1024, '12 MB'],
  ])('size %d reads %s', (n, want) => expect(sizeText(n)).toBe(want));
});

describe('diagram jobs', () => {
  afterEach(() => vi.useRealTimers());

  it('requests within 300 ms share one render; a cached result comes at once; the oldest leaves first', async () => {
    vi.useFakeTimers();
    const render = vi.fn(async (src: string) => `<svg>${src}</svg>`);
    const jobs = new DiagramJobs(render);
    const seen: string[] = [];
    const stopA = jobs.request('graph A', 'light', (r) => seen.push('a' + ('svg' in r ? r.svg : r.error)));
    vi.advanceTimersByTime(200);
    stopA();
    jobs.request('graph A', 'light', (r) => seen.push('b' + ('svg' in r ? r.svg : '')));
    vi.advanceTimersByTime(299);
    expect(render).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(render).toHaveBeenCalledTimes(1);
    expect(seen).toEqual(['b<svg>graph A</svg>']);
    jobs.request('graph A', 'light', (r) => seen.push('c' + ('svg' in r ? r.svg : '')));
    expect(seen.at(-1)).toBe('c<svg>graph A</svg>');
    // A request everyone left before it started never renders.
    jobs.request('gone', 'light', () => {})();
    await vi.advanceTimersByTimeAsync(400);
    expect(render).toHaveBeenCalledTimes(1);
    for (let i = 0; i < DIAGRAM_CACHE_SIZE; i++) jobs.request(`g${i}`, 'dark', () => {});
    await vi.advanceTimersByTimeAsync(400);
    expect(jobs.cached(`light\u0000graph A`)).toBeUndefined();
    expect(jobs.cached(`dark\u0000g0`)).toBeDefined();
  });

  it.each([
    ['\n  Parse error on line 2: \nmore', 'Diagram error: Parse error on line 2:'],
    ['', 'Diagram error: could not be drawn'],
    ['x'.repeat(200), `Diagram error: ${'x'.repeat(160)}`],
  ])('error text of %j', (msg, want) => expect(diagramErrorText(msg)).toBe(want));
});

describe('HTML to Markdown', () => {
  it.each([
    ['<h2> Title </h2><p>Some <b>bold</b> and <i> it </i> text</p>', '## Title\n\nSome **bold** and  *it*  text'],
    ['<table><tr><th>A</th><th>B|C</th></tr><tr><td>1</td></tr></table>', '| A | B\\|C |\n| --- | --- |\n| 1 |  |'],
    ['<ul><li>one<ul><li>inner</li></ul></li><li>two</li></ul>', '- one\n  - inner\n- two'],
    ['<ol start="3"><li>c</li><li>d</li></ol>', '3. c\n4. d'],
    ['<pre><code class="language-js">let a = 1;\n</code></pre>', '```js\nlet a = 1;\n```'],
    ['<p><a href="javascript:alert(1)">bad</a> <a href="https://x.example">good</a></p>', 'bad [good](https://x.example)'],
    ['<blockquote><p>q1</p><p>q2</p></blockquote>', '> q1\n> \n> q2'],
    ['<p>a<br>b</p><script>x()</script><hr>', 'a  \nb\n\n---'],
    ['<p><code> a   b </code> <img src="p.png" alt="pic"></p>', '`a b` ![pic](p.png)'],
  ])('%s', (html, want) => expect(htmlToMarkdown(html)).toBe(want));
});

describe('paste order', () => {
  function data(items: Record<string, string>, files: File[] = []): DataTransfer {
    return {
      getData: (t: string) => items[t] ?? '',
      items: files.map((f) => ({ kind: 'file', getAsFile: () => f })),
      files,
    } as unknown as DataTransfer;
  }
  const png = new File([new Uint8Array([1])], 'shot.png', { type: 'image/png' });

  it.each([
    ['embedded images first', data({ 'text/html': '<img src="data:image/png;base64,AA">', 'text/plain': 'x' }, [png]), '', true, 'embedded'],
    ['embedded images need a saver', data({ 'text/html': '<p>t <img src="data:image/png;base64,AA"></p>', 'text/plain': 't' }), '', false, 'insert'],
    ['then files', data({ 'text/plain': '' }, [png]), '', true, 'file'],
    ['an unknown file is no attachment', data({ 'text/plain': '' }, [new File(['x'], 'a.zzz')]), '', true, null],
    ['a URL over a selection', data({ 'text/plain': ' https://x.example/a ' }), 'word', true, 'link'],
    ['a URL without a selection is plain', data({ 'text/plain': 'https://x.example/a' }), '', true, null],
    ['HTML source becomes a fence', data({ 'text/plain': '<div>hi</div>' }), '', true, 'insert'],
    ['rich HTML differing from the text', data({ 'text/html': '<b>bold</b>', 'text/plain': 'bold' }), '', true, 'insert'],
    ['rich HTML equal to the text', data({ 'text/html': '<p>same</p>', 'text/plain': 'same' }), '', true, null],
  ] as const)('%s', (_n, dt, selected, canSave, kind) => {
    const plan = planPaste(dt, selected, canSave);
    expect(plan?.kind ?? null).toBe(kind);
  });

  it('link and fence texts', () => {
    expect(planPaste(data({ 'text/plain': 'https://x.example' }), 'site', true)).toEqual({ kind: 'link', text: '[site](https://x.example)' });
    expect(htmlFence('<pre>````</pre>')).toBe('`````html\n<pre>````</pre>\n`````');
    expect(htmlFence('<p>x</p>')).toBe('```html\n<p>x</p>\n```');
  });
});

describe('copy', () => {
  it.each([
    ['Notes/a.md', '../attachments/p.png', 'attachments/p.png'],
    ['a.md', '/attachments/x%20y.png', 'attachments/x y.png'],
    ['a.md', 'attachments', null],
    ['a.md', 'https://x.example/attachments/p.png', null],
    ['a.md', '../../attachments/p.png', null],
    ['a.md', 'other/p.png', null],
    ['a.md', '%E0%A4%A', null],
  ])('in %s, %j is the attachment %j', (note, target, want) => expect(attachmentPathOf(note, target)).toBe(want));

  it('keeps only the copy allowlist', () => {
    const root = document.createElement('div');
    root.innerHTML =
      '<h1 id="x" style="c">T</h1><p><a href="javascript:1">j</a><a href="https://ok.example" onclick="1">k</a>' +
      '<img src="file:///etc/p.png"><img src="data:image/png;base64,AA" alt="a"></p><script>1</script><input value="v">';
    expect(cleanCopyHtml(root, new Set())).toBe('<h1>T</h1><p><a>j</a><a href="https://ok.example">k</a><img><img src="data:image/png;base64,AA" alt="a"></p>');
  });
});

describe('pasting embedded images', () => {
  const views: EditorView[] = [];
  afterEach(() => views.splice(0).forEach((v) => v.destroy()));
  function paste(view: EditorView, html: string) {
    const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(event, 'clipboardData', { value: { getData: (t: string) => (t === 'text/html' ? html : ''), items: [], files: [] } });
    view.contentDOM.dispatchEvent(event);
  }
  async function mount(save: (b: Uint8Array, ext: string) => Promise<string>) {
    const { clipboardHandlers } = await import('./clipboard');
    const view = new EditorView({ doc: 'x', extensions: [clipboardHandlers({ saveAttachment: save })], parent: document.body });
    view.dispatch({ selection: { anchor: 1 } });
    views.push(view);
    return view;
  }

  it('stores each distinct image once and inserts Markdown with the stored paths', async () => {
    const save = vi.fn(async (_b: Uint8Array, ext: string) => `/attachments/h.${ext}`);
    const view = await mount(save);
    paste(view, '<p>see <img alt="a" src="data:image/png;base64,AAEC"> and <img alt="b" src="data:image/png;base64,AAEC"></p>');
    await vi.waitFor(() => expect(view.state.doc.toString()).toBe('xsee ![a](/attachments/h.png) and ![b](/attachments/h.png)'));
    expect(save).toHaveBeenCalledTimes(1);
    expect([...save.mock.calls[0][0]]).toEqual([0, 1, 2]);
  });

  it.each([
    ['an unknown type', '<img src="data:application/x-unknown;base64,AA">', 'This embedded clipboard file type is not supported.'],
    ['no base64', '<img src="data:image/png,raw">', 'This embedded clipboard file type is not supported.'],
  ])('refuses %s and leaves the note unchanged', async (_n, html, message) => {
    const notices = await import('../sync/notices');
    const seen: string[] = [];
    const off = notices.subscribeNotices((l) => l.forEach((n) => seen.push(n.text)));
    const save = vi.fn(async () => '/attachments/x.png');
    const view = await mount(save);
    paste(view, html);
    await vi.waitFor(() => expect(seen).toContain(`Could not paste attachments: ${message}`));
    expect(view.state.doc.toString()).toBe('x');
    expect(save).not.toHaveBeenCalled();
    off();
  });

  it('drops the paste when the note changed while the images were stored', async () => {
    let release: () => void = () => {};
    const save = vi.fn(() => new Promise<string>((ok) => (release = () => ok('/attachments/h.png'))));
    const view = await mount(save);
    paste(view, '<img alt="a" src="data:image/png;base64,AA">');
    await vi.waitFor(() => expect(save).toHaveBeenCalled());
    view.dispatch({ changes: { from: 0, insert: 'typed ' } });
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(view.state.doc.toString()).toBe('typed x');
  });
});

describe('block widgets after edits', () => {
  // What the replaced blocks show, as a fresh state would show it.
  const shown = (s: EditorState) => {
    const out: string[] = [];
    s.facet(EditorView.decorations).forEach((d) => {
      if (typeof d === 'function') return;
      d.between(0, s.doc.length, (from, to, deco) => {
        const w = deco.spec.widget as { source?: string; html?: string; code?: string } | undefined;
        if (w && deco.spec.block) out.push(`${from}-${to} ${w.source ?? w.html ?? w.code}`);
      });
    });
    return out;
  };
  const open = (doc: string) => {
    const s = EditorState.create({ doc, extensions: [markdown({ base: markdownLanguage }), blockRanges, richContent({})] });
    ensureSyntaxTree(s, s.doc.length, 60_000);
    return s.update({}).state;
  };
  const doc = 'intro\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n<div>\nhi\n</div>\n\n```mermaid\ngraph\n```\n\nend\n';
  it.each([
    ['a key before the blocks', 2, 2, 'x'],
    ['a key in a table cell', doc.indexOf('1 |'), doc.indexOf('1 |') + 1, '9'],
    ['a key in the HTML block', doc.indexOf('hi'), doc.indexOf('hi'), 'oh '],
    ['a key in the diagram', doc.indexOf('graph') + 5, doc.indexOf('graph') + 5, ' TD'],
    ['a line joined onto a table row', doc.indexOf('\n\n<div>'), doc.indexOf('\n\n<div>') + 1, ''],
  ])('%s', (_name, from, to, insert) => {
    let s = open(doc);
    s = s.update({ changes: { from, to, insert } }).state;
    ensureSyntaxTree(s, s.doc.length, 60_000);
    s = s.update({}).state;
    expect(shown(s)).toEqual(shown(open(s.doc.toString())));
    expect(shown(s).length).toBeGreaterThan(0);
  });
});
