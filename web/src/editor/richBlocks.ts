// Block replacements of the live preview: the hidden title line, HTML blocks
// and fences, diagrams and tables; tables are atomic; other fences get "Copy".
import { Facet, RangeSet, StateField, type EditorState, type Extension, type Range, type Transaction } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from '@codemirror/view';
import { syntaxTree } from '@codemirror/language';
import { blockRanges, type BlockRange } from './blocks';
import { focusField } from './focusField';
import { titleLine } from './header';
import { sanitizeHtml, sanitizeSvgToFragment, type ImageResolver } from '../previews';
import { currentTheme, diagramJobs, diagramKey } from './diagrams';
import { TableWidget } from './tableWidget';
import { clipboardWrite } from '../ipc';

export interface RichOptions {
  resolveAsset?: (url: string) => string;
  onNavigate?: (target: string) => void;
}
export const richOptions = Facet.define<RichOptions, RichOptions>({ combine: (v) => v[0] ?? {} });

const DIAGRAM = /^(?:mermaid|mmd)$/i;
const HTML_FENCE = /^(?:html|htm)$/i;

function fenceParts(state: EditorState, from: number, to: number): { info: string; code: string } {
  const first = state.doc.lineAt(from);
  const info = first.text.replace(/^\s*(`{3,}|~{3,})/, '').trim().split(/\s+/)[0] ?? '';
  const last = state.doc.lineAt(to);
  const closed = last.number > first.number && /^\s*(`{3,}|~{3,})\s*$/.test(last.text);
  const codeFrom = Math.min(first.to + 1, to);
  const codeTo = closed ? Math.max(codeFrom, last.from - 1) : to;
  return { info, code: state.sliceDoc(codeFrom, codeTo) };
}

const lineTouched = (state: EditorState, from: number, to: number) => {
  if (!state.field(focusField, false)) return false;
  const a = state.doc.lineAt(from).number;
  const b = state.doc.lineAt(to).number;
  return state.selection.ranges.some((r) => state.doc.lineAt(r.from).number <= b && state.doc.lineAt(r.to).number >= a);
};

class HtmlWidget extends WidgetType {
  constructor(
    readonly html: string,
    readonly resolve: ImageResolver | undefined,
  ) {
    super();
  }
  eq(o: HtmlWidget) {
    return o.html === this.html;
  }
  toDOM() {
    const box = document.createElement('div');
    box.className = 'cm-md-html';
    sanitizeHtml(box, this.html, this.resolve);
    return box;
  }
  ignoreEvent(e: Event) {
    return e.type !== 'mousedown';
  }
}

const liveDiagrams = new Set<MermaidWidget>();
let themeObserver: MutationObserver | null = null;
function watchTheme() {
  if (themeObserver || typeof MutationObserver === 'undefined') return;
  themeObserver = new MutationObserver(() => liveDiagrams.forEach((w) => w.rerender()));
  themeObserver.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
}

class MermaidWidget extends WidgetType {
  private doms = new Set<HTMLElement>();
  constructor(readonly source: string) {
    super();
  }
  eq(o: MermaidWidget) {
    return o.source === this.source;
  }
  toDOM() {
    const box = document.createElement('div');
    box.className = 'cm-md-mermaid';
    const body = document.createElement('div');
    body.className = 'cm-md-mermaid-body';
    box.append(body);
    this.doms.add(box);
    liveDiagrams.add(this);
    watchTheme();
    this.paint(box);
    return box;
  }
  rerender() {
    this.doms.forEach((d) => this.paint(d));
  }
  private paint(box: HTMLElement) {
    const body = box.querySelector('.cm-md-mermaid-body') as HTMLElement;
    const theme = currentTheme();
    const key = diagramKey(theme, this.source);
    (box as unknown as { cmStop?: () => void }).cmStop?.();
    box.dataset.pending = 'true';
    if (!body.querySelector('svg')) {
      const ph = document.createElement('div');
      ph.className = 'cm-md-mermaid-placeholder';
      ph.textContent = 'Rendering diagram…';
      const h = diagramJobs.height(key);
      if (h) ph.style.minHeight = `${h}px`;
      body.replaceChildren(ph);
    }
    let fresh = true;
    const stop = diagramJobs.request(this.source, theme, (r) => {
      delete box.dataset.pending;
      box.querySelector('.cm-md-mermaid-error')?.remove();
      if ('svg' in r) {
        // Sanitised again on the way in: DOM nodes, never a string parsed into the page.
        body.replaceChildren(sanitizeSvgToFragment(r.svg));
        const svg = body.querySelector('svg');
        const vb = svg?.viewBox?.baseVal;
        if (svg && vb?.width) svg.style.maxWidth = `${vb.width}px`;
        if (fresh) requestAnimationFrame(() => diagramJobs.rememberHeight(key, box.getBoundingClientRect().height));
      } else {
        if (!body.querySelector('svg')) body.replaceChildren();
        const err = document.createElement('div');
        err.className = 'cm-md-mermaid-error';
        err.textContent = r.error;
        box.append(err);
      }
    });
    fresh = !!box.dataset.pending;
    (box as unknown as { cmStop?: () => void }).cmStop = stop;
  }
  destroy(dom: HTMLElement) {
    (dom as unknown as { cmStop?: () => void }).cmStop?.();
    this.doms.delete(dom);
    if (!this.doms.size) liveDiagrams.delete(this);
  }
  ignoreEvent(e: Event) {
    return e.type !== 'mousedown';
  }
}

const hiddenLine = Decoration.replace({ block: true });

interface Rich {
  decos: DecorationSet;
  tables: RangeSet<Decoration>;
  /** Replaced blocks that show their source while the cursor is on them, with that state. */
  revealed: string;
  /** What each block's widget shows, by the block's extent: unchanged blocks are not read again. */
  sources: Map<string, Source>;
}
type Source = string | { info: string; code: string };
const sourceKey = (b: { from: number; to: number }) => `${b.from}-${b.to}`;

function build(state: EditorState, known?: Map<string, Source>): Rich {
  const opts = state.facet(richOptions);
  const blocks = state.field(blockRanges, false)?.ranges ?? [];
  const decos: Range<Decoration>[] = [];
  const tables: Range<Decoration>[] = [];
  const revealed: string[] = [];
  const sources = new Map<string, Source>();
  const source = <T extends Source>(b: BlockRange, read: () => T): T => {
    const k = sourceKey(b);
    const v = (known?.get(k) as T | undefined) ?? read();
    sources.set(k, v);
    return v;
  };
  const title = titleLine(state);
  if (title && !(!state.readOnly && lineTouched(state, title.from, title.to))) decos.push(hiddenLine.range(title.from, title.to));
  revealed.push(title && lineTouched(state, title.from, title.to) ? 't1' : 't0');
  const resolve: ImageResolver | undefined = opts.resolveAsset ? (src) => opts.resolveAsset!(src) : undefined;
  for (const b of blocks) {
    const range = wholeLines(state, b);
    if (b.kind === 'table') {
      const w = new TableWidget(source(b, () => state.sliceDoc(range.from, range.to)), state.readOnly, range.from, opts.onNavigate);
      const d = Decoration.replace({ widget: w, block: true }).range(range.from, range.to);
      decos.push(d);
      tables.push(Decoration.mark({}).range(range.from, range.to));
      continue;
    }
    const touched = lineTouched(state, range.from, range.to);
    revealed.push(touched ? '1' : '0');
    if (touched) continue;
    if (b.kind === 'html') {
      decos.push(Decoration.replace({ widget: new HtmlWidget(source(b, () => state.sliceDoc(b.from, b.to)), resolve), block: true }).range(range.from, range.to));
      continue;
    }
    const { info, code } = source(b, () => fenceParts(state, b.from, b.to));
    if (!code.trim()) continue;
    const widget = DIAGRAM.test(info) ? new MermaidWidget(code) : HTML_FENCE.test(info) ? new HtmlWidget(code, resolve) : null;
    if (widget) decos.push(Decoration.replace({ widget, block: true }).range(range.from, range.to));
  }
  return { decos: Decoration.set(decos, true), tables: RangeSet.of(tables, true), revealed: revealed.join(''), sources };
}

/** The sources of blocks whose lines the change leaves alone, at their new places. */
function mapSources(tr: Transaction, sources: Map<string, Source>): Map<string, Source> {
  const out = new Map<string, Source>();
  const doc = tr.startState.doc;
  for (const [k, v] of sources) {
    const [from, to] = k.split('-').map(Number);
    if (to > doc.length || tr.changes.touchesRange(doc.lineAt(from).from, doc.lineAt(to).to)) continue;
    out.set(sourceKey({ from: tr.changes.mapPos(from, 1), to: tr.changes.mapPos(to, -1) }), v);
  }
  return out;
}

function wholeLines(state: EditorState, b: BlockRange) {
  return { from: state.doc.lineAt(b.from).from, to: state.doc.lineAt(b.to).to };
}

export const richBlocks = StateField.define<Rich>({
  create: (state) => build(state),
  update(value, tr) {
    const blocksMoved = tr.startState.field(blockRanges, false) !== tr.state.field(blockRanges, false);
    if (tr.docChanged || blocksMoved || tr.startState.readOnly !== tr.state.readOnly)
      return build(tr.state, tr.docChanged ? mapSources(tr, value.sources) : value.sources);
    const focusMoved = tr.startState.field(focusField, false) !== tr.state.field(focusField, false);
    if (!tr.selection && !focusMoved) return value;
    const next = build(tr.state, value.sources);
    return next.revealed === value.revealed ? value : next;
  },
  provide: (f) => [EditorView.decorations.from(f, (v) => v.decos), EditorView.atomicRanges.of((view) => view.state.field(f).tables)],
});

// ---- copy buttons on other fences ----

export async function copyText(text: string): Promise<boolean> {
  try {
    await clipboardWrite(text);
    return true;
  } catch {
    /* the next way */
  }
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    /* the last way */
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.style.cssText = 'position:fixed;opacity:0;pointer-events:none';
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  return ok;
}

class CopyButton extends WidgetType {
  constructor(readonly code: string) {
    super();
  }
  eq(o: CopyButton) {
    return o.code === this.code;
  }
  toDOM() {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'cm-fence-copy';
    b.textContent = 'Copy';
    b.setAttribute('aria-label', 'Copy code');
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', async () => {
      if (!(await copyText(this.code))) return;
      b.textContent = 'Copied';
      setTimeout(() => (b.textContent = 'Copy'), 1200);
    });
    return b;
  }
  ignoreEvent() {
    return true;
  }
}

function copyButtons(view: EditorView): DecorationSet {
  const out: Range<Decoration>[] = [];
  const { state } = view;
  for (const { from, to } of view.visibleRanges) {
    syntaxTree(state).iterate({
      from,
      to,
      enter: (n) => {
        if (n.name !== 'FencedCode') return n.name === 'Document' || n.name === 'Blockquote' || /List/.test(n.name);
        const { info, code } = fenceParts(state, n.from, n.to);
        if (DIAGRAM.test(info) || HTML_FENCE.test(info) || !code.trim()) return false;
        out.push(Decoration.widget({ widget: new CopyButton(code), side: 1 }).range(state.doc.lineAt(n.from).to));
        return false;
      },
    });
  }
  return Decoration.set(out, true);
}

export const fenceCopyButtons = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = copyButtons(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged || syntaxTree(u.startState) !== syntaxTree(u.state)) this.decorations = copyButtons(u.view);
    }
  },
  { decorations: (v) => v.decorations },
);

export function richContent(opts: RichOptions): Extension {
  return [richOptions.of(opts), richBlocks];
}
