// Live preview: Markdown marks disappear where the cursor is not; wikilinks, tags, callouts, tasks.
import { StateEffect, type EditorState, type Extension, type Line, type Range } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from '@codemirror/view';
import { syntaxTree } from '@codemirror/language';
import { insertCompletionText, pickedCompletion, type Completion, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { blockAt } from './blocks';
import { frontMatterEnd } from './frontMatter';
import { openUrl } from '../ipc';
import { embedWidgetFor } from './embeds';
import { titleLine } from './header';
import { richOptions } from './richBlocks';
import { focusField, focusTracker, setFocus } from './focusField';

export interface NoteTitleEntry {
  path: string;
  title: string;
}
export interface TagEntry {
  name: string;
  count: number;
}

/** Dispatched when the titles list changed so wikilinks resolve anew. */
export const refreshWikilinks = StateEffect.define<null>();


function lineTouched(state: EditorState, from: number, to: number) {
  if (!state.field(focusField, false)) return false;
  const a = state.doc.lineAt(from).number;
  const b = state.doc.lineAt(to).number;
  return state.selection.ranges.some((r) => state.doc.lineAt(r.from).number <= b && state.doc.lineAt(r.to).number >= a);
}
function rangeTouched(state: EditorState, from: number, to: number) {
  if (!state.field(focusField, false)) return false;
  return state.selection.ranges.some((r) => r.from <= to && r.to >= from);
}

const CALLOUT_LOOKS: Record<string, string> = {};
for (const [look, words] of Object.entries({
  note: 'note info abstract summary tldr todo example',
  tip: 'tip hint important success check done',
  warning: 'warning caution attention question help faq',
  danger: 'danger error bug failure fail missing',
  quote: 'quote cite',
}))
  for (const w of words.split(' ')) CALLOUT_LOOKS[w] = look;
export const calloutLook = (word: string) => CALLOUT_LOOKS[word.toLowerCase()] ?? 'note';

/** Resolution of wikilink targets against the titles list. */
export interface TitleIndex {
  paths: Set<string>;
  bases: Set<string>;
  titles: Set<string>;
}
const indexCache = new WeakMap<object, TitleIndex>();
// One list per titles map, so the index above is built once per change of the
// titles rather than on every keystroke.
const listCache = new WeakMap<object, NoteTitleEntry[]>();
export function titleList(titles: Record<string, NoteTitleEntry>): NoteTitleEntry[] {
  let list = listCache.get(titles);
  if (!list) listCache.set(titles, (list = Object.values(titles)));
  return list;
}
export function titleIndex(list: NoteTitleEntry[]): TitleIndex {
  const hit = indexCache.get(list);
  if (hit) return hit;
  const idx: TitleIndex = { paths: new Set(), bases: new Set(), titles: new Set() };
  for (const n of list) {
    const p = n.path.toLowerCase();
    if (p.endsWith('.md')) {
      const stem = p.slice(0, -3);
      idx.paths.add(stem);
      idx.bases.add(stem.slice(stem.lastIndexOf('/') + 1));
    }
    if (n.title) idx.titles.add(n.title.toLowerCase());
  }
  indexCache.set(list, idx);
  return idx;
}
const ATTACHMENT_EXT = /\.(png|jpe?g|gif|webp|svg|bmp|avif|pdf|mp4|webm|mov|mp3|wav|ogg|m4a|csv|docx|xlsx)$/i;
export function wikiTarget(inner: string): string {
  let t = inner.split('|')[0].split('#')[0].trim();
  while (t.toLowerCase().endsWith('.md')) t = t.slice(0, -3);
  return t;
}
export function isResolved(target: string, idx: TitleIndex): boolean {
  if (!target) return false;
  const last = target.slice(target.lastIndexOf('/') + 1);
  if (ATTACHMENT_EXT.test(last)) return true;
  const t = target.toLowerCase();
  return idx.paths.has(t) || idx.bases.has(t.slice(t.lastIndexOf('/') + 1)) || idx.titles.has(t);
}

const TAG_RE = /(^|[^\p{L}\p{N}_/])#(\d*[\p{L}_/-][\p{L}\p{N}_/-]*)/gu;
export function findTags(text: string): { from: number; to: number; name: string }[] {
  const out = [];
  for (const m of text.matchAll(TAG_RE)) {
    const from = m.index! + m[1].length;
    out.push({ from, to: from + 1 + m[2].length, name: m[2] });
  }
  return out;
}

class Bullet extends WidgetType {
  toDOM() {
    const s = document.createElement('span');
    s.className = 'cm-bullet';
    s.textContent = '•';
    return s;
  }
  eq() {
    return true;
  }
}
class Sep extends WidgetType {
  toDOM() {
    const s = document.createElement('span');
    s.className = 'cm-wikilink-sep';
    s.textContent = '›';
    return s;
  }
  eq() {
    return true;
  }
}
class Checkbox extends WidgetType {
  constructor(
    readonly checked: boolean,
    readonly pos: number,
  ) {
    super();
  }
  eq(o: Checkbox) {
    return o.checked === this.checked && o.pos === this.pos;
  }
  toDOM(view: EditorView) {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'cm-task-checkbox';
    box.checked = this.checked;
    box.addEventListener('mousedown', (e) => {
      e.preventDefault();
      if (view.state.readOnly) return;
      view.dispatch({ changes: { from: this.pos, to: this.pos + 1, insert: this.checked ? ' ' : 'x' }, userEvent: 'input.toggle-task' });
    });
    return box;
  }
  ignoreEvent() {
    return false;
  }
}
class CalloutIcon extends WidgetType {
  constructor(
    readonly look: string,
    readonly label: string,
  ) {
    super();
  }
  eq(o: CalloutIcon) {
    return o.look === this.look && o.label === this.label;
  }
  toDOM() {
    const w = document.createElement('span');
    const icon = document.createElement('span');
    icon.className = 'cm-callout-icon';
    icon.dataset.callout = this.look;
    const label = document.createElement('span');
    label.className = 'cm-callout-label';
    label.textContent = this.label;
    w.append(icon, label);
    return w;
  }
}

const hide = Decoration.replace({});
const INLINE_MARKS = new Set(['EmphasisMark', 'CodeMark', 'StrikethroughMark', 'LinkMark', 'HighlightMark', 'InlineCommentMark']);
const INLINE_OWNERS = new Set(['Emphasis', 'StrongEmphasis', 'Strikethrough', 'InlineCode', 'Link', 'Image', 'Highlight', 'InlineComment']);

const CODE_NODES = new Set(['InlineCode', 'FencedCode', 'CodeBlock']);
/**
 * The line's text with code spans and code blocks blanked out by line breaks, which no
 * wikilink or tag pattern crosses: code is opaque to wikilinks, tags and their completion.
 */
export function opaqueLineText(state: EditorState, line: Line): string {
  let text = line.text;
  syntaxTree(state).iterate({
    from: line.from,
    to: line.to,
    enter: (n) => {
      if (!CODE_NODES.has(n.name)) return;
      const a = Math.max(n.from, line.from) - line.from;
      const b = Math.min(n.to, line.to) - line.from;
      if (b > a) text = text.slice(0, a) + '\n'.repeat(b - a) + text.slice(b);
      return false;
    },
  });
  return text;
}
const WIKILINK_RE = /\[\[([^\]\n]+)\]\]/g;

