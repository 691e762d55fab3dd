import { describe, expect, it } from 'vitest';
import { parseDelimited, delimiterFor } from './csv';
import { clampZoom, contentHashOf, officeGate, tooBigMessage, zoomKey, MAX_CODE_BYTES, MAX_CSV_BYTES, XLSX_CONFIRM_BYTES, DOCX_CONFIRM_BYTES } from './limits';
import { isUnsafeUrl, sanitizeToFragment } from './sanitize';
import { maxBytesFor } from '../sync/fileTypes';

const MiB = 1024 * 1024;

describe('delimited text', () => {
  it.each([
    ['quoted pair of quotes', '"a""b",c', [['a"b', 'c']]],
    ['quote inside an unquoted field stays', 'ab"c,d', [['ab"c', 'd']]],
    ['text after a closing quote is appended', '"ab"cd,e', [['abcd', 'e']]],
    ['delimiters and line ends inside quotes', '"x,\ny",z', [['x,\ny', 'z']]],
    ['unclosed quote runs to the end', '"abc\nd', [['abc\nd']]],
    ['byte-order mark skipped', '\ufeff"h",i', [['h', 'i']]],
    ['LF, CR and CRLF all end rows', 'a\nb\rc\r\nd', [['a'], ['b'], ['c'], ['d']]],
    ['final line end adds no row', 'a,b\n', [['a', 'b']]],
    ['blank line is an empty row', 'a\n\nb', [['a'], [''], ['b']]],
    ['trailing delimiter keeps an empty field', 'a,', [['a', '']]],
    ['empty text has no rows', '', []],
  ])('%s', (_n, text, rows) => {
    expect(parseDelimited(text, ',').rows).toEqual(rows);
  });

  it('counts every row and column but keeps only the caps', () => {
    const line = Array.from({ length: 5 }, (_, i) => `c${i}`).join(',');
    const text = Array.from({ length: 7 }, () => line).join('\n') + '\nwide,' + 'x,'.repeat(9) + 'x';
    const t = parseDelimited(text, ',', 3, 4);
    expect(t.rows.length).toBe(3);
    expect(t.rows[0]).toEqual(['c0', 'c1', 'c2', 'c3']);
    expect([t.totalRows, t.totalCols, t.truncated]).toEqual([8, 11, true]);
    expect(parseDelimited('a,b\nc', ',').truncated).toBe(false);
  });

  it('uses tabs for .tsv only', () => {
    expect(delimiterFor('x/Data.TSV')).toBe('\t');
    expect(delimiterFor('x/data.csv')).toBe(',');
    expect(parseDelimited('a\tb,c', '\t').rows).toEqual([['a', 'b,c']]);
  });
});

describe('size gates', () => {
  const xlsxLimit = maxBytesFor('xlsx');
  it.each([
    ['workbook', 5 * MiB, 'ok', null],
    ['workbook', 12 * MiB, 'ask', 'This workbook is 12.0 MB. Reading it may take a few seconds.'],
    ['workbook', 30 * MiB, 'refuse', 'This workbook is 30.0 MB — over the 25.0 MB limit.'],
    ['document', 12 * MiB, 'ask', 'This document is 12.0 MB. Rendering it may take a few seconds.'],
    ['document', 30 * MiB, 'refuse', 'This document is 30.0 MB — over the 25.0 MB limit.'],
  ] as const)('%s of %i bytes: %s', (what, size, kind, message) => {
    const g = officeGate(what, size, xlsxLimit, what === 'workbook' ? XLSX_CONFIRM_BYTES : DOCX_CONFIRM_BYTES, false);
    expect(g.kind).toBe(kind);
    if (message) expect('message' in g && g.message).toBe(message);
  });
  it('a confirmed large file opens, an over-limit one never does', () => {
    expect(officeGate('workbook', 12 * MiB, 25 * MiB, 10 * MiB, true).kind).toBe('ok');
    expect(officeGate('workbook', 30 * MiB, 25 * MiB, 10 * MiB, true).kind).toBe('refuse');
  });
  it('code and table limits', () => {
    expect(tooBigMessage(MAX_CODE_BYTES, MAX_CODE_BYTES, false)).toBeNull();
    expect(tooBigMessage(MAX_CODE_BYTES + 1, MAX_CODE_BYTES, false)).toBe('This file is larger than 10 MB, too big to open here.');
    expect(tooBigMessage(MAX_CSV_BYTES + 1, MAX_CSV_BYTES, true)).toBe('This file is larger than 5 MB, too big to open as a table here.');
  });
});

describe('card and zoom rules', () => {
  it.each([
    ['0123456789abcdef.png', '0123456789abcdef'], ['0123456789ABCDEF.pdf', '0123456789ABCDEF'],
    ['0123456789abcde.png', null], ['0123456789abcdefa.png', null], ['0123456789abcdeg.png', null], ['0123456789abcdef', null],
  ])('hash chip of %s', (name, hash) => expect(contentHashOf(name)).toBe(hash));
  it('clamps zoom and reads zoom keys', () => {
    expect([clampZoom(0.01), clampZoom(50), clampZoom(NaN), clampZoom(Infinity), clampZoom(2)]).toEqual([0.1, 10, 1, 1, 2]);
    const k = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean }>) =>
      zoomKey({ key, ctrlKey: false, metaKey: false, altKey: false, ...mods });
    expect([k('=', { ctrlKey: true }), k('_', { metaKey: true }), k('0', { ctrlKey: true }), k('+', { ctrlKey: true, altKey: true }), k('=', {})])
      .toEqual(['in', 'out', 'reset', null, null]);
  });
});

describe('sanitiser', () => {
  const html = (frag: DocumentFragment) => {
    const d = document.createElement('div');
    d.append(frag);
    return d.innerHTML;
  };
  it('strips scripts, handlers, styles and unsafe links', () => {
    const out = html(sanitizeToFragment(
      '<p onclick="x()" style="color:red">Hi<script>alert(1)</script><style>p{}</style>' +
      '<a href="javascript:alert(1)">j</a><a href="https://e.example/x">w</a><iframe src="https://e.example"></iframe></p>' +
      '<svg><a xlink:href="javascript:1"><text>t</text></a></svg><img src=x onerror="alert(1)">',
    ));
    expect(out).not.toMatch(/script|onclick|onerror|style|javascript|iframe|alert/i);
    expect(out).toContain('<a data-href="https://e.example/x" class="cm-md-link">w</a>');
    expect(out).toContain('<p>Hi');
  });
  it('keeps only data:image sources by default', () => {
    const out = html(sanitizeToFragment(
      '<img alt="a" src="data:image/png;base64,AAAA"><img alt="b" src="https://e.example/t.png"><img alt="c" src="data:text/html,<b>">' +
      '<img alt="d" src="file:///etc/passwd"><img alt="e">',
    ));
    expect(out).toBe('<img alt="a" src="data:image/png;base64,AAAA">');
  });
  it.each([
    [' JaVa\nscript:x', true], ['vbscript:x', true], ['data:text/html,x', true], ['data:image/png,x', false], ['https://x', false],
  ])('unsafe url %j: %s', (u, bad) => expect(isUnsafeUrl(u)).toBe(bad));
});
