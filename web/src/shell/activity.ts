// The activity feed's device log, read marker and unread count.

export type LogKind = 'restoredFromServer' | 'folderKept' | 'access' | 'failed' | 'held';
const KINDS: readonly string[] = ['restoredFromServer', 'folderKept', 'access', 'failed', 'held'];
export interface LogEntry {
  id: string;
  kind: LogKind;
  path: string;
  at: number;
  newPath?: string;
  detail?: string;
  docId?: string;
  paths?: string[];
}
export const LOG_MAX = 500;
export const LOG_DAYS_MS = 30 * 24 * 60 * 60 * 1000;
export const READ_MAX = 5_000;
export const MAX_PATHS = 50;

const str = (v: unknown) => typeof v === 'string';
export function validEntry(v: unknown): LogEntry | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (!str(o.id) || !o.id || !KINDS.includes(o.kind as string) || !str(o.path) || typeof o.at !== 'number' || !Number.isFinite(o.at)) return null;
  const e: LogEntry = { id: o.id as string, kind: o.kind as LogKind, path: o.path as string, at: o.at };
  if (str(o.newPath)) e.newPath = o.newPath as string;
  if (str(o.detail)) e.detail = o.detail as string;
  if (str(o.docId)) e.docId = o.docId as string;
  if (Array.isArray(o.paths)) e.paths = o.paths.filter(str).slice(0, MAX_PATHS) as string[];
  return e;
}
/** Drops invalid and old entries, keeps the first of each id and the newest LOG_MAX, sorted by time then id. */
export function trimLog(entries: unknown[], now: number): LogEntry[] {
  const seen = new Set<string>();
  const out: LogEntry[] = [];
  for (const raw of entries) {
    const e = validEntry(raw);
    if (!e || seen.has(e.id) || now - e.at > LOG_DAYS_MS) continue;
    seen.add(e.id);
    out.push(e);
  }
  out.sort((a, b) => a.at - b.at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return out.slice(-LOG_MAX);
}
export function parseLog(text: string | null, now: number): LogEntry[] {
  if (!text) return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? trimLog(v, now) : [];
  } catch {
    return [];
  }
}
export const mergeLog = (old: LogEntry[], added: LogEntry[], now: number) => trimLog([...old, ...added], now);

export interface ReadMarker {
  since: number;
  read: string[];
}
export interface FeedRow {
  key: string;
  at: number;
}
const readKey = (r: FeedRow) => `${r.key}@${r.at}`;
export function parseReadMarker(text: string | null, now: number): ReadMarker {
  try {
    const v = text ? JSON.parse(text) : null;
    if (v && typeof v.since === 'number' && Array.isArray(v.read)) return { since: v.since, read: v.read.filter(str).slice(-READ_MAX) };
  } catch { /* a broken marker starts afresh */ }
  return { since: now, read: [] };
}
export function unreadCount(rows: FeedRow[], m: ReadMarker): number {
  const read = new Set(m.read);
  return rows.filter((r) => r.at > m.since && !read.has(readKey(r))).length;
}
/** While the tab is open and visible every current row counts as read. */
export function absorbRows(rows: FeedRow[], m: ReadMarker): ReadMarker {
  const newer = rows.filter((r) => r.at > m.since);
  if (newer.length <= READ_MAX) return { since: m.since, read: newer.map(readKey) };
  return { since: Math.max(...newer.map((r) => r.at)), read: [] };
}
export const badgeText = (n: number) => (n > 99 ? '99+' : String(n));
export const visibleRows = <T extends FeedRow>(rows: T[], clearedAt: number | null) =>
  [...rows].filter((r) => clearedAt === null || r.at > clearedAt).sort((a, b) => b.at - a.at || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

/** At most one refresh per gap; a request inside the gap runs at its end. */
export class RefreshGate {
  private last = -Infinity;
  private deferred = false;
  constructor(private gapMs: number) {}
  /** Returns the delay after which to run, or null when one is already deferred. */
  request(now: number): number | null {
    const wait = this.last + this.gapMs - now;
    if (wait <= 0) { this.last = now; return 0; }
    if (this.deferred) return null;
    this.deferred = true;
    return wait;
  }
  ran(now: number) {
    this.last = now;
    this.deferred = false;
  }
}

// ---- the server's trash

export interface TrashRowItem {
  docId: string;
  path: string;
  at: number;
  /** The name of who deleted it, else their user id. */
  deletedBy: { name: string } | { id: string } | null;
  purgeAt: number | null;
  /** Someone's edits reached the server after the deletion. */
  editedAfter: boolean;
}
const timeOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'string' && !Number.isNaN(Date.parse(v)) ? Date.parse(v) : null);
/** One record of the server's trash listing, or null when it cannot be read. */
export function readTrashItem(r: unknown): TrashRowItem | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as Record<string, unknown>;
  const docId = typeof o.docId === 'string' && o.docId ? o.docId : typeof o.id === 'string' && o.id ? o.id : null;
  const path = typeof o.relPath === 'string' && o.relPath ? o.relPath : typeof o.path === 'string' && o.path ? o.path : null;
  const at = timeOf(o.deletedAt);
  if (!docId || !path || at == null) return null;
  const by = o.deletedBy as { name?: unknown } | string | null | undefined;
  const name = typeof o.deletedByName === 'string' && o.deletedByName ? o.deletedByName : by && typeof by === 'object' && typeof by.name === 'string' && by.name ? by.name : null;
  const deletedBy = name ? { name: name.slice(0, 64) } : typeof by === 'string' && by ? { id: by } : null;
  const edited = timeOf(o.lastEditedAt);
  return { docId, path, at, deletedBy, purgeAt: timeOf(o.purgeAt), editedAfter: o.editedAfterDelete === true || (edited != null && edited > at) };
}

/** The facts a trash row shows when unfolded. */
export function trashFacts(t: TrashRowItem, deletedBy: string | null, date: (at: number) => string): string[] {
  const out: string[] = [];
  if (deletedBy) out.push(`Deleted by ${deletedBy}`);
  if (t.purgeAt != null) out.push(`Purges on ${date(t.purgeAt)}`);
  if (t.editedAfter) out.push("Someone's edits arrived after it was deleted. Review before it is purged.");
  return out;
}