function build(view: EditorView, titles: () => NoteTitleEntry[]): DecorationSet {
  const { state } = view;
  const decos: Range<Decoration>[] = [];
  const fm = frontMatterEnd(state.doc);
  const idx = titleIndex(titles());
  const tree = syntaxTree(state);
  const title = titleLine(state);
  const resolve = state.facet(richOptions).resolveAsset ?? ((u: string) => u);
  for (const { from, to } of view.visibleRanges) {
    // Block line classes and inline marks from the syntax tree.
    tree.iterate({
      from,
      to,
      enter: (node) => {
        if (node.to <= fm) return false;
        if (title && node.from >= title.from && node.to <= title.to) return false;
        const name = node.name;
        if (name === 'Image') {
          const url = node.node.getChild('URL');
          if (url && !rangeTouched(state, node.from, node.to)) {
            const href = state.sliceDoc(url.from, url.to).replace(/^<|>$/g, '');
            const text = state.sliceDoc(node.from, node.to);
            const alt = /^!\[([^\]]*)\]/.exec(text)?.[1] ?? '';
            decos.push(Decoration.replace({ widget: embedWidgetFor(href, resolve(href), alt, !state.readOnly) }).range(node.from, node.to));
            return false;
          }
        }
        if (name === 'FencedCode' || name === 'CodeBlock') {
          const first = state.doc.lineAt(node.from).number;
          const last = state.doc.lineAt(node.to).number;
          for (let n = first; n <= last; n++) {
            const l = state.doc.line(n);
            if (l.to < from || l.from > to) continue;
            let cls = 'cm-codeblock';
            if (n === first) cls += ' cm-codeblock-open';
            if (n === last) cls += ' cm-codeblock-close';
            decos.push(Decoration.line({ class: cls }).range(l.from));
          }
          return false;
        }
        if (name === 'HTMLBlock' || name === 'Table') return false;
        if (name === 'CommentBlock') {
          decos.push(Decoration.mark({ class: 'cm-md-comment' }).range(node.from, node.to));
          return false;
        }
        if (name === 'HorizontalRule') decos.push(Decoration.line({ class: 'cm-hr' }).range(state.doc.lineAt(node.from).from));
        if (name === 'Blockquote') {
          const first = state.doc.lineAt(node.from);
          const callout = /^\s*>\s*\[!([\w-]+)\][+-]?\s*(.*)$/.exec(first.text);
          const last = state.doc.lineAt(node.to).number;
          for (let n = first.number; n <= last; n++) {
            const l = state.doc.line(n);
            if (l.to < from || l.from > to) continue;
            const attrs: Record<string, string> = { class: 'cm-blockquote' };
            if (callout) {
              attrs.class += ' cm-callout' + (n === first.number ? ' cm-callout-title' : '');
              attrs['data-callout'] = calloutLook(callout[1]);
            }
            decos.push(Decoration.line({ attributes: attrs }).range(l.from));
          }
          if (callout && !lineTouched(state, first.from, first.to)) {
            const start = first.from + first.text.indexOf('[!');
            const title = callout[2].trim();
            const end = title ? first.from + first.text.lastIndexOf(callout[2]) : first.to;
            const word = callout[1];
            const label = title ? '' : word.charAt(0).toUpperCase() + word.slice(1).toLowerCase();
            decos.push(Decoration.replace({ widget: new CalloutIcon(calloutLook(word), label) }).range(start, end));
          }
        }
        if (name === 'HeaderMark' && /^ATXHeading/.test(node.node.parent?.name ?? '')) {
          const line = state.doc.lineAt(node.from);
          if (!lineTouched(state, line.from, line.to)) {
            const after = state.sliceDoc(node.to, node.to + 1) === ' ' ? node.to + 1 : node.to;
            if (node.from === line.from + (line.text.length - line.text.trimStart().length)) decos.push(hide.range(node.from, after));
          }
        }
        if (name === 'QuoteMark') {
          const line = state.doc.lineAt(node.from);
          if (!lineTouched(state, line.from, line.to)) decos.push(hide.range(node.from, node.to));
        }
        if (name === 'ListMark') {
          const line = state.doc.lineAt(node.from);
          const mark = state.sliceDoc(node.from, node.to);
          const task = /^(\s*)[-*+]\s+\[([ xX])\] /.exec(line.text);
          if (task) {
            if (!lineTouched(state, line.from, line.to)) {
              const boxAt = line.from + line.text.indexOf('[', task[1].length);
              decos.push(hide.range(node.from, boxAt));
              decos.push(Decoration.replace({ widget: new Checkbox(task[2] !== ' ', boxAt + 1) }).range(boxAt, boxAt + 3));
            }
          } else if (/^[-*+]$/.test(mark)) decos.push(Decoration.replace({ widget: new Bullet() }).range(node.from, node.to));
        }
        if (name === 'Escape') {
          const line = state.doc.lineAt(node.from);
          if (!lineTouched(state, line.from, line.to)) decos.push(hide.range(node.from, node.from + 1));
        }
        if (INLINE_MARKS.has(name)) {
          let owner = node.node.parent;
          for (let i = 0; owner && i < 6 && !INLINE_OWNERS.has(owner.name); i++) owner = owner.parent;
          const a = owner && INLINE_OWNERS.has(owner.name) ? owner : node.node;
          if (!rangeTouched(state, a.from, a.to) && !inWikilink(state, node.from)) decos.push(hide.range(node.from, node.to));
        }
        if (name === 'URL' && node.node.parent?.name === 'Link') {
          const link = node.node.parent;
          if (!rangeTouched(state, link.from, link.to)) decos.push(hide.range(node.from, node.to));
        }
        if (name === 'Highlight') decos.push(Decoration.mark({ class: 'cm-highlight' }).range(node.from, node.to));
        if (name === 'InlineComment') decos.push(Decoration.mark({ class: 'cm-md-comment' }).range(node.from, node.to));
        if (name === 'Link') {
          const url = node.node.getChild('URL');
          if (url && !rangeTouched(state, node.from, node.to))
            decos.push(Decoration.mark({ class: 'cm-md-link', attributes: { 'data-href': state.sliceDoc(url.from, url.to) } }).range(node.from, node.to));
        }
        return true;
      },
    });
    // Wikilinks and tags, line by line.
    for (let pos = from; pos <= to; ) {
      const line = state.doc.lineAt(pos);
      if (line.from >= fm && !blockAt(state, line.from) && !(title && line.from === title.from)) {
        const text = opaqueLineText(state, line);
        for (const m of text.matchAll(WIKILINK_RE)) {
          const s = line.from + m.index!;
          const e = s + m[0].length;
          const inner = m[1];
          const ok = isResolved(wikiTarget(inner), idx);
          decos.push(Decoration.mark({ class: ok ? 'cm-wikilink' : 'cm-wikilink cm-wikilink-unresolved' }).range(s, e));
          if (!rangeTouched(state, s, e)) {
            const bar = inner.indexOf('|');
            const hash = inner.indexOf('#');
            if (bar >= 0) decos.push(hide.range(s, s + 2 + bar + 1));
            else {
              decos.push(hide.range(s, s + 2));
              if (hash >= 0) decos.push(Decoration.replace({ widget: new Sep() }).range(s + 2 + hash, s + 3 + hash));
            }
            decos.push(hide.range(e - 2, e));
          }
        }
        for (const t of findTags(text))
          decos.push(Decoration.mark({ class: 'cm-hashtag' }).range(line.from + t.from, line.from + t.to));
      }
      pos = line.to + 1;
    }
  }
  return Decoration.set(decos, true);
}

