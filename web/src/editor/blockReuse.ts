// Incremental Markdown parsing that stays cheap in long notes. The Markdown parser
// reuses old nodes, but it still walks the whole note from its start on every edit
// and rebalances the document node (a 5 MB note: 70–200 ms per key). Here only the
// top-level blocks around the edit are parsed; the blocks before and after are the
// previous tree's, taken as whole subtrees. A block boundary is usable where a block
// that cannot continue past a blank line is followed by one: the parser's state
// there is the same as at the start of a note, so what follows parses the same.
import { NodeProp, NodeType, Parser, Tree, TreeBuffer, TreeFragment, type Input, type PartialParse } from '@lezer/common';
import { Language, LanguageSupport, forceParsing, language, syntaxTree, syntaxTreeAvailable } from '@codemirror/language';
import { ViewPlugin, type EditorView, type ViewUpdate } from '@codemirror/view';
import { ChangeSet, type Text } from '@codemirror/state';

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
    // Only the newest step is asked for: kept, each tree's note would hold every tree before it.
    reuses.delete(base);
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

/**
 * Fragments of a whole tree parsed on the side (see `parseAhead`), mapped to the text that
 * has them: the editor's parse of that text takes them in place of its own.
 */
const sideFragments = new WeakMap<Text, readonly TreeFragment[]>();
/** The editor's text behind a parse's input (its document input keeps it as `doc`). */
const sideOf = (input: Input) => {
  const doc = (input as { doc?: unknown }).doc;
  return doc && typeof doc === 'object' ? sideFragments.get(doc as Text) : undefined;
};

/** The editor's parse of a long text, which turns to the side tree as soon as there is one. */
class AdoptingParse implements PartialParse {
  private parse: PartialParse;
  private adopted: boolean;
  private stop: number | null = null;

  constructor(
    private readonly input: Input,
    fragments: readonly TreeFragment[],
    private readonly make: (fragments: readonly TreeFragment[]) => PartialParse,
  ) {
    const side = sideOf(input);
    this.adopted = side !== undefined;
    this.parse = make(side ?? fragments);
  }
  get parsedPos() {
    return this.parse.parsedPos;
  }
  get stoppedAt() {
    return this.parse.stoppedAt;
  }
  stopAt(pos: number) {
    this.stop = pos;
    this.parse.stopAt(pos);
  }
  advance(): Tree | null {
    const side = this.adopted ? undefined : sideOf(this.input);
    if (side) {
      this.adopted = true;
      this.parse = this.make(side);
      if (this.stop !== null) this.parse.stopAt(this.stop);
    }
    return this.parse.advance();
  }
}

/** `inner`, parsing long documents by top-level blocks around their edits. */
export function blockReusingParser(inner: Parser, minLength = 50_000): Parser {
  class Reusing extends Parser {
    createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
      const whole = ranges.length === 1 && ranges[0].from === 0 && ranges[0].to === input.length;
      if (!whole || input.length < minLength) return inner.startParse(input, fragments, ranges);
      return new AdoptingParse(input, fragments, (f) => {
        const p = plan(input, f);
        return p ? new SplicingParse(inner, input, f, p) : inner.startParse(input, f, ranges);
      });
    }
  }
  return new Reusing();
}

/** A text as parser input, by lines. */
class TextInput implements Input {
  readonly lineChunks = true;
  constructor(private readonly text: Text) {}
  get length() {
    return this.text.length;
  }
  chunk(from: number) {
    const line = this.text.lineAt(from);
    return from < line.to ? this.text.sliceString(from, line.to) : from < this.text.length ? '\n' : '';
  }
  read(from: number, to: number) {
    return this.text.sliceString(from, to);
  }
}

const changedRanges = (changes: ChangeSet) => {
  const out: { fromA: number; toA: number; fromB: number; toB: number }[] = [];
  changes.iterChangedRanges((fromA, toA, fromB, toB) => void out.push({ fromA, toA, fromB, toB }));
  return out;
};

/** From this length on the rest of a note is parsed on the side, not by the editor's parse. */
const SIDE_MIN = 200_000;

/** While a side parse runs: the loads of code languages it met before they were there. */
let sideLoads: Promise<unknown>[] | null = null;
/**
 * Tells a side parse running now that it meets a code language not loaded yet: its blocks come
 * out unparsed, and outside the editor's own parse nothing parses them again once it is loaded.
 */
