// A small reader for Excel workbooks (xlsx/xlsm): the zip's workbook, shared
// strings, number formats and sheets, read with DOMParser. Values only; no
// formulas are evaluated and nothing in the file is run.
import { unzipSync } from 'fflate';
import { MAX_TABLE_COLS, MAX_TABLE_ROWS } from './limits';

export type Cell = null | string | number | boolean | { date: Date };
export interface Sheet {
  name: string;
  rows: Cell[][];
  totalRows: number;
  totalCols: number;
}

// Unpacked parts may not grow past this, whatever the zip claims.
const MAX_UNPACKED = 256 * 1024 * 1024;

const decoder = new TextDecoder('utf-8');

function unpack(bytes: Uint8Array): Map<string, Uint8Array> {
  let total = 0;
  const files = unzipSync(bytes, {
    filter: (f) => {
      if (!/^(\[Content_Types\]\.xml|xl\/.*\.(xml|rels))$/i.test(f.name)) return false;
      total += f.originalSize;
      if (total > MAX_UNPACKED) throw new Error('workbook unpacks too large');
      return true;
    },
  });
  const out = new Map<string, Uint8Array>();
  let sum = 0;
  for (const [name, data] of Object.entries(files)) {
    sum += data.length;
    if (sum > MAX_UNPACKED) throw new Error('workbook unpacks too large');
    out.set(name.toLowerCase(), data);
  }
  return out;
}

