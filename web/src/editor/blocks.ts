// Blocks the live preview leaves alone as a whole (HTML blocks, tables, HTML and
// diagram fences). Found over the whole syntax tree, parsed for at most 100 ms.
import { StateField, type EditorState } from '@codemirror/state';
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language';

export const PARSE_BUDGET_MS = 100;

export interface BlockRange {
  from: number;
  to: number;
  kind: 'html' | 'table' | 'fence';
}
interface Blocks {
  ranges: BlockRange[];
  readOnly: boolean;
}

const BLOCK_FENCES = /^(?:html|htm|mermaid|mmd)$/i;

/** The whole tree as far as it parses within the budget. */
export const wholeTree = (state: EditorState) => ensureSyntaxTree(state, state.doc.length, PARSE_BUDGET_MS) ?? syntaxTree(state);

function find(state: EditorState, tree = wholeTree(state)): BlockRange[] {
  const out: BlockRange[] = [];
  tree.iterate({
    enter: (n) => {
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

export const blockRanges = StateField.define<Blocks>({
  create: (state) => ({ ranges: find(state), readOnly: state.readOnly }),
  // After an edit the tree as parsed so far is used (forcing a whole parse on every
  // keystroke costs a 1 MB note about 100 ms); the background parser's later trees update it.
  update(value, tr) {
    const treeMoved = syntaxTree(tr.startState) !== syntaxTree(tr.state);
    if (!tr.docChanged && !treeMoved && tr.state.readOnly === value.readOnly) return value;
    return { ranges: find(tr.state, syntaxTree(tr.state)), readOnly: tr.state.readOnly };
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
