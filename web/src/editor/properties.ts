// Front-matter properties: the small YAML subset the panel edits, read with
// exact spans and written back as precise text changes.
import type { ChangeSpec, Text, Transaction } from '@codemirror/state';

export interface FrontMatterBlock {
  from: number;
  to: number;
  openLine: number;
  closeLine: number;
  contentFrom: number;
  contentTo: number;
}

export type PropertyValue =
  | { kind: 'text'; value: string }
  | { kind: 'list'; value: string[] }
  | { kind: 'number'; value: number }
  | { kind: 'checkbox'; value: boolean }
  | { kind: 'date'; value: string }
  | { kind: 'datetime'; value: string };

export interface Span {
  from: number;
  to: number;
}

export interface PropertyEntry {
  key: string;
  keySpan: Span;
  /** The key was written in quotes (its span is inside them). */
  keyQuoted: boolean;
  lineSpan: Span;
  valueSpan: Span;
  value: PropertyValue;
  raw: string;
  listStyle?: 'flow' | 'block';
  listIndent?: string;
}

export type ParseFailure = 'malformed' | 'unsupported-scalar' | 'nested' | 'duplicate-key';
export type ParseResult = { ok: true; entries: PropertyEntry[] } | { ok: false; reason: ParseFailure };

/** The block between a first line "---" and the next line "---"; null when there is none. */
export function findFrontMatter(doc: Text): FrontMatterBlock | null {
  const hit = blocks.get(doc);
  if (hit !== undefined) return hit;
  const found = opensBlock(doc) ? closeFrom(doc, 2) : null;
  blocks.set(doc, found);
  return found;
}

const blocks = new WeakMap<Text, FrontMatterBlock | null>();
const opensBlock = (doc: Text) => doc.lines >= 2 && doc.line(1).text.replace(/\r$/, '') === '---';
const isFence = (text: string) => text.replace(/\r$/, '') === '---';
function blockClosedAt(doc: Text, n: number): FrontMatterBlock {
  const line = doc.line(n);
  const contentFrom = doc.line(2).from;
  return { from: 0, to: line.to, openLine: 1, closeLine: n, contentFrom, contentTo: n > 2 ? line.from - 1 : contentFrom };
}
function closeFrom(doc: Text, first: number): FrontMatterBlock | null {
  let n = first;
  for (const it = doc.iterLines(first); !it.next().done; n++) if (isFence(it.value)) return blockClosedAt(doc, n);
  return null;
}

/**
 * Finds the new document's block from the old one's: without a closing line before, only the
 * changed lines can hold one, and edits past the closing line leave the block as it was. An
 * opened block that is never closed would otherwise be searched to the end of the note per key.
 */
export function carryFrontMatter(tr: Transaction) {
  const doc = tr.newDoc;
  if (!tr.docChanged || blocks.has(doc)) return;
  const old = blocks.get(tr.startState.doc);
  if (old === undefined) return;
  if (!opensBlock(doc)) return void blocks.set(doc, null);
  let first = Infinity;
  tr.changes.iterChangedRanges((fromA) => (first = Math.min(first, fromA)));
  if (old && first > old.to) return void blocks.set(doc, old);
  if (old || !opensBlock(tr.startState.doc)) return;
  let found: FrontMatterBlock | null = null;
  tr.changes.iterChangedRanges((_fa, _ta, fromB, toB) => {
    if (found) return;
    for (let n = Math.max(2, doc.lineAt(fromB).number), last = doc.lineAt(toB).number; n <= last && !found; n++)
      if (isFence(doc.line(n).text)) found = blockClosedAt(doc, n);
  });
  blocks.set(doc, found);
}

class Refusal extends Error {
  constructor(readonly reason: ParseFailure) {
    super(reason);
  }
}
const refuse = (reason: ParseFailure): never => {
  throw new Refusal(reason);
};

const NUMBER = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/;
const DATE = /^\d{4}-\d{2}-\d{2}$/;
const DATETIME = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?$/;
const UNSUPPORTED_START = /^[|>&*!]/;

/** The type a plain (unquoted) scalar reads as. */
export function typeScalar(text: string): PropertyValue {
  if (text === '') return { kind: 'text', value: '' };
  if (UNSUPPORTED_START.test(text)) refuse('unsupported-scalar');
  if (text === 'true' || text === 'false') return { kind: 'checkbox', value: text === 'true' };
  if (NUMBER.test(text)) {
    const n = Number(text);
    if (Number.isFinite(n)) return { kind: 'number', value: n };
  }
  if (DATE.test(text)) return { kind: 'date', value: text };
  if (DATETIME.test(text)) return { kind: 'datetime', value: text };
  return { kind: 'text', value: text };
}

