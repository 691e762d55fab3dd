// Display order of the tree: sort options, per-folder sorts, manual order and
// the re-keying that follows renames, moves and deletions.
import type { TreeSort } from '../store';
import { baseName, isAtOrUnder, joinPath, parentOf } from '../files';

export interface SortNode {
  path: string;
  name: string;
  isDir: boolean;
  modified?: number;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
export const compareNames = (a: string, b: string) => collator.compare(a, b);

export { baseName, isAtOrUnder, joinPath, parentOf };
export const depthOf = (p: string) => (p === '' ? 0 : p.split('/').length);

// The sort in force for a folder's children: its own, else its nearest ancestor's, else the vault's.
export function sortFor(folder: string, folderSorts: Record<string, TreeSort>, treeSort: TreeSort): TreeSort {
  for (let f: string | null = folder; f !== null; f = f === '' ? null : parentOf(f)) {
    const own = folderSorts[f];
    if (own) return own;
  }
  return treeSort;
}

export function sortNodes<T extends SortNode>(nodes: T[], sort: TreeSort, timeOf: (n: T) => number = (n) => n.modified ?? 0): T[] {
  const dirs = nodes.filter((n) => n.isDir);
  const files = nodes.filter((n) => !n.isDir);
  const byName = (a: T, b: T) => compareNames(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  dirs.sort(byName);
  if (sort === 'name-desc') dirs.reverse();
  if (sort === 'recent') files.sort((a, b) => timeOf(b) - timeOf(a) || byName(a, b));
  else {
    files.sort(byName);
    if (sort === 'name-desc') files.reverse();
  }
  return [...dirs, ...files];
}

// Listed children first, in the listed order; the rest keep their order after them.
export function applyManualOrder<T extends SortNode>(nodes: T[], order: string[] | undefined): T[] {
  if (!order?.length) return nodes;
  const byPath = new Map(nodes.map((n) => [n.path, n]));
  const first: T[] = [];
  const seen = new Set<string>();
  for (const p of order) {
    const n = byPath.get(p);
    if (n && !seen.has(p)) {
      first.push(n);
      seen.add(p);
    }
  }
  return [...first, ...nodes.filter((n) => !seen.has(n.path))];
}

// Takes `moved` out of `children` and inserts `inserted` at `index`, an index into
// `children` that is re-counted among the children that stay; null appends.
export function placeInOrder(children: string[], moved: string[], inserted: string[], index: number | null): string[] {
  const gone = new Set(moved);
  const stay = children.filter((p) => !gone.has(p));
  const at = index === null ? stay.length : children.slice(0, Math.max(0, index)).filter((p) => !gone.has(p)).length;
  return [...stay.slice(0, at), ...inserted, ...stay.slice(at)];
}

const remap = (p: string, from: string, to: string) => (isAtOrUnder(p, from) ? to + p.slice(from.length) : p);

// A renamed or moved item: every key and entry at or under it follows.
export function rekeyOrder(order: Record<string, string[]>, from: string, to: string): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const [k, list] of Object.entries(order)) out[k !== '' ? remap(k, from, to) : k] = list.map((p) => remap(p, from, to));
  return out;
}
export function rekeyMap<V>(m: Record<string, V>, from: string, to: string): Record<string, V> {
  const out: Record<string, V> = {};
  for (const [k, v] of Object.entries(m)) out[remap(k, from, to)] = v;
  return out;
}
// A deleted item: its entry and every entry under it go.
export function dropFromOrder(order: Record<string, string[]>, gone: string): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const [k, list] of Object.entries(order)) {
    if (k !== '' && isAtOrUnder(k, gone)) continue;
    const kept = list.filter((p) => !isAtOrUnder(p, gone));
    if (kept.length) out[k] = kept;
  }
  return out;
}
export function dropFromMap<V>(m: Record<string, V>, gone: string): Record<string, V> {
  return Object.fromEntries(Object.entries(m).filter(([k]) => !isAtOrUnder(k, gone)));
}

export interface MovePlan {
  from: string;
  to: string;
}

// The destination folder's new list after a drop. `children` is its current display
// order (paths with their folder flag); `index` counts display rows, null means "into".
export function orderAfterDrop(
  children: { path: string; isDir: boolean }[],
  previous: string[] | undefined,
  moves: (MovePlan & { isDir: boolean })[],
  index: number | null,
): string[] {
  const list = placeInOrder(children.map((c) => c.path), moves.map((m) => m.from), moves.map((m) => m.to), index);
  const kind = new Map<string, boolean>();
  for (const c of children) kind.set(c.path, c.isDir);
  for (const m of moves) kind.set(m.from, m.isDir).set(m.to, m.isDir);
  const known = (previous ?? []).filter((p) => kind.has(p));
  const foldersOnly = moves.every((m) => m.isDir) && known.length > 0 && known.every((p) => kind.get(p));
  return foldersOnly ? list.filter((p) => kind.get(p)) : list;
}

// Modified times seen first, held while the pointer is over the tree or sync runs.
export class HeldTimes {
  private times = new Map<string, number>();
  private holding = false;
  hold(on: boolean) {
    if (this.holding && !on) this.times.clear();
    this.holding = on;
  }
  get active() {
    return this.holding;
  }
  timeOf = (n: SortNode): number => {
    const now = n.modified ?? 0;
    if (!this.holding) return now;
    const seen = this.times.get(n.path);
    if (seen !== undefined) return seen;
    this.times.set(n.path, now);
    return now;
  };
}
