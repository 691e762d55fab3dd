// Markdown editing commands, the slash menu and the fold state of a note.
import { EditorSelection, EditorState, Transaction, type ChangeSpec, type Extension, type SelectionRange } from '@codemirror/state';
import { EditorView, ViewPlugin, keymap, type Command, type ViewUpdate } from '@codemirror/view';
import { foldAll, foldCode, foldEffect, foldable, foldedRanges, unfoldAll, unfoldCode, unfoldEffect } from '@codemirror/language';
import { wholeTree } from './blocks';
import type { Completion, CompletionContext, CompletionResult } from '@codemirror/autocomplete';

const guard = (fn: (v: EditorView) => boolean): Command => (v) => (v.state.readOnly ? false : fn(v));

/** An empty range becomes the word at the cursor; a non-empty one loses outer white space. */
export function effectiveRange(state: EditorState, r: SelectionRange): { from: number; to: number } {
  if (r.empty) {
    const w = state.wordAt(r.head);
    return w ? { from: w.from, to: w.to } : { from: r.from, to: r.to };
  }
  const text = state.sliceDoc(r.from, r.to);
  if (!text.trim()) return { from: r.from, to: r.to };
  const lead = text.length - text.trimStart().length;
  const trail = text.length - text.trimEnd().length;
  return { from: r.from + lead, to: r.to - trail };
}

/** Toggles a marker such as "**" around every selection range. */
export const toggleMarker = (m: string): Command =>
  guard((view) => {
    const { state } = view;
    const tr = state.changeByRange((sel) => {
      const r = effectiveRange(state, sel);
      const before = state.sliceDoc(r.from - m.length, r.from);
      const after = state.sliceDoc(r.to, r.to + m.length);
      // A cursor at the end of a marked word, just before its closing marker, is where typing
      // inside fresh markers stops: the same key ends the span and the caret steps past it.
      if (sel.empty && sel.head === r.to && r.from < r.to && r.from >= m.length && before === m && after === m)
        return { range: EditorSelection.cursor(r.to + m.length) };
      // Unwrapping around a cursor keeps a cursor (at the same place in the text): a selected
      // word would be replaced by the next keystroke.
      if (r.from >= m.length && before === m && after === m)
        return {
          changes: [{ from: r.from - m.length, to: r.from }, { from: r.to, to: r.to + m.length }],
          range: sel.empty
            ? EditorSelection.cursor(Math.min(Math.max(sel.head, r.from), r.to) - m.length)
            : EditorSelection.range(r.from - m.length, r.to - m.length),
        };
      const text = state.sliceDoc(r.from, r.to);
      if (text.length >= 2 * m.length && text.startsWith(m) && text.endsWith(m))
        return {
          changes: [{ from: r.from, to: r.from + m.length }, { from: r.to - m.length, to: r.to }],
          range: EditorSelection.range(r.from, r.to - 2 * m.length),
        };
      return {
        changes: [{ from: r.from, insert: m }, { from: r.to, insert: m }],
        range: r.from === r.to ? EditorSelection.cursor(r.from + m.length) : EditorSelection.range(r.from + m.length, r.to + m.length),
      };
    });
    view.dispatch(state.update(tr, { scrollIntoView: true, userEvent: 'input.format' }));
    return true;
  });

const URL_RE = /^(?:[a-z][a-z0-9+.-]*:\/\/|mailto:|www\.)\S*$/i;
export const makeLink: Command = guard((view) => {
  const { state } = view;
  const tr = state.changeByRange((sel) => {
    const r = effectiveRange(state, sel);
    const text = state.sliceDoc(r.from, r.to);
    if (text && URL_RE.test(text)) return { changes: { from: r.from, to: r.to, insert: `[](${text})` }, range: EditorSelection.cursor(r.from + 1) };
    const ins = `[${text}]()`;
    return { changes: { from: r.from, to: r.to, insert: ins }, range: EditorSelection.cursor(r.from + ins.length - 1) };
  });
  view.dispatch(state.update(tr, { scrollIntoView: true, userEvent: 'input.format' }));
  return true;
});