function xml(files: Map<string, Uint8Array>, name: string): Document | null {
  const data = files.get(name.toLowerCase());
  if (!data) return null;
  const doc = new DOMParser().parseFromString(decoder.decode(data), 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw new Error(`malformed ${name}`);
  return doc;
}

const all = (root: Document | Element, local: string) => Array.from(root.getElementsByTagNameNS('*', local));
const first = (root: Element, local: string) => root.getElementsByTagNameNS('*', local)[0] ?? null;
const relAttr = (el: Element, local: string) =>
  Array.from(el.attributes).find((a) => a.localName === local && a.prefix !== null)?.value ?? el.getAttribute(`r:${local}`);

// Text of a shared or inline string: every run's <t>, phonetic hints left out.
function stringText(si: Element): string {
  let s = '';
  for (const t of all(si, 't')) {
    if (t.parentElement && t.parentElement.localName === 'rPh') continue;
    s += t.textContent ?? '';
  }
  return s;
}

const BUILTIN_DATE_FORMATS = new Set([14, 15, 16, 17, 18, 19, 20, 21, 22, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 45, 46, 47, 50, 51, 52, 53, 54, 55, 56, 57, 58]);

// A format code shows a date when it has d, m, y, h or s outside quotes, escapes and [..] sections.
export function isDateFormatCode(code: string): boolean {
  const bare = code.split(';')[0].replace(/"[^"]*"/g, '').replace(/\\./g, '').replace(/\[[^\]]*\]/g, '').replace(/_./g, '');
  return /[dmyhs]/i.test(bare) && !/^general$/i.test(bare.trim());
}

function dateStyles(styles: Document | null): boolean[] {
  if (!styles) return [];
  const custom = new Map<number, string>();
  for (const f of all(styles, 'numFmt')) custom.set(Number(f.getAttribute('numFmtId')), f.getAttribute('formatCode') ?? '');
  const xfs = all(styles, 'cellXfs')[0];
  if (!xfs) return [];
  return Array.from(xfs.children).filter((e) => e.localName === 'xf').map((xf) => {
    const id = Number(xf.getAttribute('numFmtId') ?? 0);
    const code = custom.get(id);
    return code !== undefined ? isDateFormatCode(code) : BUILTIN_DATE_FORMATS.has(id);
  });
}

// "BC12" → 54 (0-based column), "12" row → 11.
function splitRef(ref: string): { col: number; row: number } | null {
  const m = /^([A-Z]{1,3})(\d+)$/i.exec(ref);
  if (!m) return null;
  let col = 0;
  for (const ch of m[1].toUpperCase()) col = col * 26 + (ch.charCodeAt(0) - 64);
  return { col: col - 1, row: Number(m[2]) - 1 };
}

export function serialToDate(serial: number, date1904: boolean): Date {
  const days = date1904 ? serial + 1462 : serial;
  return new Date(Math.round((days - 25569) * 86400000));
}

function readSheet(doc: Document, name: string, shared: string[], dates: boolean[], date1904: boolean): Sheet {
  const rows: Cell[][] = [];
  let totalRows = 0;
  let totalCols = 0;
  let nextRow = 0;
  for (const r of all(doc, 'row')) {
    const rAttr = Number(r.getAttribute('r'));
    const ri = Number.isInteger(rAttr) && rAttr > 0 ? rAttr - 1 : nextRow;
    nextRow = ri + 1;
    let nextCol = 0;
    let kept: Cell[] | null = null;
    let any = false;
    for (const c of Array.from(r.children)) {
      if (c.localName !== 'c') continue;
      const pos = splitRef(c.getAttribute('r') ?? '');
      const ci = pos ? pos.col : nextCol;
      nextCol = ci + 1;
      const value = cellValue(c, shared, dates, date1904);
      if (value === null) continue;
      any = true;
      totalCols = Math.max(totalCols, ci + 1);
      if (ri >= MAX_TABLE_ROWS || ci >= MAX_TABLE_COLS) continue;
      kept ??= [];
      while (kept.length < ci) kept.push(null);
      kept[ci] = value;
    }
    if (!any) continue;
    totalRows = Math.max(totalRows, ri + 1);
    if (ri < MAX_TABLE_ROWS && kept) {
      while (rows.length < ri) rows.push([]);
      rows[ri] = kept;
    }
  }
  return { name, rows, totalRows, totalCols };
}

function cellValue(c: Element, shared: string[], dates: boolean[], date1904: boolean): Cell {
  const t = c.getAttribute('t') ?? 'n';
  const v = first(c, 'v')?.textContent ?? null;
  switch (t) {
    case 's': {
      const i = Number(v);
      return v !== null && Number.isInteger(i) ? shared[i] ?? '' : null;
    }
    case 'inlineStr': {
      const is = first(c, 'is');
      return is ? stringText(is) : null;
    }
    case 'str':
    case 'e':
      return v;
    case 'b':
      return v === null ? null : v === '1';
    case 'd':
      return v === null ? null : { date: new Date(v) };
    default: {
      if (v === null || v.trim() === '') return null;
      const num = Number(v);
      if (!Number.isFinite(num)) return v;
      const s = Number(c.getAttribute('s') ?? 0);
      return dates[s] ? { date: serialToDate(num, date1904) } : num;
    }
  }
}

function resolveTarget(target: string): string {
  if (target.startsWith('/')) return target.slice(1);
  const parts = ['xl'];
  for (const seg of target.split('/')) {
    if (seg === '..') parts.pop();
    else if (seg && seg !== '.') parts.push(seg);
  }
  return parts.join('/');
}

export function readWorkbook(bytes: Uint8Array): Sheet[] {
  const files = unpack(bytes);
  const book = xml(files, 'xl/workbook.xml');
  if (!book) throw new Error('not a workbook');
  const rels = xml(files, 'xl/_rels/workbook.xml.rels');
  const targets = new Map<string, string>();
  if (rels) for (const r of all(rels, 'Relationship')) targets.set(r.getAttribute('Id') ?? '', r.getAttribute('Target') ?? '');
  const ssDoc = xml(files, 'xl/sharedStrings.xml');
  const shared = ssDoc ? all(ssDoc, 'si').map(stringText) : [];
  const dates = dateStyles(xml(files, 'xl/styles.xml'));
  const pr = all(book, 'workbookPr')[0];
  const date1904 = pr ? /^(1|true)$/i.test(pr.getAttribute('date1904') ?? '') : false;
  const sheets: Sheet[] = [];
  all(book, 'sheet').forEach((s, i) => {
    const id = relAttr(s, 'id');
    const target = id ? targets.get(id) : undefined;
    const path = target ? resolveTarget(target) : `xl/worksheets/sheet${i + 1}.xml`;
    const doc = xml(files, path);
    if (!doc) return;
    sheets.push(readSheet(doc, s.getAttribute('name') ?? `Sheet${i + 1}`, shared, dates, date1904));
  });
  return sheets;
}

export function cellText(c: Cell): string {
  if (c === null) return '';
  if (typeof c === 'object') return Number.isNaN(c.date.getTime()) ? '' : c.date.toLocaleDateString(undefined, { timeZone: 'UTC' });
  if (typeof c === 'boolean') return c ? 'TRUE' : 'FALSE';
  return String(c);
}
