// Markdown pipe tables: read with exact cell spans, edited one cell or one
// structural step at a time so edits elsewhere in the table survive.
import type { ChangeSpec, EditorState, Text } from '@codemirror/state';
import { wholeTree } from './blocks';

export interface Cell {
  /** Trimmed text of the cell (placed inside the segment for an empty cell). */
  span: { from: number; to: number };
  raw: string;
  segment: { from: number; to: number };
}
export interface Row {
  from: number;
  to: number;
  cells: Cell[];
  pipes: number[];
  leadingPipe: boolean;
  trailingPipe: boolean;
}
export type Align = 'left' | 'center' | 'right' | null;
export interface Table {
  from: number;
  to: number;
  header: Row;
  delimiter: Row | null;
  aligns: Align[];
  rows: Row[];
  columns: number;
}

export const TABLE_EVENT = 'input.table';
export const EMPTY_CELL = '  ';
const DELIM_CELL = /^\s*:?-+:?\s*$/;

export function parseRow(text: string, from: number): Row {
  const pipes: number[] = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '\\') {
      i++;
      continue;
    }
    if (text[i] === '|') pipes.push(i);
  }
  const lead = text.slice(0, pipes[0] ?? text.length).trim() === '' && pipes.length > 0;
  const trail = pipes.length > 0 && text.slice(pipes[pipes.length - 1] + 1).trim() === '' && !(lead && pipes.length === 1);
  const bounds: number[] = [lead ? pipes[0] + 1 : 0];
  const inner = pipes.slice(lead ? 1 : 0, trail ? pipes.length - 1 : pipes.length);
  for (const p of inner) bounds.push(p, p + 1);
  bounds.push(trail ? pipes[pipes.length - 1] : text.length);
  const cells: Cell[] = [];
  for (let i = 0; i < bounds.length; i += 2) {
    const a = bounds[i];
    const b = bounds[i + 1];
    const seg = text.slice(a, b);
    const lpad = seg.length - seg.trimStart().length;
    const raw = seg.trim();
    let span: Cell['span'];
    if (raw) span = { from: from + a + lpad, to: from + a + lpad + raw.length };
    else {
      const at = from + a + (b - a > 1 ? 1 : 0);
      span = { from: at, to: at };
    }
    cells.push({ span, raw, segment: { from: from + a, to: from + b } });
  }
  return { from, to: from + text.length, cells, pipes: pipes.map((p) => from + p), leadingPipe: lead, trailingPipe: trail };
}

/** The table whose lines run over [from, to]. */
export function parseTableAt(doc: Text, from: number, to: number): Table | null {
  const rows: Row[] = [];
  for (let pos = from; pos <= to; ) {
    const line = doc.lineAt(pos);
    if (line.text.trim() !== '') rows.push(parseRow(line.text, line.from));
    if (line.to + 1 > to) break;
    pos = line.to + 1;
  }
  if (!rows.length) return null;
  const [header, second] = rows;
  const text = (r: Row) => doc.sliceString(r.from, r.to);
  const isDelim = !!second && second.cells.length > 0 && second.cells.every((c) => DELIM_CELL.test(doc.sliceString(c.segment.from, c.segment.to))) && text(second).includes('-');
  const delimiter = isDelim ? second : null;
  const aligns: Align[] = (delimiter?.cells ?? []).map((c) => {
    const t = c.raw;
    const l = t.startsWith(':');
    const r = t.endsWith(':');
    return l && r ? 'center' : l ? 'left' : r ? 'right' : null;
  });
  const body = rows.slice(delimiter ? 2 : 1);
  const columns = Math.max(header.cells.length, delimiter?.cells.length ?? 0, ...body.map((r) => r.cells.length));
  return { from: rows[0].from, to: rows[rows.length - 1].to, header, delimiter, aligns, rows: body, columns };
}

/** The table node of the syntax tree that covers `pos`, parsed afresh from the live document. */
export function findTable(state: EditorState, pos: number): Table | null {
  let hit: Table | null = null;
  const tree = wholeTree(state);
  tree.iterate({
    from: pos,
    to: pos,
    enter: (n) => {
      if (hit) return false;
      if (n.name === 'Table') {
        if (n.from <= pos && n.to >= pos) hit = parseTableAt(state.doc, n.from, n.to);
        return false;
      }
      return true;
    },
  });
  return hit;
}