export const hardBreak: Command = guard((view) => {
  view.dispatch(view.state.replaceSelection('  \n'), { scrollIntoView: true, userEvent: 'input.hardbreak' });
  return true;
});

function touchedLines(state: EditorState): number[] {
  const seen = new Set<number>();
  for (const r of state.selection.ranges) {
    const a = state.doc.lineAt(r.from).number;
    const b = state.doc.lineAt(r.to).number;
    for (let n = a; n <= b; n++) seen.add(n);
  }
  return [...seen].sort((x, y) => x - y);
}

function perLine(view: EditorView, userEvent: string, fn: (text: string, from: number) => ChangeSpec | null) {
  const { state } = view;
  const changes: ChangeSpec[] = [];
  for (const n of touchedLines(state)) {
    const line = state.doc.line(n);
    const c = fn(line.text, line.from);
    if (c) changes.push(c);
  }
  if (changes.length) view.dispatch({ changes, userEvent, scrollIntoView: true });
  return true;
}

export const toggleHeading = (level: number): Command =>
  guard((view) =>
    perLine(view, 'input.format', (text, from) => {
      const m = /^(#{1,6})[ \t]+/.exec(text) ?? /^(#{1,6})$/.exec(text);
      const want = '#'.repeat(level) + ' ';
      if (m && m[1].length === level) return { from, to: from + m[0].length, insert: '' };
      return { from, to: from + (m ? m[0].length : 0), insert: want };
    }),
  );

const LIST_LINE = /^\s*(?:[-*+]|\d+[.)]|>)\s/;
export const indentList: Command = guard((view) => {
  const { state } = view;
  const main = state.selection.main;
  if (main.empty && !LIST_LINE.test(state.doc.lineAt(main.head).text)) {
    view.dispatch(state.replaceSelection('  '), { userEvent: 'input' });
    return true;
  }
  return perLine(view, 'input.indent', (_t, from) => ({ from, insert: '  ' }));
});
export const outdentList: Command = guard((view) =>
  perLine(view, 'input.indent', (text, from) => {
    const m = /^(\t| {1,2})/.exec(text);
    return m ? { from, to: from + m[0].length } : null;
  }),
);

export const toggleTask: Command = guard((view) =>
  perLine(view, 'input.toggle-task', (text, from) => {
    const task = /^(\s*[-*+]\s+\[)([ xX])(\] )/.exec(text);
    if (task) {
      const at = from + task[1].length;
      return { from: at, to: at + 1, insert: task[2] === ' ' ? 'x' : ' ' };
    }
    const list = /^(\s*(?:[-*+]|\d+[.)])\s+)/.exec(text);
    if (list) return { from: from + list[1].length, insert: '[ ] ' };
    const indent = /^\s*/.exec(text)![0].length;
    return { from: from + indent, insert: '- [ ] ' };
  }),
);

// ---- slash menu

export interface SlashItem {
  label: string;
  detail: string;
  keywords: string;
  text: string;
  caret: number;
  selectTo?: number;
}
const FENCE = '```';
export const slashItems: SlashItem[] = [
  { label: 'Heading 1', detail: '#', keywords: 'h1 title', text: '# ', caret: 2 },
  { label: 'Heading 2', detail: '##', keywords: 'h2', text: '## ', caret: 3 },
  { label: 'Heading 3', detail: '###', keywords: 'h3', text: '### ', caret: 4 },
  { label: 'Bullet list', detail: '-', keywords: 'ul unordered', text: '- ', caret: 2 },
  { label: 'Numbered list', detail: '1.', keywords: 'ol ordered', text: '1. ', caret: 3 },
  { label: 'Task', detail: '- [ ]', keywords: 'todo checkbox', text: '- [ ] ', caret: 6 },
  { label: 'Quote', detail: '>', keywords: 'blockquote', text: '> ', caret: 2 },
  { label: 'Code block', detail: FENCE, keywords: 'fence pre', text: `${FENCE}\n\n${FENCE}`, caret: 4 },
  {
    label: 'Diagram', detail: 'mermaid', keywords: 'mermaid flowchart chart graph sequence',
    text: `${FENCE}mermaid\nflowchart TD\n  A[Start] --> B[Finish]\n${FENCE}`, caret: 11,
  },
  { label: 'Table', detail: 'columns', keywords: 'grid', text: '| Column | Column |\n| --- | --- |\n|  |  |', caret: 2, selectTo: 8 },
  { label: 'Divider', detail: '---', keywords: 'hr rule separator', text: '---\n', caret: 4 },
];

