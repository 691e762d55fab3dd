// A read-only table: first row is the header, a "#" gutter numbers the rest from 2.
import { MAX_TABLE_COLS } from './limits';

export interface DataTableProps {
  rows: string[][];
  totalRows: number;
  totalCols: number;
  note?: string | null;
}

const num = (n: number) => n.toLocaleString();

export function tableFooter(kept: number, totalRows: number, totalCols: number, note?: string | null): string {
  const parts = [kept < totalRows ? `Showing the first ${num(kept)} of ${num(totalRows)} rows` : `${num(totalRows)} ${totalRows === 1 ? 'row' : 'rows'}`];
  if (totalCols > MAX_TABLE_COLS) parts.push(`first ${num(MAX_TABLE_COLS)} of ${num(totalCols)} columns`);
  if (note) parts.push(note);
  return parts.join(' · ');
}

export function DataTable({ rows, totalRows, totalCols, note }: DataTableProps) {
  if (rows.length === 0) return <div className="file-preview-empty">This file has no rows.</div>;
  // Wider rows than the header keep their cells; everything is padded to one width.
  const width = rows.reduce((w, r) => Math.max(w, r.length), 0);
  const pad = (r: string[]) => (r.length < width ? [...r, ...Array<string>(width - r.length).fill('')] : r);
  const [head, ...body] = rows;
  return (
    <div className="data-table">
      <div className="data-table-scroll">
        <table>
          <thead>
            <tr>
              <th className="data-table-gutter" scope="col">#</th>
              {pad(head).map((c, i) => <th key={i} scope="col">{c}</th>)}
            </tr>
          </thead>
          <tbody>
            {body.map((r, i) => (
              <tr key={i}>
                <td className="data-table-gutter">{i + 2}</td>
                {pad(r).map((c, j) => <td key={j}>{c}</td>)}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="data-table-footer">{tableFooter(rows.length, totalRows, totalCols, note)}</div>
    </div>
  );
}
export default DataTable;