function inWikilink(state: EditorState, pos: number) {
  const line = state.doc.lineAt(pos);
  const off = pos - line.from;
  for (const m of opaqueLineText(state, line).matchAll(WIKILINK_RE)) if (off >= m.index! && off < m.index! + m[0].length) return true;
  return false;
}

export function livePreview(opts: { getTitles: () => NoteTitleEntry[]; onNavigate?: (target: string) => void }): Extension {
  const plugin = ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = build(view, opts.getTitles);
      }
      update(u: ViewUpdate) {
        const refreshed = u.transactions.some((t) => t.effects.some((e) => e.is(refreshWikilinks) || e.is(setFocus)));
        if (u.docChanged || u.viewportChanged || u.selectionSet || refreshed || syntaxTree(u.startState) !== syntaxTree(u.state))
          this.decorations = build(u.view, opts.getTitles);
      }
    },
    { decorations: (v) => v.decorations },
  );
  const clicks = EditorView.domEventHandlers({
    mousedown: (event, view) => {
      const el = event.target as HTMLElement;
      const link = el.closest?.('.cm-md-link') as HTMLElement | null;
      if (link) {
        const href = link.dataset.href ?? '';
        if (/^(https?:|mailto:)/i.test(href)) void openUrl(href).catch((e) => console.warn('[editor] opening a link failed', e));
        return false;
      }
      const wl = el.closest?.('.cm-wikilink') as HTMLElement | null;
      if (!wl || wl.classList.contains('cm-wikilink-unresolved') || !opts.onNavigate) return false;
      const pos = view.posAtDOM(wl);
      const line = view.state.doc.lineAt(pos);
      for (const m of opaqueLineText(view.state, line).matchAll(WIKILINK_RE)) {
        const s = line.from + m.index!;
        if (pos >= s && pos <= s + m[0].length) {
          event.preventDefault();
          opts.onNavigate(m[1].split('|')[0].split('#')[0].trim());
          return true;
        }
      }
      return false;
    },
  });
  return [focusField, focusTracker, plugin, clicks];
}

