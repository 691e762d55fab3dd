// Delimited-text parser for the table preview: counts everything, keeps the first rows and fields.
import { MAX_TABLE_COLS, MAX_TABLE_ROWS } from './limits';

export interface ParsedTable {
  rows: string[][];
  totalRows: number;
  totalCols: number;
  truncated: boolean;
}

export function parseDelimited(text: string, delimiter: string, maxRows = MAX_TABLE_ROWS, maxCols = MAX_TABLE_COLS): ParsedTable {
  const rows: string[][] = [];
  let totalRows = 0;
  let totalCols = 0;
  let truncated = false;
  let row: string[] = [];
  let fields = 0;
  let field = '';
  let started = false; // something of the current field was read
  let rowContent = false; // the current row holds anything at all
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  const n = text.length;

  const endField = () => {
    if (fields < maxCols) row.push(field);
    else truncated = true;
    fields++;
    field = '';
    started = false;
  };
  const endRow = () => {
    endField();
    totalRows++;
    totalCols = Math.max(totalCols, fields);
    if (rows.length < maxRows) rows.push(row);
    else truncated = true;
    row = [];
    fields = 0;
    rowContent = false;
  };

  while (i < n) {
    const ch = text[i];
    if (ch === '"' && !started) {
      // "" inside is one quote; the field runs to the next lone quote or the end.
      started = rowContent = true;
      i++;
      for (;;) {
        const q = text.indexOf('"', i);
        if (q < 0) {
          field += text.slice(i);
          i = n;
          break;
        }
        field += text.slice(i, q);
        if (text[q + 1] === '"') {
          field += '"';
          i = q + 2;
        } else {
          i = q + 1;
          break;
        }
      }
    } else if (ch === delimiter) {
      rowContent = true;
      endField();
      i++;
    } else if (ch === '\n' || ch === '\r') {
      endRow();
      i += ch === '\r' && text[i + 1] === '\n' ? 2 : 1;
    } else {
      started = rowContent = true;
      field += ch;
      i++;
    }
  }
  if (rowContent) endRow();
  return { rows, totalRows, totalCols, truncated };
}

export const delimiterFor = (path: string) => (/\.tsv$/i.test(path) ? '\t' : ',');