/** Cell text as written: one line, unescaped pipes escaped, trimmed. */
export function cellText(text: string): string {
  return text
    .replace(/\r?\n|\r/g, ' ')
    .replace(/(\\*)\|/g, (m, bs: string) => (bs.length % 2 ? m : `${bs}\\|`))
    .trim();
}
export const shownCellText = (raw: string) => raw.replace(/\\\|/g, '|');

const gridRow = (t: Table, row: number) => (row === 0 ? t.header : t.rows[row - 1]);

export function setCell(t: Table, row: number, col: number, text: string): ChangeSpec[] {
  const r = gridRow(t, row);
  if (!r) return [];
  const clean = cellText(text);
  const cell = r.cells[col];
  if (cell) return clean === cell.raw ? [] : [{ from: cell.span.from, to: cell.span.to, insert: clean }];
  const missing = col - r.cells.length;
  const fill = '  |'.repeat(missing) + (clean ? ` ${clean} ` : EMPTY_CELL);
  return [{ from: r.to, insert: r.trailingPipe ? `${fill}|` : ` |${fill}` }];
}

export function insertRowAfter(t: Table, row: number): ChangeSpec[] {
  const line = '|' + '  |'.repeat(Math.max(1, t.columns));
  const after = row < 0 || row === 0 ? (t.delimiter ?? t.header) : (t.rows[row - 1] ?? t.rows[t.rows.length - 1] ?? t.delimiter ?? t.header);
  return [{ from: after.to, insert: `\n${line}` }];
}

export function deleteRow(t: Table, row: number): ChangeSpec[] {
  if (row <= 0) return [];
  const r = t.rows[row - 1];
  if (!r) return [];
  return [{ from: r.from - 1, to: r.to }];
}

function insertInRow(r: Row, col: number, text: string): ChangeSpec {
  if (col < 0) {
    if (r.leadingPipe) return { from: r.pipes[0] + 1, insert: `${text}|` };
    return { from: r.from, insert: `|${text}|` };
  }
  const cell = r.cells[Math.min(col, r.cells.length - 1)];
  if (cell && col < r.cells.length && r.pipes.includes(cell.segment.to)) return { from: cell.segment.to + 1, insert: `${text}|` };
  return { from: r.to, insert: r.trailingPipe ? `${text}|` : ` |${text}|` };
}

export function insertColumnAfter(t: Table, col: number): ChangeSpec[] {
  const out: ChangeSpec[] = [insertInRow(t.header, col, EMPTY_CELL)];
  if (t.delimiter) out.push(insertInRow(t.delimiter, col, ' --- '));
  for (const r of t.rows) out.push(insertInRow(r, col, EMPTY_CELL));
  return out;
}

export function deleteColumn(t: Table, col: number): ChangeSpec[] {
  if (t.columns <= 1) return [];
  const out: ChangeSpec[] = [];
  for (const r of [t.header, ...(t.delimiter ? [t.delimiter] : []), ...t.rows]) {
    const cell = r.cells[col];
    if (!cell) continue;
    if (r.pipes.includes(cell.segment.to)) out.push({ from: cell.segment.from, to: cell.segment.to + 1 });
    else out.push({ from: cell.segment.from - 1, to: cell.segment.to });
  }
  return out;
}

export function setAlign(t: Table, col: number, align: 'left' | 'center' | 'right'): ChangeSpec[] {
  const cell = t.delimiter?.cells[col];
  if (!cell) return [];
  const dashes = '-'.repeat(Math.max(3, (cell.raw.match(/-/g) ?? []).length));
  const text = align === 'left' ? `:${dashes}` : align === 'right' ? `${dashes}:` : `:${dashes}:`;
  return text === cell.raw ? [] : [{ from: cell.span.from, to: cell.span.to, insert: text }];
}

/** Changes of one action sorted by position, as one transaction wants them. */
export const sortChanges = (changes: ChangeSpec[]) =>
  [...changes].sort((a, b) => (a as { from: number }).from - (b as { from: number }).from);
