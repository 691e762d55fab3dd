// The app's one highlight style: the note look plus code token colours,
// the latter through variables so the dark theme can lift them.
import { HighlightStyle, syntaxTree } from '@codemirror/language';
import { Prec, RangeSetBuilder, type Extension } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from '@codemirror/view';
import { Tree, TreeBuffer } from '@lezer/common';
import { highlightTree, tags as t, type Highlighter } from '@lezer/highlight';

export const noteHighlight = HighlightStyle.define([
  { tag: t.heading1, fontFamily: 'var(--font-display)', fontSize: '1.75em', fontWeight: '700' },
  { tag: t.heading2, fontFamily: 'var(--font-display)', fontSize: '1.35em', fontWeight: '700' },
  { tag: t.heading3, fontFamily: 'var(--font-display)', fontSize: '1.12em', fontWeight: '650' },
  { tag: [t.heading4, t.heading5, t.heading6], fontFamily: 'var(--font-display)', fontWeight: '650' },
  { tag: t.strong, fontWeight: '700' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.strikethrough, textDecoration: 'line-through' },
  { tag: t.monospace, fontFamily: 'var(--font-mono)', fontSize: '0.9em', background: 'var(--bg-subtle)' },
  { tag: [t.link, t.url], color: 'var(--link)', textDecoration: 'underline' },
  { tag: [t.comment, t.meta, t.processingInstruction], color: 'var(--text-faint, var(--text-secondary))' },
]);

export const codeHighlight = HighlightStyle.define([
  { tag: [t.keyword, t.modifier, t.operatorKeyword, t.controlKeyword], color: 'var(--code-keyword)' },
  { tag: [t.string, t.special(t.string), t.regexp], color: 'var(--code-string)' },
  { tag: [t.number, t.bool, t.null, t.atom], color: 'var(--code-number)' },
  { tag: [t.comment, t.meta], color: 'var(--code-comment)', fontStyle: 'italic' },
  { tag: [t.definition(t.variableName), t.function(t.variableName), t.function(t.propertyName)], color: 'var(--code-def)' },
  { tag: [t.typeName, t.className, t.namespace], color: 'var(--code-type)' },
  { tag: [t.propertyName, t.attributeName], color: 'var(--code-property)' },
  { tag: t.tagName, color: 'var(--code-tag)', fontWeight: '600' },
  { tag: t.invalid, color: 'var(--danger)' },
]);

/**
 * Both styles over the visible part of the syntax tree. The editor library's highlighter
 * steps over every top-level block before the visible part on each change, which in a long
 * note costs tens of milliseconds per key; this one hands it only the blocks in view.
 */
export function noteHighlighting(): Extension {
  const styles = [noteHighlight, codeHighlight];
  const modules = styles.flatMap((s) => (s.module ? [EditorView.styleModule.of(s.module)] : []));
  return [...modules, Prec.high(ViewPlugin.fromClass(visibleHighlighter(styles), { decorations: (v) => v.decorations }))];
}

function visibleHighlighter(styles: Highlighter[]) {
  return class {
    decorations: DecorationSet;
    tree: Tree;
    decoratedTo: number;
    marks: Record<string, Decoration> = Object.create(null);
    constructor(view: EditorView) {
      this.tree = syntaxTree(view.state);
      this.decorations = this.build(view);
      this.decoratedTo = view.viewport.to;
    }
    update(u: ViewUpdate) {
      const tree = syntaxTree(u.state);
      const { viewport } = u.view;
      const mappedTo = u.changes.mapPos(this.decoratedTo, 1);
      // While the parse has not reached the visible part, keep the old colours in place.
      if (tree.length < viewport.to && tree.type === this.tree.type && mappedTo >= viewport.to) {
        this.decorations = this.decorations.map(u.changes);
        this.decoratedTo = mappedTo;
      } else if (tree !== this.tree || u.viewportChanged) {
        this.tree = tree;
        this.decorations = this.build(u.view);
        this.decoratedTo = viewport.to;
      }
    }
    build(view: EditorView): DecorationSet {
      if (!this.tree.length) return Decoration.none;
      const b = new RangeSetBuilder<Decoration>();
      for (const { from, to } of view.visibleRanges) {
        highlightTree(treeOver(this.tree, from, to), styles, (a, z, cls) => b.add(a, z, (this.marks[cls] ??= Decoration.mark({ class: cls }))), from, to);
      }
      return b.finish();
    }
  };
}

/** The tree's top node holding only the children that reach into `from`–`to`. */
export function treeOver(tree: Tree, from: number, to: number): Tree {
  const children: (Tree | TreeBuffer)[] = [];
  const positions: number[] = [];
  const collect = (node: Tree, at: number) => {
    for (let i = 0; i < node.children.length; i++) {
      const c = node.children[i];
      const s = at + node.positions[i];
      const e = s + c.length;
      if (e < from || s > to) continue;
      if (c instanceof Tree && c.type.isAnonymous && (s < from || e > to)) collect(c, s);
      else {
        children.push(c);
        positions.push(s);
      }
    }
  };
  collect(tree, 0);
  return new Tree(tree.type, children, positions, tree.length);
}
