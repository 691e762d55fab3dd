// Markdown addition: "==highlight==" as an inline delimiter pair.
import type { MarkdownConfig } from '@lezer/markdown';

const PUNCT = /[!-\/:-@\[-`{-~\u00A1\u2010-\u2027]/;
const isSpace = (c: string) => c === '' || /\s/.test(c);

function pair(name: string, ch: number, open: boolean | null): MarkdownConfig {
  const delim = { resolve: name, mark: name + 'Mark' };
  return {
    defineNodes: [{ name }, { name: name + 'Mark' }],
    parseInline: [
      {
        name,
        parse(cx, next, pos) {
          if (next !== ch || cx.char(pos + 1) !== ch || cx.char(pos + 2) === ch || cx.char(pos - 1) === ch) return -1;
          const before = cx.slice(pos - 1, pos);
          const after = cx.slice(pos + 2, pos + 3);
          const canOpen = !isSpace(after) && (!PUNCT.test(after) || isSpace(before) || PUNCT.test(before));
          const canClose = !isSpace(before) && (!PUNCT.test(before) || isSpace(after) || PUNCT.test(after));
          if (open === false && !canClose) return -1;
          return cx.addDelimiter(delim, pos, pos + 2, canOpen, canClose);
        },
        after: 'Emphasis',
      },
    ],
  };
}

export const highlightSyntax = pair('Highlight', 61 /* = */, null);
