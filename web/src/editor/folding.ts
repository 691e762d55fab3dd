// Fold chevrons at the start of foldable lines, the fold placeholder, and indentation guides.
import { RangeSetBuilder, type EditorState, type Extension } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from '@codemirror/view';
import {
  codeFolding, foldEffect, foldable, foldedRanges, getIndentUnit, syntaxTree, unfoldEffect,
} from '@codemirror/language';

const FOLD_NODES = /^(?:ATXHeading\d|SetextHeading\d|ListItem|Blockquote|FencedCode|CodeBlock)$/;

/** The range a line folds, when a heading, list item, quote or code block starts on it. */
export function lineFoldRange(state: EditorState, lineNo: number): { from: number; to: number } | null {
  const line = state.doc.line(lineNo);
  let starts = false;
  for (let n: ReturnType<typeof syntaxTree>['topNode'] | null = syntaxTree(state).resolveInner(line.to, -1); n; n = n.parent) {
    if (n.name === 'Table') return null;
    if (n.from >= line.from && n.from <= line.to && FOLD_NODES.test(n.name)) starts = true;
  }
  return starts ? foldable(state, line.from, line.to) : null;
}

function foldsOnLine(state: EditorState, from: number, to: number) {
  const out: { from: number; to: number }[] = [];
  foldedRanges(state).between(from, to, (a, b) => {
    if (a >= from && a <= to) out.push({ from: a, to: b });
  });
  return out;
}

/** Unfolds what starts on the line, else folds it. */
export function toggleLineFold(view: EditorView, lineNo: number): boolean {
  const { state } = view;
  const line = state.doc.line(lineNo);
  const open = foldsOnLine(state, line.from, line.to);
  if (open.length) {
    view.dispatch({ effects: open.map((r) => unfoldEffect.of(r)) });
    return true;
  }
  const range = lineFoldRange(state, lineNo);
  if (!range) return false;
  view.dispatch({ effects: foldEffect.of(range) });
  return true;
}

class Chevron extends WidgetType {
  constructor(readonly folded: boolean) {
    super();
  }
  eq(o: Chevron) {
    return o.folded === this.folded;
  }
  toDOM(view: EditorView) {
    const el = document.createElement('span');
    el.className = 'cm-foldChevron';
    el.dataset.folded = String(this.folded);
    el.setAttribute('role', 'button');
    el.setAttribute('aria-label', this.folded ? 'Unfold' : 'Fold');
    el.textContent = this.folded ? '›' : '⌄';
    el.addEventListener('mousedown', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const pos = view.posAtDOM(el);
      toggleLineFold(view, view.state.doc.lineAt(pos).number);
    });
    return el;
  }
  ignoreEvent() {
    return true;
  }
}

function chevrons(view: EditorView): DecorationSet {
  const { state } = view;
  const b = new RangeSetBuilder<Decoration>();
  for (const { from, to } of view.visibleRanges) {
    for (let pos = from; pos <= to; ) {
      const line = state.doc.lineAt(pos);
      if (line.text.trim() && lineFoldRange(state, line.number)) {
        const folded = foldsOnLine(state, line.from, line.to).length > 0;
        b.add(line.from, line.from, Decoration.widget({ widget: new Chevron(folded), side: -1 }));
      }
      pos = line.to + 1;
    }
  }
  return b.finish();
}

const chevronPlugin = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = chevrons(view);
    }
    update(u: ViewUpdate) {
      const foldChange = u.transactions.some((t) => t.effects.some((e) => e.is(foldEffect) || e.is(unfoldEffect)));
      if (u.docChanged || u.viewportChanged || foldChange || syntaxTree(u.startState) !== syntaxTree(u.state))
        this.decorations = chevrons(u.view);
    }
  },
  { decorations: (v) => v.decorations },
);

export function foldChevrons(): Extension {
  return [
    codeFolding({
      placeholderDOM: (_view, onclick) => {
        const el = document.createElement('span');
        el.className = 'cm-foldPlaceholder';
        el.textContent = '…';
        el.title = 'Click to unfold';
        el.setAttribute('aria-label', 'Folded — click to unfold');
        el.onclick = onclick;
        return el;
      },
    }),
    chevronPlugin,
  ];
}

// ---- indentation guides

/** Indent depth of a line: leading columns over the indent unit's width, at most 12. */
export function indentDepth(text: string, unit: number, tabSize: number): number {
  let col = 0;
  for (const ch of text) {
    if (ch === ' ') col++;
    else if (ch === '\t') col += tabSize - (col % tabSize);
    else break;
  }
  return Math.min(12, Math.floor(col / Math.max(1, unit)));
}

const guideDecos = new Map<number, Decoration>();
const guideDeco = (depth: number) => {
  let d = guideDecos.get(depth);
  if (!d) guideDecos.set(depth, (d = Decoration.line({ class: 'cm-indent-guides', attributes: { style: `--indent-depth: ${depth}` } })));
  return d;
};

function guides(view: EditorView): DecorationSet {
  const { state } = view;
  const unit = getIndentUnit(state);
  const b = new RangeSetBuilder<Decoration>();
  for (const { from, to } of view.visibleRanges) {
    for (let pos = from; pos <= to; ) {
      const line = state.doc.lineAt(pos);
      if (/^[ \t]/.test(line.text)) b.add(line.from, line.from, guideDeco(indentDepth(line.text, unit, state.tabSize)));
      pos = line.to + 1;
    }
  }
  return b.finish();
}

const guidePlugin = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    probe: HTMLElement;
    step = -1;
    constructor(readonly view: EditorView) {
      this.decorations = guides(view);
      this.probe = document.createElement('span');
      this.probe.className = 'cm-indent-probe';
      this.probe.setAttribute('aria-hidden', 'true');
      this.probe.textContent = ' '.repeat(20);
      view.contentDOM.parentElement?.appendChild(this.probe);
      this.measure();
    }
    measure() {
      this.view.requestMeasure({
        read: () => this.probe.getBoundingClientRect().width / 20,
        write: (space) => {
          const step = space * getIndentUnit(this.view.state);
          if (!(step > 0) || Math.abs(step - this.step) < 0.01) return;
          this.step = step;
          this.view.scrollDOM.style.setProperty('--indent-guide-step', `${step}px`);
        },
      });
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged) this.decorations = guides(u.view);
      if (u.geometryChanged) this.measure();
    }
    destroy() {
      this.probe.remove();
    }
  },
  { decorations: (v) => v.decorations },
);

export const indentGuides = (): Extension => guidePlugin;
