// Locks as the tree and the editor show them: shares read from the server,
// mapped onto tree paths, strongest mark winning.
import { readPrincipalId, readPrincipalType, readResourceId, readResourceType } from '../server';

export type LockMark = 'all' | 'vault' | 'you' | 'member';
export const LOCK_LABELS: Record<LockMark, string> = {
  all: "Locked for everyone — changes won't sync",
  vault: "Everyone can only view this vault — changes won't sync",
  you: "Locked for you — changes won't sync",
  member: 'Locked for a member',
};
const RANK: Record<LockMark, number> = { all: 4, vault: 3, you: 2, member: 1 };
export const strongerMark = (a: LockMark | undefined, b: LockMark | undefined) => (!a ? b : !b ? a : RANK[b] > RANK[a] ? b : a);

export interface Share {
  id: string;
  resourceType: string;
  resourceId: string;
  principalType: string;
  principalId: string;
  permission: string;
}
export interface LockLists {
  locks: Share[];
  denies: Share[];
  lifts: Share[];
}

/** Sorts the vault's shares by permission; "readonly" counts as a lock. Records that are not shares are skipped. */
export function readLockLists(raw: unknown): LockLists & { skipped: number } {
  const out: LockLists & { skipped: number } = { locks: [], denies: [], lifts: [], skipped: 0 };
  const items = Array.isArray(raw) ? raw : [];
  for (const r of items) {
    if (!r || typeof r !== 'object') { out.skipped++; continue; }
    const rec = r as Record<string, unknown>;
    const id = typeof rec.id === 'string' ? rec.id : '';
    const permission = typeof rec.permission === 'string' ? rec.permission : '';
    const share: Share = { id, resourceType: readResourceType(rec), resourceId: readResourceId(rec), principalType: readPrincipalType(rec), principalId: readPrincipalId(rec), permission };
    if (!id || !share.resourceId) { out.skipped++; continue; }
    if (permission === 'locked' || permission === 'readonly') out.locks.push({ ...share, permission: 'locked' });
    else if (permission === 'denied') out.denies.push(share);
    else if (permission === 'edit') out.lifts.push(share);
    else out.skipped++;
  }
  return out;
}

const parentsOf = (path: string) => {
  const segs = path.split('/');
  const out: string[] = [];
  for (let i = segs.length - 1; i > 0; i--) out.push(segs.slice(0, i).join('/'));
  return out;
};
const within = (path: string, root: string) => path === root || path.startsWith(root + '/');

export interface LockMapInput extends LockLists {
  paths: string[];
  /** Server id of a folder, note document or file → its tree path. */
  pathOf: (resourceType: string, resourceId: string) => string | null;
  userId: string | null;
  orgId: string | null;
}
export function buildLockMap(i: LockMapInput): Map<string, LockMark> {
  const marks = new Map<string, LockMark>();
  const mark = (p: string, m: LockMark) => marks.set(p, strongerMark(marks.get(p), m)!);
  const lifted = i.lifts.map((s) => i.pathOf(s.resourceType, s.resourceId)).filter((p): p is string => p !== null);
  for (const s of i.locks) {
    if (s.resourceType === 'vault') {
      for (const p of i.paths) if (!lifted.some((l) => within(p, l))) mark(p, 'vault');
      continue;
    }
    const p = i.pathOf(s.resourceType, s.resourceId);
    if (p === null) continue;
    const org = s.principalType === 'organization' || s.principalType === 'org' || (i.orgId !== null && s.principalId === i.orgId);
    mark(p, org ? 'all' : s.principalId === i.userId ? 'you' : 'member');
  }
  return marks;
}
export function lockOf(map: Map<string, LockMark>, path: string): LockMark | undefined {
  const own = map.get(path);
  if (own) return own;
  let best: LockMark | undefined;
  for (const p of parentsOf(path)) {
    const m = map.get(p);
    if (m && m !== 'vault') best = strongerMark(best, m);
  }
  return best;
}
/** Read-only for the editor: any lock on the path or a folder above it, whoever it names. */
export const lockedForEditing = (map: Map<string, LockMark>, path: string) =>
  map.has(path) || parentsOf(path).some((p) => map.has(p));
