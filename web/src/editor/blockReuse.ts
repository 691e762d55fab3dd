// Incremental Markdown parsing that stays cheap in long notes. The Markdown parser
// reuses old nodes, but it still walks the whole note from its start on every edit
// and rebalances the document node (a 5 MB note: 70–200 ms per key). Here only the
// top-level blocks around the edit are parsed; the blocks before and after are the
// previous tree's, taken as whole subtrees. A block boundary is usable where a block
// that cannot continue past a blank line is followed by one: the parser's state
// there is the same as at the start of a note, so what follows parses the same.
import { NodeProp, NodeType, Parser, Tree, TreeBuffer, type Input, type PartialParse, type TreeFragment } from '@lezer/common';
import { Language, LanguageSupport, forceParsing, syntaxTree, syntaxTreeAvailable } from '@codemirror/language';
import { ViewPlugin, type EditorView, type ViewUpdate } from '@codemirror/view';
import type { Text } from '@codemirror/state';

// Blocks that end for good at a blank line (lists, quotes and indented code can go on past one).
const CLOSED = new Set([
  'Paragraph', 'ATXHeading1', 'ATXHeading2', 'ATXHeading3', 'ATXHeading4', 'ATXHeading5', 'ATXHeading6',
  'SetextHeading1', 'SetextHeading2', 'HorizontalRule', 'FencedCode', 'HTMLBlock', 'CommentBlock',
  'ProcessingInstructionBlock', 'LinkReference', 'Table', 'FrontMatter',
]);
// How many top-level blocks are looked at on each side of an edit for a boundary.
const SEARCH = 64;
// Up to this many characters between the boundaries around an edit are parsed in one step.
const AT_ONCE_MAX = 64 * 1024;
const BLANK_GAP = /^\n(?:[ \t]*\n)+$/;

/** What a tree shares with the tree it was made from: all but `from`–`to`, the rest moved by `to - baseTo`. */
export interface Reuse {
  base: Tree;
  from: number;
  to: number;
  baseTo: number;
}
const reuses = new WeakMap<Tree, Reuse>();
/** The tree `tree` was spliced from and where they differ, when it was. */
export const reuseOf = (tree: Tree): Reuse | undefined => reuses.get(tree);

type Child = Tree | TreeBuffer;

/** The line start after the blank lines that follow a block of `name` ending at `to`, if it is one a blank line closes. */
function boundaryAfter(input: Input, name: string, to: number, limit: number): number | null {
  if (!CLOSED.has(name) || to >= limit) return null;
  const gap = /^\n(?:[ \t]*\n)+/.exec(input.read(to, Math.min(limit, to + 1024)));
  return gap ? to + gap[0].length : null;
}

/** Top-level blocks of a document tree around `pos`: name and extent, in order, `dir` away from `pos`. */
function* blocks(tree: Tree, pos: number, dir: 1 | -1) {
  const c = tree.cursor();
  if (!(dir < 0 ? c.childBefore(pos) : c.childAfter(pos))) return;
  do yield { name: c.name, from: c.from, to: c.to };
  while (dir < 0 ? c.prevSibling() : c.nextSibling());
}

/**
 * Children of `tree` (at `at`) that lie in `from`–`to`, as whole subtrees where they can
 * be; false when a named node crosses an end.
 */
function take(tree: Tree, at: number, from: number, to: number, shift: number, out: Child[], pos: number[]): boolean {
  for (let i = 0; i < tree.children.length; i++) {
    const c = tree.children[i];
    const s = at + tree.positions[i];
    const e = s + c.length;
    if (s >= to || e <= from) {
      if (!(c.length === 0 && s === from && s < to)) continue;
    }
    if (s >= from && e <= to) {
      out.push(c);
      pos.push(s + shift);
    } else if (c instanceof Tree && c.type.isAnonymous) {
      if (!take(c, s, from, to, shift, out, pos)) return false;
    } else return false;
  }
  return true;
}

interface Plan {
  /** The previous tree, before and after the edits. */
  base: Tree;
  from: number;
  /** The previous tree's boundary after the edits, and the same place now; null to parse to the end. */
  suffix: { tree: Tree; at: number; shift: number } | null;
}

