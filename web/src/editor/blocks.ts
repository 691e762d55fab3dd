// Blocks the live preview leaves alone as a whole (HTML blocks, tables, HTML and
// diagram fences). Found over the whole syntax tree, parsed for at most 100 ms; a
// large note's as far as its tree is parsed, and further as the parse goes on.
import { StateField, type EditorState } from '@codemirror/state';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';
import type { Tree } from '@lezer/common';
import { reuseOf } from './blockReuse';

export const PARSE_BUDGET_MS = 100;

export interface BlockRange {
  from: number;
  to: number;
  kind: 'html' | 'table' | 'fence';
}
interface Blocks {
  ranges: BlockRange[];
  readOnly: boolean;
  /** In a large note: where the edits since the last scan begin; the next whole tree is scanned from there. */
  dirtyFrom: number | null;
  /** The whole tree last scanned and its blocks, in its own positions. */
  scanned: { tree: Tree; ranges: BlockRange[] } | null;
  /** Up to here the blocks are known; past it the last scan saw no whole tree. */
  knownTo: number;
}

const BLOCK_FENCES = /^(?:html|htm|mermaid|mmd)$/i;
// From this length on an edit's blocks are scanned from the edit on, not over the whole tree.
const RESCAN_MIN = 100_000;

/** The whole tree as far as it parses within the budget. */
export const wholeTree = (state: EditorState) => ensureSyntaxTree(state, state.doc.length, PARSE_BUDGET_MS) ?? syntaxTree(state);

function find(state: EditorState, tree = wholeTree(state), from = 0, to?: number): BlockRange[] {
  const out: BlockRange[] = [];
  tree.iterate({
    from,
    to,
    enter: (n) => {
      if (n.name !== 'Document' && (n.from < from || (to !== undefined && n.from >= to))) return false;
      if (n.name === 'HTMLBlock') out.push({ from: n.from, to: n.to, kind: 'html' });
      else if (n.name === 'Table') out.push({ from: n.from, to: n.to, kind: 'table' });
      else if (n.name === 'FencedCode') {
        const info = n.node.getChild('CodeInfo');
        if (info && BLOCK_FENCES.test(state.sliceDoc(info.from, info.to).trim())) out.push({ from: n.from, to: n.to, kind: 'fence' });
      } else return n.name === 'Document' || n.name === 'Blockquote' || /List|ListItem/.test(n.name);
      return false;
    },
  });
  return out;
}

// An edit can change the top-level block it is in and the one before (a setext
// underline, a table's delimiter row); the scan starts at the earlier of them.
function scanStart(tree: ReturnType<typeof syntaxTree>, pos: number): number {
  const at = tree.topNode.childBefore(pos);
  return (at?.prevSibling ?? at)?.from ?? 0;
}

const scanOf = (state: EditorState, ranges: BlockRange[]) => {
  const tree = syntaxTree(state);
  return tree.length === state.doc.length ? { tree, ranges } : null;
};

/** Blocks of `tree`, from those of the tree it was spliced from where it reused that tree's blocks. */
function fromReuse(state: EditorState, tree: Tree, scanned: Blocks['scanned']): BlockRange[] | null {
  const reuse = reuseOf(tree);
  if (!reuse || !scanned || reuse.base !== scanned.tree) return null;
  const shift = reuse.to - reuse.baseTo;
  const before = scanned.ranges.filter((r) => r.to <= reuse.from);
  const after = scanned.ranges.filter((r) => r.from >= reuse.baseTo).map((r) => ({ from: r.from + shift, to: r.to + shift, kind: r.kind }));
  return [...before, ...find(state, tree, reuse.from, reuse.to), ...after];
}

