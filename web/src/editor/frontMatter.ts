// The front-matter block at the top of a note: where it ends, and its look as muted source.
import { RangeSetBuilder, StateField, type Text } from '@codemirror/state';
import { Decoration, EditorView, type DecorationSet } from '@codemirror/view';
import { findFrontMatter } from './properties';

/** End of the front-matter block's closing line; 0 when the note has none. */
export const frontMatterEnd = (doc: Text): number => findFrontMatter(doc)?.to ?? 0;

const fmLine = Decoration.line({ class: 'cm-frontmatter' });
const fmFence = Decoration.line({ class: 'cm-frontmatter cm-frontmatter-fence' });

function lines(doc: Text): DecorationSet {
  const end = frontMatterEnd(doc);
  const b = new RangeSetBuilder<Decoration>();
  if (!end) return b.finish();
  const last = doc.lineAt(end).number;
  for (let n = 1; n <= last; n++) b.add(doc.line(n).from, doc.line(n).from, n === 1 || n === last ? fmFence : fmLine);
  return b.finish();
}

/** Every line of the block gets `cm-frontmatter`, the two fence lines also `cm-frontmatter-fence`. */
export const frontMatterLines = StateField.define<DecorationSet>({
  create: (s) => lines(s.doc),
  update: (v, tr) => (tr.docChanged ? lines(tr.state.doc) : v),
  provide: (f) => EditorView.decorations.from(f),
});