function plan(input: Input, fragments: readonly TreeFragment[]): Plan | null {
  const first = fragments[0];
  const last = fragments[fragments.length - 1];
  // A tree with props of its own is from a stopped parse whose code blocks may lack their inner trees.
  if (!first || !first.tree.type.isTop || first.tree.propValues.length || last.tree.propValues.length) return null;
  // The last usable boundary before the first edit, in a fragment from the start.
  const head = first.from === 0 && first.offset === 0 && !first.openStart ? first : null;
  let from = 0;
  let n = 0;
  if (head) {
    for (const b of blocks(head.tree, head.to, -1)) {
      if (++n > SEARCH) break;
      if (b.to > head.to) continue;
      const at = boundaryAfter(input, b.name, b.to, head.to);
      if (at !== null) {
        from = at;
        break;
      }
    }
  }
  // The first usable boundary after the last edit, in a fragment of the same tree that reaches the end.
  let suffix: Plan['suffix'] = null;
  const tree = head?.tree ?? last.tree;
  if (last !== head && last.tree === tree && !last.openEnd && last.to === input.length && tree.length === last.to + last.offset) {
    const treeFrom = last.from + last.offset;
    n = 0;
    for (const b of blocks(tree, treeFrom, 1)) {
      if (++n > SEARCH) break;
      if (b.from < treeFrom) continue;
      // The gap is read in the new text, where the fragment starts.
      const at = boundaryAfter(input, b.name, b.to - last.offset, input.length);
      if (at !== null) {
        if (at < input.length) suffix = { tree, at: at + last.offset, shift: -last.offset };
        break;
      }
    }
  }
  if (from === 0 && !suffix) return null;
  return { base: tree, from, suffix };
}

class SplicingParse implements PartialParse {
  stoppedAt: number | null = null;
  private inner: PartialParse;
  private end: number;
  private fallback = false;

  /** A stop asked for while the middle is parsed in one go; it holds once the parse has to go on further. */
  private heldStop: number | null = null;

  constructor(
    private readonly parser: Parser,
    private readonly input: Input,
    private readonly fragments: readonly TreeFragment[],
    private readonly p: Plan,
  ) {
    this.end = p.suffix ? p.suffix.at + p.suffix.shift : input.length;
    this.inner = parser.startParse(input, fragments, [{ from: p.from, to: this.end }]);
  }

  get parsedPos() {
    return Math.max(this.p.from, this.inner.parsedPos);
  }

  // A small middle is parsed whole at the first step: stopped on the editor's time budget
  // it would leave a tree cut short at the edit, which the next key cannot splice, and
  // every key after it would parse the whole note again.
  private get atOnce() {
    return !this.fallback && this.end - this.p.from <= AT_ONCE_MAX;
  }

  stopAt(pos: number) {
    if (this.atOnce) {
      this.heldStop = this.heldStop === null ? pos : Math.min(this.heldStop, pos);
      return;
    }
    this.stoppedAt = pos;
    if (pos < this.end) this.inner.stopAt(Math.max(pos, this.p.from));
  }

  /** Starts the parse on from `from` to the end, under any stop held back meanwhile. */
  private parseOn(from: number) {
    this.fallback = true;
    this.end = this.input.length;
    this.inner = this.parser.startParse(this.input, this.fragments, [{ from, to: this.end }]);
    if (this.heldStop !== null && this.stoppedAt === null) this.stoppedAt = this.heldStop;
    this.heldStop = null;
    if (this.stoppedAt !== null) this.inner.stopAt(Math.max(this.stoppedAt, from));
  }

  advance(): Tree | null {
    let middle = this.inner.advance();
    if (this.atOnce) while (!middle) middle = this.inner.advance();
    if (!middle) return null;
    const { base, from, suffix } = this.p;
    const partial = this.stoppedAt !== null && this.stoppedAt < this.end;
    if (suffix && !partial && !this.fallback && !this.endsClosed(middle)) {
      // The edit changed how the blocks after it read (an opened fence, say): parse on to the end.
      this.parseOn(from);
      return null;
    }
    const tail = suffix && !partial && !this.fallback;
    if (from === 0 && !tail) return middle;
    const children: Child[] = [];
    const positions: number[] = [];
    const spliced = take(base, 0, 0, from, 0, children, positions) && take(middle, from, from, from + middle.length, 0, children, positions);
    if (!spliced || (tail && !take(suffix.tree, 0, suffix.at, suffix.tree.length, suffix.shift, children, positions)))
      return this.whole();
    const length = tail ? this.input.length : from + middle.length;
    const hash = children.find((c): c is Tree => c instanceof Tree)?.prop(NodeProp.contextHash);
    const props: [NodeProp<number>, number][] | undefined = hash === undefined ? undefined : [[NodeProp.contextHash, hash]];
    // A stopped parse keeps the middle's note of where its code blocks stopped.
    const tree = new Tree(base.type, children, positions, length, partial ? middle.propValues : undefined).balance({
      makeTree: (c, p, l) => new Tree(NodeType.none, c, p, l, props),
    });
    reuses.set(tree, { base, from, to: tail ? this.end : length, baseTo: tail ? suffix.at : base.length });
    return tree;
  }

