// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { TreeFragment, type Tree } from '@lezer/common';
import { GFM, parseCode, parser as mdParser } from '@lezer/markdown';
import { parser as jsParser } from '@lezer/javascript';
import { blockReusingParser, reuseOf } from './blockReuse';
import { commentSyntax, frontMatterSyntax, highlightSyntax } from './dialect';

const inner = mdParser.configure([GFM, frontMatterSyntax, highlightSyntax, ...commentSyntax, parseCode({ codeParser: () => jsParser })]);
const reusing = blockReusingParser(inner, 0);

const section = (i: number) =>
  [
    `## Section ${i}`,
    '',
    `A paragraph with **bold**, ==marked==, a [[Link ${i}]] and #tag${i},`,
    'running on to a second line.',
    '',
    '- one',
    '- two',
    '',
    '  continued item',
    '',
    '> quoted',
    '> [!note] more',
    '',
    '| a | b |',
    '| - | - |',
    `| ${i} | x |`,
    '',
    '```js',
    `const x = ${i};`,
    '```',
    '',
    '<div>',
    'html',
    '</div>',
    '',
    '%%',
    'a comment',
    '%%',
    '',
    '    indented code',
    '',
    'Setext',
    '---',
    '',
    '[ref]: https://example.com',
    '',
    '***',
    '',
  ].join('\n');
const base = '---\ntitle: x\n---\n\n' + Array.from({ length: 12 }, (_, i) => section(i)).join('\n');

/** Every node, mounted code included, as name and extent. */
function shape(tree: Tree): string[] {
  const out: string[] = [];
  tree.iterate({ enter: (n) => void out.push(`${n.name} ${n.from}-${n.to}`) });
  return out;
}

type Edit = { at: string; nth?: number; del?: number; insert: string };
// Each edit applies to the text the previous ones left; `at` is a text the edit starts at.
const edits: [string, Edit][] = [
  ['a key in a paragraph', { at: 'running on', nth: 5, insert: 'q' }],
  ['a fence opened mid-note', { at: '## Section 6', insert: '```\n' }],
  ['the fence closed again', { at: '```\n## Section 6', del: 4, insert: '' }],
  ['a setext underline', { at: 'running on', nth: 3, insert: 'x\n===\n' }],
  ['a paragraph becomes a table', { at: 'A paragraph', nth: 7, insert: '| p |\n| - |\n' }],
  ['a blank line splits a paragraph', { at: 'running on', nth: 8, insert: '\n' }],
  ['a blank line removed between blocks', { at: '\n\n- one', nth: 4, del: 1, insert: '' }],
  ['a key in a list item', { at: 'continued item', nth: 2, insert: 'z' }],
  ['a key in fenced code', { at: 'const x = 9', insert: 'y' }],
  ['an unclosed comment', { at: '## Section 10', insert: '%%\n' }],
  ['a key at the very start', { at: '---\ntitle', insert: 'a' }],
  ['front matter back', { at: 'a---\ntitle', del: 1, insert: '' }],
  ['the comment closed', { at: '%%\n## Section 10', del: 3, insert: '' }],
  ['a quote before a paragraph', { at: 'A paragraph', nth: 2, insert: '> ' }],
  ['indented code after a paragraph', { at: 'running on', nth: 1, insert: 'x\n\n    code\n' }],
  ['several blocks deleted', { at: '## Section 3', del: 900, insert: '' }],
  ['a key at the very end', { at: '***\n', nth: 11, insert: 'end' }],
  ['a line indented into the list above', { at: '> quoted', nth: 4, del: 1, insert: ' ' }],
  ['a line indented into the code above', { at: 'Setext\n---', nth: 6, insert: '    ' }],
  ['a heading typed on a blank line', { at: '\n\n> quoted', nth: 5, del: 0, insert: '\n# new' }],
];

function apply(doc: string, e: Edit) {
  let from = -1;
  for (let k = 0; k <= (e.nth ?? 0); k++) from = doc.indexOf(e.at, from + 1);
  if (from < 0) throw new Error(`no "${e.at}" in the text`);
  const to = from + (e.del ?? 0);
  return { doc: doc.slice(0, from) + e.insert + doc.slice(to), change: { fromA: from, toA: to, fromB: from, toB: from + e.insert.length } };
}

describe('block-reusing Markdown parse', () => {
  it('gives the tree a full parse gives, edit after edit', () => {
    let doc = base;
    let tree = reusing.parse(doc);
    let fragments = TreeFragment.addTree(tree);
    let spliced = 0;
    for (const [what, e] of edits) {
      const next = apply(doc, e);
      doc = next.doc;
      tree = reusing.parse(doc, TreeFragment.applyChanges(fragments, [next.change]));
      fragments = TreeFragment.addTree(tree);
      if (reuseOf(tree)) spliced++;
      expect(shape(tree), what).toEqual(shape(inner.parse(doc)));
      expect(tree.length, what).toBe(doc.length);
    }
    // Most edits splice rather than parse the whole note.
    expect(spliced).toBeGreaterThan(edits.length / 2);
  });

  // The editor stops a parse when its time budget runs out; a stop at the edit must not
  // cut the tree short there, or no later key could splice it.
  it('answers the whole tree when stopped at a small edit, the blocks up to the stop otherwise', () => {
    let doc = base;
    let tree = reusing.parse(doc);
    let whole = 0;
    for (const [what, e] of edits) {
      const next = apply(doc, e);
      doc = next.doc;
      const parse = reusing.startParse(doc, TreeFragment.applyChanges(TreeFragment.addTree(tree), [next.change]));
      parse.stopAt(next.change.fromB);
      while (!(tree = parse.advance()!));
      const full = shape(inner.parse(doc));
      if (parse.stoppedAt === null) {
        whole++;
        expect(shape(tree), what).toEqual(full);
        expect(tree.length, what).toBe(doc.length);
      } else {
        const upTo = (s: string) => +s.split(/[ -]/)[2] <= next.change.fromB;
        expect(shape(tree).filter(upTo), what).toEqual(full.filter(upTo));
        tree = reusing.parse(doc);
      }
    }
    expect(whole).toBeGreaterThan(edits.length / 2);
  });

  it('answers a stopped parse with the blocks up to where it stopped', () => {
    const doc = base + 'tail paragraph\n';
    const tree = reusing.parse(base);
    const parse = reusing.startParse(doc, TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: base.length, toA: base.length, fromB: base.length, toB: doc.length }]));
    const stop = base.length - 200;
    parse.stopAt(stop);
    let partial: Tree | null = null;
    while (!(partial = parse.advance()));
    expect(partial.length).toBeGreaterThanOrEqual(stop);
    const full = shape(inner.parse(doc)).filter((s) => +s.split(/[ -]/)[2] <= stop);
    expect(shape(partial).filter((s) => +s.split(/[ -]/)[2] <= stop)).toEqual(full);
  });
});