function unescapeDouble(s: string): string {
  return s.replace(/\\(.)/g, (m, c: string) => (c === 'n' ? '\n' : c === 't' ? '\t' : c === '"' || c === '\\' || c === '/' ? c : m));
}

/** End (exclusive, after the closing quote) of a quoted text starting at `at`; -1 when unclosed. */
function quotedEnd(text: string, at: number): number {
  const q = text[at];
  for (let i = at + 1; i < text.length; i++) {
    if (q === '"' && text[i] === '\\') {
      i++;
      continue;
    }
    if (text[i] !== q) continue;
    if (q === "'" && text[i + 1] === "'") {
      i++;
      continue;
    }
    return i + 1;
  }
  return -1;
}

function unquote(quoted: string): string {
  const inner = quoted.slice(1, -1);
  return quoted[0] === '"' ? unescapeDouble(inner) : inner.replace(/''/g, "'");
}

/** Where a plain scalar ends: at a "#" that starts the text or follows white space. */
function plainEnd(text: string, at: number): number {
  for (let i = at; i < text.length; i++) if (text[i] === '#' && (i === at || /\s/.test(text[i - 1]))) return i;
  return text.length;
}

/** What may follow a quoted scalar: white space, then nothing or a comment. */
function onlyCommentAfter(text: string, at: number) {
  const rest = text.slice(at);
  return /^\s*$/.test(rest) || /^\s+#/.test(rest);
}

interface Scalar {
  /** Offsets inside the text of the value's characters (end before trailing blanks and comments). */
  from: number;
  to: number;
  value: PropertyValue;
}

function readScalar(text: string, at: number): Scalar {
  const c = text[at];
  if (c === '"' || c === "'") {
    const end = quotedEnd(text, at);
    if (end < 0) refuse('malformed');
    if (!onlyCommentAfter(text, end)) refuse('malformed');
    return { from: at, to: end, value: { kind: 'text', value: unquote(text.slice(at, end)) } };
  }
  const end = plainEnd(text, at);
  const raw = text.slice(at, end).trimEnd();
  return { from: at, to: at + raw.length, value: typeScalar(raw) };
}

function readFlowList(text: string, at: number): { to: number; items: string[] } {
  const items: string[] = [];
  let cur = '';
  let i = at + 1;
  for (; i < text.length; i++) {
    const ch = text[i];
    if (ch === '"' || ch === "'") {
      const end = quotedEnd(text, i);
      if (end < 0) refuse('malformed');
      cur += text.slice(i, end);
      i = end - 1;
    } else if (ch === '[' || ch === '{') refuse('malformed');
    else if (ch === ',') {
      items.push(cur);
      cur = '';
    } else if (ch === ']') break;
    else cur += ch;
  }
  if (i >= text.length) refuse('malformed');
  items.push(cur);
  const out = items.map(flowItem);
  if (!onlyCommentAfter(text, i + 1)) refuse('malformed');
  return { to: i + 1, items: out.length === 1 && out[0] === '' ? [] : out };
}
function flowItem(raw: string): string {
  const t = raw.trim();
  if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && quotedEnd(t, 0) === t.length) return unquote(t);
  if (t[0] === '"' || t[0] === "'") refuse('malformed');
  return t;
}

function readItem(text: string): string {
  const t = text.trim();
  if (t === '') return '';
  if (t[0] === '"' || t[0] === "'") {
    const end = quotedEnd(t, 0);
    if (end < 0 || !onlyCommentAfter(t, end)) refuse('malformed');
    return unquote(t.slice(0, end));
  }
  const item = t.slice(0, plainEnd(t, 0)).trim();
  if (UNSUPPORTED_START.test(item)) refuse('unsupported-scalar');
  if (item.startsWith('{') || item.includes(': ') || item.endsWith(':')) refuse('nested');
  return item;
}

/** Reads the block's entries, or why the block is outside what the panel edits. */
export function parseFrontMatter(doc: Text, block: FrontMatterBlock): ParseResult {
  try {
    return { ok: true, entries: parse(doc, block) };
  } catch (e) {
    if (e instanceof Refusal) return { ok: false, reason: e.reason };
    throw e;
  }
}

