// The access board of one person: which column each folder and note sits in,
// the grey path folders each column needs, and optimistic moves.
import { ACCESS_ORDER, effectiveAccess, type AccessMode, type RulePermission, parentOf } from '../files';
import type { Share } from '../store';
import { readResourceId, readResourceType } from '../server';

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

export interface BoardRow extends ColumnRow {
  /** Items of the same column below this folder. */
  inside: number;
  collapsed: boolean;
}
/**
 * A column as drawn: parents before children, the most recently moved first
 * among siblings, and nothing below a collapsed folder (grey path folders
 * fold too: with thousands of items, a column opens at its top level).
 */
export function boardRows(items: BoardItem[], placed: Map<string, AccessMode>, mode: AccessMode, collapsed: ReadonlySet<string>, recent: ReadonlyMap<string, number>): { rows: BoardRow[]; count: number } {
  const { rows, count } = columnRows(items, placed, mode);
  const kids = new Map<string, ColumnRow[]>();
  const paths = new Set(rows.map((r) => r.item.path));
  for (const r of rows) {
    let p = parentOf(r.item.path);
    while (p && !paths.has(p)) p = parentOf(p);
    (kids.get(p) ?? kids.set(p, []).get(p)!).push(r);
  }
  const rank = (r: ColumnRow) => recent.get(r.item.key) ?? 0;
  const out: BoardRow[] = [];
  const walk = (parent: string): number => {
    const list = (kids.get(parent) ?? []).sort((a, b) => rank(b) - rank(a) || (a.item.path < b.item.path ? -1 : 1));
    let total = 0;
    for (const r of list) {
      const row: BoardRow = { ...r, inside: 0, collapsed: false };
      out.push(row);
      const at = out.length;
      const below = walk(r.item.path);
      row.inside = below;
      total += below + (r.grey ? 0 : 1);
      if (below > 0 && collapsed.has(r.item.key)) {
        row.collapsed = true;
        out.length = at;
      }
    }
    return total;
  };
  walk('');
  return { rows: out, count };
}

/** The folders of a column that can fold: those with items of the column below them. */
export const foldableKeys = (rows: BoardRow[]) => rows.filter((r) => r.inside > 0).map((r) => r.item.key);

/** The column a drag ends over: the one whose horizontal span holds the pointer. */
export function dropColumn(columns: { mode: AccessMode; left: number; right: number }[], x: number): AccessMode | null {
  return columns.find((c) => x >= c.left && x < c.right)?.mode ?? null;
}

/** Items of a column whose ancestors are not in that column too. */
export function topLevelItems(items: BoardItem[], placed: Map<string, AccessMode>, mode: AccessMode): BoardItem[] {
  const inCol = items.filter((i) => placed.get(i.key) === mode);
  const paths = new Set(inCol.map((i) => i.path));
  return inCol.filter((i) => {
    for (let p = parentOf(i.path); p; p = parentOf(p)) if (paths.has(p)) return false;
    return true;
  });
}

export interface TeamLock {
  id: string;
  resourceType: string;
  resourceId: string;
}
/** Everyone's read-only rules that keep an item from being edited: on it, above it, or inside a folder. */
export function locksAffecting(item: BoardItem & { id: string }, items: (BoardItem & { id: string })[], locks: TeamLock[]): TeamLock[] {
  const related = items.filter((i) => i.key === item.key || under(item.path, i.path) || (item.kind === 'folder' && under(i.path, item.path)));
  const ids = new Set(related.map((i) => `${i.kind}:${i.id}`));
  return locks.filter((l) => ids.has(`${l.resourceType}:${l.resourceId}`));
}

/** The server's answer for one item: a mode name, or a record holding one. */
export function summaryMode(v: unknown): ItemMode | null {
  const m = v && typeof v === 'object' && !Array.isArray(v) ? (v as { mode?: unknown }).mode : Array.isArray(v) ? v[0] : v;
  return m === 'open' || m === 'readonly' || m === 'private' || m === 'mixed' ? m : null;
}

/** The board's rows from the folder tree listing; records without an id or path are skipped. */
export function boardEntriesOf(data: { folders: unknown[]; notes: unknown[]; files: unknown[] }): (BoardItem & { id: string })[] {
  const out: (BoardItem & { id: string })[] = [];
  for (const [kind, list, field] of [['folder', data.folders, 'path'], ['note', data.notes, 'relPath'], ['file', data.files, 'relPath']] as const) {
    for (const r of list) {
      const o = (r ?? {}) as Record<string, unknown>;
      const path = typeof o[field] === 'string' ? (o[field] as string) : typeof o.path === 'string' ? o.path : null;
      if (typeof o.id !== 'string' || !path) continue;
      out.push({ key: `${kind}:${o.id}`, id: o.id, kind, path, name: path.split('/').pop()!, depth: path.split('/').length - 1 });
    }
  }
  return out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

/** Above this many items a read-back after a write reloads the whole tree instead. */
export const READ_BACK_MAX = 200;
/** What a write to `targets` concerns besides themselves: everything below them and the folders above. */
export function relatedItems<T extends BoardItem>(items: T[], targets: BoardItem[]): T[] {
  const keys = new Set(targets.map((t) => t.key));
  return items.filter((i) => !keys.has(i.key) && targets.some((t) => under(i.path, t.path) || (i.kind === 'folder' && under(t.path, i.path))));
}

/** Everyone's rules per path, from the organisation's shares and everyone's own settings on the items. */
export function everyoneRules(items: (BoardItem & { id: string })[], shares: Share[], orgId: string | null, overrides: unknown[] = []): Map<string, Set<RulePermission>> {
  const pathOf = new Map(items.map((i) => [`${i.kind}:${i.id}`, i.path]));
  const rules = new Map<string, Set<RulePermission>>();
  const add = (type: string, id: string, perm: RulePermission | undefined) => {
    const p = pathOf.get(`${type}:${id}`);
    if (!perm || p === undefined) return;
    if (!rules.has(p)) rules.set(p, new Set());
    rules.get(p)!.add(perm);
  };
  const SHARE: Record<string, RulePermission> = { locked: 'locked', denied: 'denied', edit: 'edit', view: 'view' };
  for (const s of shares)
    if (s.principalType === 'organization' || s.principalType === 'org' || (orgId !== null && s.principalId === orgId)) add(s.resourceType, s.resourceId, SHARE[s.permission]);
  const OVERRIDE: Record<string, RulePermission> = { open: 'edit', readonly: 'view', private: 'denied' };
  for (const o of overrides)
    if (o && typeof o === 'object') add(readResourceType(o as Record<string, unknown>), readResourceId(o as Record<string, unknown>), OVERRIDE[(o as { mode?: string }).mode ?? '']);
  return rules;
}

export type ListRowShow = 'loading' | 'same' | 'locked' | 'menu' | 'text';
/** What a list row shows beside its name, and whether everyone has their own setting there. */
export function listRowStatus(path: string, mode: ItemMode | null, rules: Map<string, ReadonlySet<RulePermission>>, everyone: AccessMode | null): { show: ListRowShow; setForEveryone: boolean } {
  const setForEveryone = rules.has(path);
  if (mode === null) return { show: 'loading', setForEveryone };
  if (mode !== 'mixed' && mode === effectiveAccess(path, rules, everyone ?? 'private').mode) return { show: 'same', setForEveryone };
  const segs = path.split('/');
  const locked = segs.some((_, i) => rules.get(segs.slice(0, segs.length - i).join('/'))?.has('locked'));
  if (locked && mode !== 'private') return { show: 'locked', setForEveryone };
  return { show: mode === 'private' ? 'text' : 'menu', setForEveryone };
}
