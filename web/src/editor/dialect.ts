// Markdown additions: "==highlight==" as an inline delimiter pair, "%%" comments inline and as blocks,
// and the front-matter block at the top of a note.
import type { MarkdownConfig } from '@lezer/markdown';
import { styleTags, tags } from '@lezer/highlight';

const PUNCT = /[!-/:-@[-`{-~\u00A1\u2010-\u2027]/;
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

// "%%" lines open and close a comment block; an unclosed one runs to the end.
const COMMENT_FENCE = /^%%\s*$/;
const commentBlock: MarkdownConfig = {
  defineNodes: [{ name: 'CommentBlock', block: true }, { name: 'CommentMark' }],
  parseBlock: [
    {
      name: 'CommentBlock',
      before: 'HorizontalRule',
      parse(cx, line) {
        if (!COMMENT_FENCE.test(line.text.slice(line.pos))) return false;
        const from = cx.lineStart + line.pos;
        const marks = [cx.elt('CommentMark', from, from + 2)];
        while (cx.nextLine()) {
          if (COMMENT_FENCE.test(line.text.slice(line.pos))) {
            const at = cx.lineStart + line.pos;
            marks.push(cx.elt('CommentMark', at, at + 2));
            cx.nextLine();
            break;
          }
        }
        cx.addElement(cx.elt('CommentBlock', from, cx.prevLineEnd(), marks));
        return true;
      },
      // A "%%" line also ends a paragraph above it.
      endLeaf: (_cx, line) => COMMENT_FENCE.test(line.text.slice(line.pos)),
    },
  ],
};

// Inline "%%…%%": a plain delimiter pair, no flanking rules.
const commentDelim = { resolve: 'InlineComment', mark: 'InlineCommentMark' };
const inlineComment: MarkdownConfig = {
  defineNodes: [{ name: 'InlineComment' }, { name: 'InlineCommentMark' }],
  parseInline: [
    {
      name: 'InlineComment',
      parse(cx, next, pos) {
        if (next !== 37 /* % */ || cx.char(pos + 1) !== 37) return -1;
        return cx.addDelimiter(commentDelim, pos, pos + 2, true, true);
      },
      before: 'Emphasis',
    },
  ],
  props: [
    styleTags({
      'InlineComment CommentBlock': tags.comment,
      'InlineCommentMark CommentMark': tags.processingInstruction,
    }),
  ],
};

export const commentSyntax: MarkdownConfig[] = [commentBlock, inlineComment];

// Whether the block is closed depends on lines further down, which a block parser cannot
// see; the editor picks the parser with this extension only while the block is closed.
// The block's lines are never read as Markdown (no setext headings, no links).
export const frontMatterSyntax: MarkdownConfig = {
  defineNodes: [{ name: 'FrontMatter', block: true }, { name: 'FrontMatterMark' }],
  parseBlock: [
    {
      name: 'FrontMatter',
      before: 'HorizontalRule',
      parse(cx, line) {
        if (cx.lineStart !== 0 || cx.depth !== 1 || line.text !== '---') return false;
        const marks = [cx.elt('FrontMatterMark', 0, 3)];
        while (cx.nextLine()) {
          if (line.text === '---') {
            marks.push(cx.elt('FrontMatterMark', cx.lineStart, cx.lineStart + 3));
            cx.nextLine();
            break;
          }
        }
        cx.addElement(cx.elt('FrontMatter', 0, cx.prevLineEnd(), marks));
        return true;
      },
    },
  ],
  props: [styleTags({ FrontMatterMark: tags.processingInstruction })],
};
