// The access board of one person: which column each folder and note sits in,
// the grey path folders each column needs, and optimistic moves.
import { ACCESS_ORDER, type AccessMode } from './access';

export type ItemMode = AccessMode | 'mixed';
export interface BoardItem {
  key: string;
  kind: string;
  path: string;
  name: string;
  depth: number;
}
export const MAX_DEPTH = 5;

export const baseMode = (personLevel: AccessMode | null, everyone: AccessMode | null): AccessMode => personLevel ?? everyone ?? 'private';

const parentOf = (path: string) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');
const under = (path: string, root: string) => path.startsWith(root + '/');

/** The column of each item; a mixed folder goes by the majority of its direct children. */
export function placeItems(items: BoardItem[], modes: Map<string, ItemMode>, base: AccessMode): Map<string, AccessMode> {
  const byPath = new Map(items.map((i) => [i.path, i]));
  const children = new Map<string, BoardItem[]>();
  for (const i of items) {
    const p = parentOf(i.path);
    if (byPath.has(p)) (children.get(p) ?? children.set(p, []).get(p)!).push(i);
  }
  const out = new Map<string, AccessMode>();
  const column = (i: BoardItem): AccessMode => {
    const hit = out.get(i.key);
    if (hit) return hit;
    const m = modes.get(i.key);
    let col: AccessMode;
    if (m && m !== 'mixed') col = m;
    else if (m === 'mixed') {
      const kids = children.get(i.path) ?? [];
      if (!kids.length) col = base;
      else {
        const counts = new Map<AccessMode, number>();
        for (const k of kids) counts.set(column(k), (counts.get(column(k)) ?? 0) + 1);
        col = ACCESS_ORDER.reduce((best, c) => ((counts.get(c) ?? 0) > (counts.get(best) ?? 0) ? c : best), ACCESS_ORDER[0]);
      }
    } else col = base;
    out.set(i.key, col);
    return col;
  };
  for (const i of items) column(i);
  return out;
}

export interface ColumnRow {
  item: BoardItem;
  grey: boolean;
  indent: number;
}
/** A column's rows: its items, with the ancestor folders it needs to show their paths greyed. */
export function columnRows(items: BoardItem[], placed: Map<string, AccessMode>, mode: AccessMode): { rows: ColumnRow[]; count: number } {
  const byPath = new Map(items.map((i) => [i.path, i]));
  const inCol = items.filter((i) => placed.get(i.key) === mode);
  const shown = new Map<string, boolean>();
  for (const i of inCol) {
    shown.set(i.path, false);
    for (let p = parentOf(i.path); p; p = parentOf(p)) if (byPath.has(p) && !shown.has(p)) shown.set(p, true);
  }
  const rows = [...shown]
    .map(([path, grey]) => ({ item: byPath.get(path)!, grey, indent: Math.min(byPath.get(path)!.depth, MAX_DEPTH) }))
    .sort((a, b) => (a.item.path < b.item.path ? -1 : a.item.path > b.item.path ? 1 : 0));
  return { rows, count: inCol.length };
}

/** The optimistic modes after moving an item: it and everything below take the new mode. */
export function applyMove(items: BoardItem[], modes: Map<string, ItemMode>, moved: BoardItem, to: AccessMode): Map<string, ItemMode> {
  const next = new Map(modes);
  for (const i of items) if (i.key === moved.key || under(i.path, moved.path)) next.set(i.key, to);
  // Folders above now hold more than one mode unless all their items agree.
  for (let p = parentOf(moved.path); p; p = parentOf(p)) {
    const folder = items.find((i) => i.path === p);
    if (!folder) continue;
    const below = items.filter((i) => under(i.path, p)).map((i) => next.get(i.key));
    next.set(folder.key, below.every((m) => m === to) ? to : 'mixed');
  }
  return next;
}

export const moveTarget = (from: AccessMode, dir: 'left' | 'right'): AccessMode | null => {
  const i = ACCESS_ORDER.indexOf(from) + (dir === 'right' ? 1 : -1);
  return i >= 0 && i < ACCESS_ORDER.length ? ACCESS_ORDER[i] : null;
};

export function moveToast(who: string | null, item: string, mode: AccessMode): string {
  const name = who ?? 'You';
  return mode === 'open' ? `${name} can now edit ${item}.` : mode === 'readonly' ? `${name} can now view ${item}.` : `${name} can no longer open ${item}.`;
}