export function sideParseMeets(lang: { support?: unknown; load(): Promise<unknown> }) {
  if (sideLoads && !lang.support) sideLoads.push(lang.load());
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
    /**
     * A long note's parse on the side, of its text when it began, with the changes since. The
     * editor's own parse starts over at every key and drops most of what it read since the last
     * one (a parse with code languages tells how far it is only once it reached the end), so
     * while the user types it never catches up; this one no key stops.
     */
    private side: { parse: PartialParse; changes: ChangeSet; loads: Promise<unknown>[] } | null = null;
    /** Code languages a side parse met unloaded, loading; the side parse starts over once they are in. */
    private loading: Promise<unknown> | null = null;
    private loadedOnce = false;
    constructor(readonly view: EditorView) {
      this.schedule(QUIET_MS);
    }
    update(u: ViewUpdate) {
      if (u.docChanged) {
        if (this.side) this.side.changes = this.side.changes.compose(u.changes);
        // Side fragments the editor has not taken up yet move with the text.
        const fragments = sideFragments.get(u.startState.doc);
        if (fragments && !syntaxTreeAvailable(u.startState, u.startState.doc.length)) sideFragments.set(u.state.doc, TreeFragment.applyChanges(fragments, changedRanges(u.changes)));
      }
      if (u.docChanged || u.selectionSet) {
        this.pending?.();
        this.pending = null;
        this.schedule(QUIET_MS);
      } else if (syntaxTree(u.state) !== syntaxTree(u.startState) && u.state.doc !== this.doneFor) this.schedule(0);
    }
    private schedule(wait: number) {
      const { state } = this.view;
      if (syntaxTreeAvailable(state, state.doc.length)) this.side = null;
      if (this.pending || syntaxTreeAvailable(state, state.doc.length)) return;
      // The side parse takes slices as long as the editor's own parse does, which no longer runs in vain.
      const slice = state.doc.length >= SIDE_MIN && !sideFragments.has(state.doc) ? SIDE_SLICE_MS : SLICE_MS;
      this.pending = later(wait, slice, (budget) => {
        this.pending = null;
        if (inputPending()) return this.schedule(QUIET_MS);
        const { state } = this.view;
        if (state.doc.length >= SIDE_MIN && !this.loading && !sideFragments.has(state.doc) && !this.parseOnTheSide(state, budget)) return this.schedule(0);
        // Finishing dispatches the tree.
        if (forceParsing(this.view, this.view.state.doc.length, budget)) this.doneFor = this.view.state.doc;
        else this.schedule(0);
      });
    }
    /** Goes on with the side parse for `budget` ms; true once its tree waits for the editor. */
    private parseOnTheSide(state: EditorView['state'], budget: number): boolean {
      const parser = state.facet(language)?.parser;
      if (!parser) return true;
      this.side ??= { parse: parser.startParse(new TextInput(state.doc)), changes: ChangeSet.empty(state.doc.length), loads: [] };
      const end = Date.now() + budget;
      let tree: Tree | null = null;
      sideLoads = this.side.loads;
      try {
        // A key that comes meanwhile ends the slice: it would wait for the rest of it.
        for (let n = 1; !(tree = this.side.parse.advance()) && Date.now() < end; n++) if (n % 32 === 0 && inputPending()) break;
      } finally {
        sideLoads = null;
      }
      if (!tree) return false;
      const { changes, loads } = this.side;
      this.side = null;
      // Once more after the languages came (a language that cannot load leaves its blocks as they are).
      if (loads.length && !this.loadedOnce) {
        this.loadedOnce = true;
        const loading = (this.loading = Promise.allSettled(loads).then(() => {
          if (this.loading === loading) this.loading = null;
          this.schedule(0);
        }));
        return true;
      }
      sideFragments.set(state.doc, TreeFragment.applyChanges(TreeFragment.addTree(tree), changedRanges(changes)));
      return true;
    }
    destroy() {
      this.pending?.();
      this.pending = null;
      this.side = null;
      this.loading = null;
    }
  },
);

// Long enough for the key's own frame; a key arriving during a slice stops the next one.
const QUIET_MS = 100;
const SLICE_MS = 12;
const SIDE_SLICE_MS = 40;
const inputPending = () => !!(navigator as { scheduling?: { isInputPending?: () => boolean } }).scheduling?.isInputPending?.();

/** Runs `work` with a time budget of at most `slice` ms when the page is idle, after `wait` ms; answers a canceller. */
function later(wait: number, slice: number, work: (budget: number) => void): () => void {
  let idle: number | null = null;
  const timer = setTimeout(() => {
    if (typeof requestIdleCallback === 'function')
      idle = requestIdleCallback((d) => work(Math.max(4, Math.min(slice, d.timeRemaining() - 5))), { timeout: 2000 });
    else work(slice);
  }, wait);
  return () => {
    clearTimeout(timer);
    if (idle !== null) cancelIdleCallback(idle);
  };
}
