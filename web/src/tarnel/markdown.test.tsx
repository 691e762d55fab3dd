// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { Markdown, StreamingMarkdown, advanceStream, safeLink, CUT_NOTE, MAX_CHARS, type StreamState } from './markdown';

const html = (text: string) => renderToStaticMarkup(<Markdown text={text} />);
const count = (s: string, tag: string) => s.split(`<${tag}`).length - 1;

describe('Markdown', () => {
  it('cuts 9,000 list items to 8,000 elements with the note', () => {
    const out = html(Array.from({ length: 9000 }, (_, i) => `- item ${i}`).join('\n'));
    expect(count(out, 'li')).toBeLessThan(8000);
    expect(count(out, 'li') + count(out, 'ul')).toBeLessThanOrEqual(8000);
    expect(out).toContain(CUT_NOTE);
    expect(html('- a\n- b')).not.toContain(CUT_NOTE);
  });

  it.each([
    ['javascript:alert(1)', false],
    ['https://user:pw@example.com/', false],
    ['https://example.com/a', true],
    ['ftp://example.com/', false],
    [' https://example.com', false],
    [`https://example.com/${'a'.repeat(2100)}`, false],
  ])('link %s is active: %s', (href, ok) => {
    expect(!!safeLink(href)).toBe(ok);
  });

  it('shows raw HTML and credentialed links as text', () => {
    const out = html('<script>alert(1)</script>\n\n[x](javascript:alert(1)) [y](https://u:p@h.example/)');
    expect(out).not.toContain('<script');
    expect(out).toContain('&lt;script&gt;');
    expect(count(out, 'a')).toBe(0);
    expect(count(html('[ok](https://example.com)'), 'a')).toBe(1);
  });

  it.each([
    ['- [x] erledigt\n- [ ] offen', '<li class="task"><input type="checkbox" disabled="" aria-label="Aufgabe" checked=""/>erledigt</li>'],
    ['- [x] lose\n\n- [ ] Liste', '<li class="task"><input type="checkbox" disabled="" aria-label="Aufgabe" checked=""/><p>lose</p></li>'],
    ['```python\ndef f(): pass\n```', '<pre data-lang="python"><span class="code-lang">python</span><code>def f(): pass</code></pre>'],
  ])('draws %j without its raw markers', (text, expected) => {
    const out = html(text);
    expect(out).toContain(expected);
    expect(out).not.toContain('[x]');
  });

  it('cuts nesting deeper than 24 levels', () => {
    const out = html('>'.repeat(40) + ' tief');
    expect(count(out, 'blockquote')).toBeLessThanOrEqual(24);
    expect(out).toContain(CUT_NOTE);
  });

  it('renders task items, ordered starts and code language', () => {
    const out = html('3. drei\n4. vier\n\n- [x] fertig\n\n```ts<b>\nlet a\n```');
    expect(out).toContain('<ol start="3">');
    expect(out).toContain('aria-label="Aufgabe"');
    expect(out).toContain('data-lang="tsb"');
  });
});

describe('StreamingMarkdown', () => {
  const view = (s: StreamState) => renderToStaticMarkup(
    <div className="tarnel-md">{s.chunks}{s.tail}{s.cut && <p className="tarnel-md-cut">{CUT_NOTE}</p>}</div>,
  );
  const answers = [
    '# Plan\n\nFirst a paragraph\nover two lines.\n\nSecond *one* with `code`.\n\nTitle\n===\n\nend',
    '- a\n- b\n\n- c\n\nafter the list\n\n1. x\n2. y\n\n- [x] done\n\n  still the item\n\n- next',
    '```js\nlet x = 1;\n\n\nlet y = 2;\n```\n\ntext after\n\n~~~\nopen fence\n\nstill code',
    '| a | b |\n|---|:-:|\n| 1 | 2 |\n\nnext\n\n> quoted\n>\n> more\n\nout again',
    '<!--\n\na comment\n\n-->\n\nplain\n\n    indented code\n\n    more code\n\nend',
    'line one\r\n\r\nline two\r\n\r\n- item\r\n',
    'see [the site][r] and [x]\n\n[r]: https://example.com\n\ntail [r]',
    Array.from({ length: 40 }, (_, i) => `Paragraph ${i} with **bold** and a [link](https://example.com/${i}).`).join('\n\n'),
  ];

  it.each(answers.map((a, i) => [i, a]))('answer %i streamed character by character renders as the whole text', (_i, answer) => {
    let state: StreamState | null = null;
    // every character for the short ones; the long one in steps
    const step = answer.length > 1000 ? 7 : 1;
    for (let n = 1; n <= answer.length + step - 1; n += step) {
      const prefix = answer.slice(0, Math.min(n, answer.length));
      state = advanceStream(state, prefix);
      expect(view(state), JSON.stringify(prefix)).toBe(html(prefix));
    }
  });

  it('keeps the closed blocks it rendered and lexes only what follows them', () => {
    const first = advanceStream(null, 'one\n\ntwo\n\nthr');
    expect(first.stable).toBe('one\n\ntwo\n\n'.length);
    const next = advanceStream(first, 'one\n\ntwo\n\nthree and more');
    expect(next.chunks[0]).toBe(first.chunks[0]);
    // a new answer starts over
    expect(advanceStream(next, 'other').stable).toBe(0);
  });

  it('past the lexed length stays as it was, with the note', () => {
    const long = 'word '.repeat(MAX_CHARS / 4);
    const s = advanceStream(null, long);
    expect(s.cut).toBe(true);
    expect(advanceStream(s, long + 'more')).toMatchObject({ chunks: s.chunks, tail: s.tail, cut: true });
    expect(view(s)).toBe(html(long));
  });

  it('renders the element budget as the whole text does', () => {
    const items = Array.from({ length: 9000 }, (_, i) => `para ${i}`).join('\n\n');
    let state: StreamState | null = null;
    for (let n = 0; n <= items.length; n += 7919) state = advanceStream(state, items.slice(0, n));
    state = advanceStream(state, items);
    expect(view(state)).toBe(html(items));
    expect(renderToStaticMarkup(<StreamingMarkdown text={items} />)).toBe(html(items));
  });
});