/** The text before the cursor on its line, code blanked out (see `opaqueLineText`). */
function opaqueBefore(ctx: CompletionContext): { text: string; from: number } {
  const line = ctx.state.doc.lineAt(ctx.pos);
  return { text: opaqueLineText(ctx.state, line).slice(0, ctx.pos - line.from), from: line.from };
}

/**
 * Writes "{name}]]" after the "[[", taking in the closing brackets that bracket closing
 * already put behind the cursor, so the link ends in one "]]" with the caret after it.
 */
function applyWikilink(name: string) {
  return (view: EditorView, completion: Completion, from: number, to: number) => {
    const after = view.state.sliceDoc(to, to + 2);
    const closers = after === ']]' ? 2 : after.startsWith(']') ? 1 : 0;
    view.dispatch({
      ...insertCompletionText(view.state, `${name}]]`, from, to + closers),
      annotations: pickedCompletion.of(completion),
    });
  };
}

const WIKILINK_OPTIONS = 50;

/** The options for a wikilink query: notes whose title or file name holds it, at most 50. */
function wikilinkOptions(entries: Iterable<NoteTitleEntry>, q: string): { options: Completion[]; kept: NoteTitleEntry[] } {
  const options: Completion[] = [];
  const kept: NoteTitleEntry[] = [];
  for (const n of entries) {
    const base = n.path.slice(n.path.lastIndexOf('/') + 1).replace(/\.md$/i, '');
    if (!n.title.toLowerCase().includes(q) && !base.toLowerCase().includes(q)) continue;
    options.push({ label: base, detail: n.title && n.title !== base ? n.title : undefined, apply: applyWikilink(base) });
    kept.push(n);
    if (options.length >= WIKILINK_OPTIONS) break;
  }
  return { options, kept };
}