  /** True when the parsed blocks end in one that a blank line closed, right before the boundary. */
  private endsClosed(middle: Tree) {
    const c = middle.cursor();
    if (!c.lastChild()) return false;
    const to = this.p.from + c.to;
    return CLOSED.has(c.name) && BLANK_GAP.test(this.input.read(to, this.end));
  }

  // Splicing failed on a node that crosses a boundary: parse the whole note the usual way.
  private whole(): Tree | null {
    this.p.from = 0;
    this.p.suffix = null;
    this.parseOn(0);
    return null;
  }
}

/** `inner`, parsing long documents by top-level blocks around their edits. */
export function blockReusingParser(inner: Parser, minLength = 50_000): Parser {
  class Reusing extends Parser {
    createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
      const whole = ranges.length === 1 && ranges[0].from === 0 && ranges[0].to === input.length;
      const p = whole && input.length >= minLength ? plan(input, fragments) : null;
      return p ? new SplicingParse(inner, input, fragments, p) : inner.startParse(input, fragments, ranges);
    }
  }
  return new Reusing();
}

/** The same language support with its parser reusing blocks around edits. */
export function withBlockReuse(support: LanguageSupport): LanguageSupport {
  const { data, parser, name } = support.language;
  return new LanguageSupport(new Language(data, blockReusingParser(parser), [], name), support.support);
}

/**
 * Parses the rest of a long note in idle time. The editor's own parser stops a little past
 * the visible part, so the first edit further down (or the jump to the end) would parse
 * everything before it first; with the whole tree at hand every edit reparses only its blocks.
 * It waits for the frame after a key and works in short idle slices, so keys never queue
 * behind it, while a note still being parsed catches up between keys.
 */
export const parseAhead = ViewPlugin.fromClass(
  class {
    private pending: (() => void) | null = null;
    /** The text the whole tree was last finished for (a loaded code language may cut it short again). */
    private doneFor: Text | null = null;
    constructor(readonly view: EditorView) {
      this.schedule(QUIET_MS);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.selectionSet) {
        this.pending?.();
        this.pending = null;
        this.schedule(QUIET_MS);
      } else if (syntaxTree(u.state) !== syntaxTree(u.startState) && u.state.doc !== this.doneFor) this.schedule(0);
    }
    private schedule(wait: number) {
      const { state } = this.view;
      if (this.pending || syntaxTreeAvailable(state, state.doc.length)) return;
      this.pending = later(wait, (budget) => {
        this.pending = null;
        if (inputPending()) return this.schedule(QUIET_MS);
        // Finishing dispatches the tree.
        if (forceParsing(this.view, this.view.state.doc.length, budget)) this.doneFor = this.view.state.doc;
        else this.schedule(0);
      });
    }
    destroy() {
      this.pending?.();
      this.pending = null;
    }
  },
);

// Long enough for the key's own frame; a key arriving during a slice stops the next one.
const QUIET_MS = 100;
const SLICE_MS = 12;
const inputPending = () => !!(navigator as { scheduling?: { isInputPending?: () => boolean } }).scheduling?.isInputPending?.();

/** Runs `work` with a time budget when the page is idle, after `wait` ms; answers a canceller. */
function later(wait: number, work: (budget: number) => void): () => void {
  let idle: number | null = null;
  const timer = setTimeout(() => {
    if (typeof requestIdleCallback === 'function')
      idle = requestIdleCallback((d) => work(Math.max(4, Math.min(SLICE_MS, d.timeRemaining()))), { timeout: 2000 });
    else work(SLICE_MS);
  }, wait);
  return () => {
    clearTimeout(timer);
    if (idle !== null) cancelIdleCallback(idle);
  };
}