export function slashMatches(word: string): SlashItem[] {
  const w = word.toLowerCase();
  return slashItems.filter((i) => !w || i.label.toLowerCase().includes(w) || i.keywords.includes(w));
}

export function slashSource(ctx: CompletionContext): CompletionResult | null {
  const line = ctx.state.doc.lineAt(ctx.pos);
  const before = line.text.slice(0, ctx.pos - line.from);
  const m = /^(\s*)\/(\w*)$/.exec(before);
  if (!m || ctx.state.readOnly) return null;
  const from = line.from + m[1].length;
  const options: Completion[] = slashMatches(m[2]).map((item) => ({
    label: '/' + item.label,
    detail: item.detail,
    apply: (view, _c, f, t) => {
      const anchor = f + item.caret;
      const head = item.selectTo !== undefined ? f + item.selectTo : anchor;
      view.dispatch({
        changes: { from: f, to: t, insert: item.text },
        selection: EditorSelection.single(anchor, head),
        scrollIntoView: true,
        userEvent: 'input.complete',
      });
    },
  }));
  return { from, options, filter: false };
}

// ---- typing filter: keep typed changes minimal for collaborative editing

export const minimalTyping = EditorState.transactionFilter.of((tr: Transaction) => {
  if (!tr.docChanged || !tr.isUserEvent('input.type') || tr.isUserEvent('input.type.compose')) return tr;
  const specs: { from: number; to: number; insert: string }[] = [];
  let narrowed = false;
  tr.changes.iterChanges((fromA, toA, _fb, _tb, ins) => {
    let from = fromA;
    let to = toA;
    let text = ins.toString();
    const old = tr.startState.sliceDoc(fromA, toA);
    let p = 0;
    while (p < old.length && p < text.length && old[p] === text[p]) p++;
    if (p > 0 && isHighSurrogate(old.charCodeAt(p - 1))) p--;
    let s = 0;
    while (s < old.length - p && s < text.length - p && old[old.length - 1 - s] === text[text.length - 1 - s]) s++;
    if (s > 0 && isLowSurrogate(old.charCodeAt(old.length - s))) s--;
    if (p || s) narrowed = true;
    from += p;
    to -= s;
    text = text.slice(p, text.length - s);
    specs.push({ from, to, insert: text });
  });
  if (!narrowed) return tr;
  return {
    changes: specs,
    selection: tr.selection,
    effects: tr.effects,
    scrollIntoView: tr.scrollIntoView,
    userEvent: tr.annotation(Transaction.userEvent),
    annotations: tr.annotation(Transaction.addToHistory) === false ? Transaction.addToHistory.of(false) : [],
  };
});
const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff;

// ---- note UI state: folds and the cursor, one JSON text per note

function foldEntries(state: EditorState) {
  const folds: { line: number; text: string }[] = [];
  const seen = new Set<number>();
  foldedRanges(state).between(0, state.doc.length, (from) => {
    const line = state.doc.lineAt(from);
    if (seen.has(line.number)) return;
    seen.add(line.number);
    folds.push({ line: line.number, text: line.text.trim().slice(0, 80) });
  });
  return folds;
}

/** Folds plus the main selection; readers of the fold state skip the extra key. */
export function serializeUiState(state: EditorState): string {
  const { anchor, head } = state.selection.main;
  return JSON.stringify({ v: 1, folds: foldEntries(state), cursor: { anchor, head } });
}

function parseUiState(stored: string | null | undefined): { folds: unknown[]; cursor?: unknown } | null {
  if (!stored) return null;
  let data: unknown;
  try {
    data = JSON.parse(stored);
  } catch {
    return null;
  }
  const d = data as { v?: unknown; folds?: unknown; cursor?: unknown };
  if (!d || d.v !== 1 || !Array.isArray(d.folds)) return null;
  return { folds: d.folds, cursor: d.cursor };
}