/**
 * A complete list (under the cap) narrows as the query grows, in the keystroke's own
 * update: otherwise the list waits for the typing delay, and a click on it meanwhile
 * does nothing.
 */
function wikilinkResult(from: number, q: string, found: { options: Completion[]; kept: NoteTitleEntry[] }): CompletionResult {
  const complete = found.options.length < WIKILINK_OPTIONS;
  return {
    from,
    options: found.options,
    filter: false,
    update: complete
      ? (_r, start, _to, ctx) => {
          const next = ctx.state.sliceDoc(start, ctx.pos);
          if (start !== from || /[\]\n]/.test(next) || !next.toLowerCase().startsWith(q)) return null;
          return wikilinkResult(from, next.toLowerCase(), wikilinkOptions(found.kept, next.toLowerCase()));
        }
      : undefined,
  };
}

export function wikilinkSource(getTitles: () => NoteTitleEntry[]) {
  return (ctx: CompletionContext): CompletionResult | null => {
    const before = opaqueBefore(ctx);
    const m = /\[\[([^\]\n]*)$/.exec(before.text);
    if (!m) return null;
    const q = m[1].toLowerCase();
    return wikilinkResult(before.from + m.index + 2, q, wikilinkOptions(getTitles(), q));
  };
}

export function tagSource(getTags: () => TagEntry[]) {
  return (ctx: CompletionContext): CompletionResult | null => {
    const before = opaqueBefore(ctx);
    const m = /#[\p{L}\p{N}_\-/]*$/u.exec(before.text);
    if (!m) return null;
    const prev = m.index > 0 ? before.text[m.index - 1] : '';
    if (/[\p{L}\p{N}_/]/u.test(prev)) return null;
    const options = getTags().map((t, i) => ({
      label: '#' + t.name,
      detail: t.count === 1 ? '1 note' : `${t.count} notes`,
      boost: Math.max(-99, 99 - i),
    }));
    return { from: before.from + m.index, options, validFor: /^#[\p{L}\p{N}_\-/]*$/u };
  };
}