function parse(doc: Text, block: FrontMatterBlock): PropertyEntry[] {
  const entries: PropertyEntry[] = [];
  const seen = new Set<string>();
  let cur: PropertyEntry | null = null;
  for (let n = block.openLine + 1; n < block.closeLine; n++) {
    const line = doc.line(n);
    const text = line.text.replace(/\r$/, '');
    const body = text.trimStart();
    const indent = text.slice(0, text.length - body.length);
    if (body === '') continue;
    if (indent.includes('\t')) refuse('malformed');
    if (body.startsWith('#')) continue;
    if (body === '-' || body.startsWith('- ')) {
      if (!cur || cur.listStyle === 'flow') refuse('malformed');
      const entry = cur!;
      if (entry.listStyle !== 'block' && !(entry.value.kind === 'text' && entry.value.value === '')) refuse('malformed');
      const item = readItem(body.slice(1));
      if (entry.listStyle !== 'block') {
        entry.listStyle = 'block';
        entry.listIndent = indent;
        entry.value = { kind: 'list', value: [] };
      }
      (entry.value.value as string[]).push(item);
      entry.lineSpan.to = line.from + text.length;
      entry.valueSpan.to = line.from + text.length;
      entry.raw = doc.sliceString(entry.valueSpan.from, entry.valueSpan.to);
      continue;
    }
    if (indent) refuse('nested');
    if (body === '...' || body === '---') refuse('malformed');
    // A key line.
    let keyFrom: number;
    let keyTo: number;
    let key: string;
    let colon: number;
    const quoted = text[0] === '"' || text[0] === "'";
    if (quoted) {
      const end = quotedEnd(text, 0);
      if (end < 0) refuse('malformed');
      key = unquote(text.slice(0, end));
      keyFrom = 1;
      keyTo = end - 1;
      colon = text.indexOf(':', end);
      if (colon < 0 || text.slice(end, colon).trim() !== '') refuse('malformed');
    } else {
      colon = text.indexOf(':');
      if (colon < 0) refuse('malformed');
      key = text.slice(0, colon).trimEnd();
      keyFrom = 0;
      keyTo = key.length;
    }
    if (key === '') refuse('malformed');
    if (seen.has(key)) refuse('duplicate-key');
    seen.add(key);
    let at = colon + 1;
    while (text[at] === ' ') at++;
    const valueFrom = line.from + colon + 1;
    let value: PropertyValue;
    let valueTo: number;
    let listStyle: PropertyEntry['listStyle'];
    if (at >= text.length || text[at] === '#') {
      value = { kind: 'text', value: '' };
      valueTo = at >= text.length ? line.from + text.length : valueFrom;
    } else if (text[at] === '[') {
      const list = readFlowList(text, at);
      value = { kind: 'list', value: list.items };
      valueTo = line.from + list.to;
      listStyle = 'flow';
    } else if (text[at] === '{') {
      refuse('nested');
      throw new Error('unreachable');
    } else {
      const s = readScalar(text, at);
      value = s.value;
      valueTo = line.from + s.to;
    }
    cur = {
      key,
      keySpan: { from: line.from + keyFrom, to: line.from + keyTo },
      keyQuoted: quoted,
      lineSpan: { from: line.from, to: line.from + text.length },
      valueSpan: { from: valueFrom, to: valueTo },
      value,
      raw: doc.sliceString(valueFrom, valueTo),
      listStyle,
    };
    entries.push(cur);
  }
  return entries;
}

// ---- writing ----

const NEEDS_QUOTES = /[:#,[\]{}&*!|>'"%@`\n\r\t]/;

/** Whether a text must be written in double quotes to read back as the same text. */
export function needsQuotes(text: string, asValue = true): boolean {
  if (text === '') return false;
  if (text !== text.trim()) return true;
  if (NEEDS_QUOTES.test(text) || /^[-?]/.test(text)) return true;
  // A text that would read back as another kind keeps its quotes.
  return asValue && typeScalar(text).kind !== 'text';
}

export function quote(text: string): string {
  return '"' + text.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\t/g, '\\t') + '"';
}

const scalarText = (text: string, asValue = true) => (needsQuotes(text, asValue) ? quote(text) : text);
const itemText = (text: string) => {
  try {
    return scalarText(text, false);
  } catch {
    return quote(text);
  }
};

/** The text after the colon for `value`. */
export function valueText(value: PropertyValue, style: 'flow' | 'block' = 'flow', indent = ''): string {
  switch (value.kind) {
    case 'checkbox':
      return value.value ? ' true' : ' false';
    case 'number':
      return ' ' + String(value.value);
    case 'list':
      if (value.value.length === 0) return ' []';
      if (style === 'block') return value.value.map((v) => `\n${indent || '  '}- ${itemText(v)}`).join('');
      return ' [' + value.value.map(itemText).join(', ') + ']';
    case 'date':
      if (DATE.test(value.value)) return ' ' + value.value;
      return value.value === '' ? '' : ' ' + quoteSafe(value.value);
    case 'datetime':
      // Plain, so it reads back as a date and time (a colon without a space is allowed there).
      if (DATETIME.test(value.value)) return ' ' + value.value;
      return value.value === '' ? '' : ' ' + quoteSafe(value.value);
    default:
      return value.value === '' ? '' : ' ' + quoteSafe(value.value);
  }
}
function quoteSafe(text: string) {
  try {
    return scalarText(text);
  } catch {
    return quote(text);
  }
}

