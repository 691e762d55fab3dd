// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { GFM, parseCode, parser as mdParser } from '@lezer/markdown';
import { parser as jsParser } from '@lezer/javascript';
import { highlightTree } from '@lezer/highlight';
import { codeHighlight, noteHighlight, treeOver } from './highlight';
import { commentSyntax, highlightSyntax } from '../editor/dialect';

const parser = mdParser.configure([GFM, highlightSyntax, ...commentSyntax, parseCode({ codeParser: () => jsParser })]);
const block = (i: number) =>
  `# Head ${i}\n\nSome **bold** and \`code\` and [a link](x.md) ==marked==.\n\n> quote *it*\n\n- item ~~gone~~\n\n\`\`\`js\nconst a = "s" + ${i};\n\`\`\`\n\n%%\nhidden\n%%\n\n`;
const doc = Array.from({ length: 400 }, (_, i) => block(i)).join('');
const tree = parser.parse(doc);

function spans(t: typeof tree, from: number, to: number) {
  const out: string[] = [];
  highlightTree(t, [noteHighlight, codeHighlight], (a, b, cls) => void out.push(`${a}-${b} ${cls}`), from, to);
  return out;
}

describe('highlighting the visible part', () => {
  it.each([
    ['the start', 0, 900],
    ['the middle', Math.floor(doc.length / 2) - 37, Math.floor(doc.length / 2) + 1500],
    ['inside a code block', doc.indexOf('const a = "s" + 200') + 3, doc.indexOf('const a = "s" + 200') + 12],
    ['the end', doc.length - 700, doc.length],
  ])('gives the spans of the whole tree at %s', (_, from, to) => {
    const got = spans(treeOver(tree, from, to), from, to);
    expect(got.length).toBeGreaterThan(0);
    expect(got).toEqual(spans(tree, from, to));
  });
});