export const blockRanges = StateField.define<Blocks>({
  create: (state) => {
    const all = state.doc.length;
    // A large note opens with the tree its language parsed at once: the parse goes on in idle time, and
    // forced here it would run out its budget (a parse with code languages tells its position only at its end).
    const tree = all < RESCAN_MIN ? wholeTree(state) : syntaxTree(state);
    // A tree cut short knows its blocks up to the one before its last (that one may go on).
    const knownTo = tree.length >= state.doc.length ? state.doc.length : scanStart(tree, tree.length);
    const ranges = find(state, tree).filter((r) => r.to <= knownTo);
    return { ranges, readOnly: state.readOnly, dirtyFrom: null, scanned: scanOf(state, ranges), knownTo };
  },
  // After an edit the tree as parsed so far is used (forcing a whole parse on every
  // keystroke costs a 1 MB note about 100 ms); the background parser's later trees update it.
  // While that tree stops short of the end (a large note, for some slices after each key)
  // the blocks found last move with the edits. A tree spliced from the one scanned last
  // is scanned only where it was parsed anew; otherwise a large note's next whole tree is
  // scanned from the first edit on: scanning all of a 5 MB note's tree took tens of ms per
  // slice, and a partial tree would drop the blocks past its end.
  update(value, tr) {
    const tree = syntaxTree(tr.state);
    const treeMoved = syntaxTree(tr.startState) !== tree;
    const readOnly = tr.state.readOnly;
    if (!tr.docChanged && !treeMoved && readOnly === value.readOnly) return value;
    let { ranges, dirtyFrom, knownTo } = value;
    if (tr.docChanged) {
      knownTo = tr.changes.mapPos(knownTo, -1);
      ranges = [];
      for (const r of value.ranges) {
        const from = tr.changes.mapPos(r.from, 1);
        const to = tr.changes.mapPos(r.to, -1);
        if (to > from) ranges.push({ from, to, kind: r.kind });
      }
      let first = dirtyFrom === null ? Infinity : tr.changes.mapPos(dirtyFrom, -1);
      tr.changes.iterChangedRanges((_fromA, _toA, fromB) => (first = Math.min(first, fromB)));
      dirtyFrom = first;
    }
    if (tree.length < tr.state.doc.length) {
      // A tree cut short that reaches past the known blocks tells those up to the one before its last;
      // only that stretch is scanned (edits before it wait for the whole tree, as they did).
      const reach = treeMoved ? scanStart(tree, tree.length) : 0;
      if (reach > knownTo) {
        ranges = [...ranges, ...find(tr.state, tree, knownTo, reach)];
        knownTo = reach;
      } else if (!tr.docChanged && readOnly === value.readOnly) return value;
      return { ranges, readOnly, dirtyFrom, scanned: value.scanned, knownTo };
    }
    const all = tr.state.doc.length;
    const reused = treeMoved ? fromReuse(tr.state, tree, value.scanned) : null;
    if (reused) return { ranges: reused, readOnly, dirtyFrom: null, scanned: { tree, ranges: reused }, knownTo: all };
    if ((dirtyFrom === null && knownTo >= all) || all < RESCAN_MIN) {
      const found = find(tr.state, tree);
      return { ranges: found, readOnly, dirtyFrom: null, scanned: { tree, ranges: found }, knownTo: all };
    }
    // From the first edit on, or from where the blocks stopped being known when that comes first.
    const start = Math.min(dirtyFrom === null ? all : scanStart(tree, dirtyFrom), knownTo);
    const next = [...ranges.filter((r) => r.from < start), ...find(tr.state, tree, start)];
    return { ranges: next, readOnly, dirtyFrom: null, scanned: { tree, ranges: next }, knownTo: all };
  },
});

/** The block that holds `pos`, if any. */
export function blockAt(state: EditorState, pos: number): BlockRange | null {
  const v = state.field(blockRanges, false);
  if (!v) return null;
  let lo = 0;
  let hi = v.ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const r = v.ranges[mid];
    if (pos < r.from) hi = mid - 1;
    else if (pos > r.to) lo = mid + 1;
    else return r;
  }
  return null;
}