export function setPropertyValue(entry: PropertyEntry, value: PropertyValue): ChangeSpec[] {
  const text = valueText(value, value.kind === 'list' && entry.listStyle === 'block' ? 'block' : 'flow', entry.listIndent);
  if (text === entry.raw) return [];
  return [{ from: entry.valueSpan.from, to: entry.valueSpan.to, insert: text }];
}

const keyText = (key: string) => (needsQuotes(key, false) ? quote(key) : key);

export function renameProperty(entry: PropertyEntry, newKey: string): ChangeSpec[] {
  const key = newKey.trim();
  if (!key || key === entry.key) return [];
  const from = entry.keyQuoted ? entry.keySpan.from - 1 : entry.keySpan.from;
  const to = entry.keyQuoted ? entry.keySpan.to + 1 : entry.keySpan.to;
  return [{ from, to, insert: keyText(key) }];
}

export function removeProperty(doc: Text, entry: PropertyEntry): ChangeSpec[] {
  return [{ from: entry.lineSpan.from, to: Math.min(doc.length, entry.lineSpan.to + 1) }];
}

export function addProperty(doc: Text, block: FrontMatterBlock | null, entries: PropertyEntry[], key: string, value: PropertyValue): ChangeSpec[] {
  const line = `${keyText(key)}:${valueText(value)}`;
  if (!block) return [{ from: 0, insert: `---\n${line}\n---\n` }];
  if (entries.length) return [{ from: entries[entries.length - 1].lineSpan.to, insert: `\n${line}` }];
  return [{ from: doc.line(block.closeLine).from, insert: `${line}\n` }];
}

// ---- types ----

export type PropertyType = 'text' | 'list' | 'number' | 'checkbox' | 'date' | 'datetime' | 'tags' | 'aliases';
export const PROPERTY_TYPES: readonly { value: PropertyType; label: string }[] = [
  { value: 'text', label: 'Text' },
  { value: 'list', label: 'List' },
  { value: 'number', label: 'Number' },
  { value: 'checkbox', label: 'Checkbox' },
  { value: 'date', label: 'Date' },
  { value: 'datetime', label: 'Date & time' },
  { value: 'tags', label: 'Tags' },
  { value: 'aliases', label: 'Aliases' },
];
export const isListType = (t: PropertyType) => t === 'list' || t === 'tags' || t === 'aliases';
export const isPropertyType = (v: unknown): v is PropertyType => PROPERTY_TYPES.some((t) => t.value === v);

export function propertyTypeOf(key: string, value: PropertyValue, map: ReadonlyMap<string, PropertyType>): PropertyType {
  const k = key.toLowerCase();
  if (k === 'tags') return 'tags';
  const stored = map.get(key);
  if (stored) return stored;
  if (k === 'tag') return 'tags';
  if (k === 'aliases' || k === 'alias') return 'aliases';
  return value.kind;
}

const sourceText = (v: PropertyValue) => (v.kind === 'list' ? v.value.join(', ') : String(v.value));

/** The value converted to a row's new type. */
export function convertValue(value: PropertyValue, type: PropertyType): PropertyValue {
  const text = sourceText(value);
  if (isListType(type)) {
    if (value.kind === 'list') return value;
    const items = text.split(',').map((s) => s.trim());
    return { kind: 'list', value: items.length === 1 && items[0] === '' ? [] : items };
  }
  switch (type) {
    case 'number': {
      const t = text.trim();
      const n = Number(t);
      return t !== '' && Number.isFinite(n) ? { kind: 'number', value: n } : { kind: 'text', value: text };
    }
    case 'checkbox':
      return { kind: 'checkbox', value: text.trim() === 'true' };
    case 'date':
      return { kind: 'date', value: text.slice(0, 10) };
    case 'datetime':
      return { kind: 'datetime', value: text };
    default:
      return { kind: 'text', value: text };
  }
}

/** A typed text (from an input) as a value of `type`. */
export function valueFromInput(text: string, type: PropertyType): PropertyValue {
  if (type === 'datetime') return { kind: 'datetime', value: text };
  if (type === 'date') return { kind: 'date', value: text };
  return convertValue({ kind: 'text', value: text }, type);
}