export function restoreFolds(state: EditorState, stored: string | null | undefined) {
  const d = parseUiState(stored);
  if (!d || d.folds.length === 0) return [];
  // Folds far down need the tree there: parse ahead within the budget (in a large note only
  // when there is a fold to find; it holds up the note's opening). The parse moves on the
  // state's parser, not the tree the state shows; a transaction takes the new tree up.
  wholeTree(state);
  const parsed = state.update({}).state;
  const effects = [];
  const doc = state.doc;
  const key = (n: number) => doc.line(n).text.trim().slice(0, 80);
  for (const f of d.folds as { line?: unknown; text?: unknown }[]) {
    if (typeof f?.line !== 'number' || typeof f?.text !== 'string') continue;
    const tries = [f.line];
    for (let k = 1; k <= 8; k++) tries.push(f.line - k, f.line + k);
    for (const n of tries) {
      if (n < 1 || n > doc.lines || key(n) !== f.text) continue;
      const line = doc.line(n);
      const range = foldable(parsed, line.from, line.to);
      if (!range) continue;
      effects.push(foldEffect.of(range));
      break;
    }
  }
  return effects;
}

/** The stored selection, clamped to the document; null when there is none. */
export function restoreCursor(state: EditorState, stored: string | null | undefined): EditorSelection | null {
  const c = parseUiState(stored)?.cursor as { anchor?: unknown; head?: unknown } | undefined;
  if (!c || typeof c.anchor !== 'number' || typeof c.head !== 'number') return null;
  const len = state.doc.length;
  const clamp = (n: number) => Math.max(0, Math.min(len, Math.floor(n)));
  return EditorSelection.single(clamp(c.anchor), clamp(c.head));
}

/**
 * Hands the UI state to `save` 500 ms after the last fold, unfold or cursor
 * move; a pending save runs when the view goes away.
 */
export function uiStateSaver(save: (json: string) => void): Extension {
  return ViewPlugin.define((view) => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let last: string | null = null;
    const flush = () => {
      timer = null;
      const json = serializeUiState(view.state);
      if (json !== last) save((last = json));
    };
    return {
      update(u: ViewUpdate) {
        const folded = u.transactions.some((t) => t.effects.some((e) => e.is(foldEffect) || e.is(unfoldEffect)));
        if (!folded && !u.selectionSet) return;
        if (timer) clearTimeout(timer);
        timer = setTimeout(flush, 500);
      },
      destroy() {
        if (!timer) return;
        clearTimeout(timer);
        flush();
      },
    };
  });
}

const tripleClick = EditorView.mouseSelectionStyle.of((view, event) => {
  if (event.detail < 3) return null;
  const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
  if (pos == null) return null;
  const line = view.state.doc.lineAt(pos);
  const range = (): SelectionRange => EditorSelection.range(line.from, Math.min(view.state.doc.length, line.to + 1));
  return { get: () => EditorSelection.create([range()]), update: () => {} };
});

export function markdownKeymap(): Extension {
  return [
    keymap.of([
      { key: 'Mod-b', run: toggleMarker('**') },
      { key: 'Mod-i', run: toggleMarker('*') },
      { key: 'Mod-e', run: toggleMarker('`') },
      { key: 'Mod-Shift-x', run: toggleMarker('~~') },
      { key: 'Mod-Shift-h', run: toggleMarker('==') },
      { key: 'Mod-k', run: makeLink },
      { key: 'Shift-Enter', run: hardBreak },
      ...[1, 2, 3, 4, 5, 6].map((n) => ({ key: `Mod-Alt-${n}`, run: toggleHeading(n) })),
      { key: 'Tab', run: indentList, shift: outdentList },
      { key: 'Mod-l', run: toggleTask },
      { key: 'Ctrl-Shift-[', mac: 'Cmd-Alt-[', run: foldCode },
      { key: 'Ctrl-Shift-]', mac: 'Cmd-Alt-]', run: unfoldCode },
      { key: 'Ctrl-Alt-[', run: foldAll },
      { key: 'Ctrl-Alt-]', run: unfoldAll },
    ]),
    minimalTyping,
    tripleClick,
  ];
}
