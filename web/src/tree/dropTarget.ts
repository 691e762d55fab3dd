// Where an in-tree drag would land, from the visible rows and the pointer.
import { isAtOrUnder } from './order';

export const ROW_H = 32;
export const INDENT = 14;

export interface FlatRow {
  path: string;
  isDir: boolean;
  depth: number;
  parent: string;
  // Position among the parent's displayed children.
  index: number;
}

export type DropTarget =
  | { kind: 'into'; folder: string; row: number }
  | { kind: 'line'; folder: string; index: number; row: number; after: boolean; depth: number };

// y is measured from the top of the first row; width is the list's width.
export function dropTargetAt(
  rows: FlatRow[],
  x: number,
  y: number,
  width: number,
  dragged: string[],
  current: DropTarget | null,
  rootCount: number,
): DropTarget | null {
  if (y < 0 || x < 0 || x > width) return null;
  let target: DropTarget;
  const i = Math.floor(y / ROW_H);
  if (i >= rows.length) {
    target = { kind: 'line', folder: '', index: rootCount, row: rows.length - 1, after: true, depth: 0 };
  } else {
    const row = rows[i];
    const frac = (y - i * ROW_H) / ROW_H;
    const widened = current?.kind === 'into' && current.folder === row.path;
    const [lo, hi] = widened ? [0.18, 0.82] : [0.28, 0.72];
    if (row.isDir && frac >= lo && frac <= hi) target = { kind: 'into', folder: row.path, row: i };
    else {
      const after = frac >= 0.5;
      target = { kind: 'line', folder: row.parent, index: row.index + (after ? 1 : 0), row: i, after, depth: row.depth };
    }
  }
  const folder = target.folder;
  if (folder !== '' && dragged.some((d) => isAtOrUnder(folder, d))) return null;
  return target;
}

export const sameTarget = (a: DropTarget | null, b: DropTarget | null) =>
  a === b || (!!a && !!b && a.kind === b.kind && a.folder === b.folder && a.row === b.row && (a.kind === 'into' || (b.kind === 'line' && a.index === b.index)));
