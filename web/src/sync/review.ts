// The "Review changes" model: what sync did to the user's files without
// asking, grouped per kind, the copies kept in the vault's trash as items the
// user can open, restore or delete, and a record that survives restarts.
import { isNotePath } from './fileTypes';
import type { ReportItem } from './reconcileReport';
import { baseName as nameOf } from '../files';

export const REVIEW_KINDS = [
  'deletedByTeammate',
  'keptLocally',
  'externalEditSaved',
  'conflictKeptServer',
  'selfRevoked',
  'restoredFromServer',
  'renamedConflict',
  'folderKept',
] as const;
export type ReviewKind = (typeof REVIEW_KINDS)[number];
export const REVIEW_LABELS: Record<ReviewKind, string> = {
  deletedByTeammate: 'Deleted by a teammate',
  keptLocally: 'Kept on this device',
  externalEditSaved: 'Saved to trash',
  conflictKeptServer: "Teammate's version kept",
  selfRevoked: 'You removed your access',
  restoredFromServer: 'Restored',
  renamedConflict: 'Renamed',
  folderKept: 'Folder kept',
};
const COPY_KINDS = new Set<string>(['deletedByTeammate', 'keptLocally', 'selfRevoked', 'externalEditSaved', 'conflictKeptServer']);
export const REVIEW_RECORD_PREFIX = 'pelmar.review.v1:';

export type Notice = Pick<ReportItem, 'kind' | 'path' | 'at' | 'docId' | 'newPath' | 'detail'>;
export type Resolution = 'kept' | 'restored' | 'restoredSibling' | 'skipped';
export interface ReviewItem {
  key: string;
  kind: ReviewKind;
  path: string;
  copy: { stamp: string; relPath: string } | null;
  otherPath: string | null;
  at: number;
}

const isKind = (k: string): k is ReviewKind => (REVIEW_KINDS as readonly string[]).includes(k);
export const noticeKey = (n: Pick<Notice, 'kind' | 'docId' | 'path'>) => `${n.kind}\u0000${n.docId ?? n.path}`;

export function dedupeNotices(list: readonly Notice[]): Notice[] {
  const m = new Map<string, Notice>();
  for (const n of list) {
    if (!isKind(n.kind)) continue;
    const k = noticeKey(n);
    m.delete(k);
    m.set(k, n);
  }
  return [...m.values()];
}

export function copyRef(kind: string, detail: string | undefined): { stamp: string; relPath: string } | null {
  if (!COPY_KINDS.has(kind) || !detail) return null;
  // a read-only refusal's detail ends with its copy's path
  if (kind === 'keptLocally' && detail.startsWith('read-only')) detail = detail.slice(Math.max(0, detail.indexOf('.context/trash/')));
  const m = /^\.context\/trash\/([A-Za-z0-9_-][A-Za-z0-9_-]*)\/(.+)$/.exec(detail);
  if (!m || m[1].startsWith('.')) return null;
  const rel = m[2];
  if (rel.includes('\\') || rel.split('/').some((s) => s === '' || s === '.' || s === '..')) return null;
  return { stamp: m[1], relPath: rel };
}

export function reviewItems(list: readonly Notice[]): ReviewItem[] {
  const out: ReviewItem[] = [];
  for (const n of dedupeNotices(list)) {
    const copy = copyRef(n.kind, n.detail);
    const rename = n.kind === 'renamedConflict' && n.newPath ? n.newPath : null;
    if (!copy && !rename) continue;
    out.push({ key: noticeKey(n), kind: n.kind as ReviewKind, path: n.path, copy, otherPath: rename, at: n.at });
  }
  return out.sort((a, b) => b.at - a.at);
}

// ---- summary lines

export function summaryLines(list: readonly Notice[], locale?: string): { kind: ReviewKind; count: number; text: string }[] {
  const groups = new Map<ReviewKind, Notice[]>();
  for (const n of dedupeNotices(list)) groups.set(n.kind as ReviewKind, [...(groups.get(n.kind as ReviewKind) ?? []), n]);
  const out: { kind: ReviewKind; count: number; text: string }[] = [];
  for (const kind of REVIEW_KINDS) {
    const g = groups.get(kind);
    if (!g) continue;
    const c = g.length;
    const one = c === 1;
    const num = c.toLocaleString(locale);
    const n = (noun = 'note') => `${num} ${noun}${one ? '' : 's'}`;
    const f = (a: string, b: string) => (one ? a : b);
    let text = '';
    switch (kind) {
      case 'deletedByTeammate':
        text = `${n()} you edited offline ${f('was', 'were')} deleted by a teammate. Your ${f('version is', 'versions are')} in Trash.`;
        break;
      case 'restoredFromServer': {
        const refused = g.every((x) => (x.detail ?? '').toLowerCase().includes('only the person who created'));
        if (refused) text = one ? `${nameOf(g[0].path)} was put back: only the person who created it, or an admin, can delete it.` : `${n()} were put back: only the person who created them, or an admin, can delete them.`;
        else {
          const noun = g.every((x) => isNotePath(x.path)) ? 'note' : 'file';
          text = `${n(noun)} you deleted didn't reach the server, so ${f('it was', 'they were')} put back. Delete ${f('it', 'them')} again to remove ${f('it', 'them')} for everyone.`;
        }
        break;
      }
      case 'renamedConflict':
        text = one ? `1 note was renamed to avoid a clash: ${nameOf(g[0].path)} → ${nameOf(g[0].newPath ?? g[0].path)}.` : `${n()} were renamed to avoid a clash with a teammate's note.`;
        break;
      case 'keptLocally': {
        const ro = g.filter((x) => (x.detail ?? '').startsWith('read-only')).length;
        if (ro === 0) text = `${n()} ${f('is', 'are')} kept on this device only: you no longer have access.`;
        else if (ro === c) text = `${n()} ${f('is', 'are')} read-only for you, so your ${f('edit was', 'edits were')} not accepted. A copy is in .context/trash.`;
        else text = `${n()} ${f('is', 'are')} kept on this device only: you no longer have access, or can only read ${f('it', 'them')}. Copies are in .context/trash.`;
        break;
      }
      case 'selfRevoked':
        text = `You removed your own access to ${n()}; ${f('its copy stays', 'their copies stay')} on this device.`;
        break;
      case 'externalEditSaved':
        text = `${n()} changed by another app while you were offline could not be merged. Your ${f('version was', 'versions were')} saved to .context/trash.`;
        break;
      case 'conflictKeptServer':
        text = one ? `${nameOf(g[0].path)}: a teammate's version was kept; your text is saved in recovery.` : `${n()}: a teammate's version was kept; your text is saved in recovery.`;
        break;
      case 'folderKept':
        text = one ? `Folder ${nameOf(g[0].path)} was kept because you added notes to it.` : `${num} folders were kept because you added notes to them.`;
        break;
    }
    out.push({ kind, count: c, text });
  }
  return out;
}

// ---- names

// ---- decisions

export function skipAll(items: readonly ReviewItem[], resolved: Map<string, Resolution>) {
  for (const i of items) if (!resolved.has(i.key)) resolved.set(i.key, 'skipped');
}

// ---- the stored record

export interface StoreLike {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
  removeItem(k: string): void;
}

export function saveReviewRecord(store: StoreLike, vaultPath: string, notices: readonly Notice[], resolved: Map<string, Resolution>) {
  const items = dedupeNotices(notices).filter((n) => copyRef(n.kind, n.detail) || (n.kind === 'renamedConflict' && n.newPath));
  const key = REVIEW_RECORD_PREFIX + vaultPath;
  if (!items.length) return store.removeItem(key);
  const keys = new Set(items.map(noticeKey));
  const rec = {
    items: items.map((n) => {
      const o: Record<string, unknown> = { kind: n.kind, path: n.path, at: n.at };
      if (n.docId !== undefined) o.docId = n.docId;
      if (n.newPath !== undefined) o.newPath = n.newPath;
      if (n.detail !== undefined) o.detail = n.detail;
      return o;
    }),
    resolved: [...resolved].filter(([k]) => keys.has(k)),
  };
  try {
    store.setItem(key, JSON.stringify(rec));
  } catch {
    /* a full store loses the record, never the copies */
  }
}

/** The stored notices still unresolved whose copy still exists, and the stored resolutions. */
export function loadReviewRecord(store: StoreLike, vaultPath: string, copyExists: ((c: { stamp: string; relPath: string }) => boolean) | null) {
  let rec: { items?: Notice[]; resolved?: [string, Resolution][] } = {};
  try {
    rec = JSON.parse(store.getItem(REVIEW_RECORD_PREFIX + vaultPath) ?? '{}') ?? {};
  } catch {
    rec = {};
  }
  const resolved = new Map<string, Resolution>(Array.isArray(rec.resolved) ? rec.resolved : []);
  const notices = (Array.isArray(rec.items) ? rec.items : []).filter((n) => {
    if (!n || typeof n.kind !== 'string' || typeof n.path !== 'string' || !isKind(n.kind)) return false;
    if (resolved.has(noticeKey(n))) return false;
    const c = copyRef(n.kind, n.detail);
    return c ? (copyExists ? copyExists(c) : true) : n.kind === 'renamedConflict' && !!n.newPath;
  });
  return { notices, resolved };
}
export const forgetReviewRecord = (store: StoreLike, vaultPath: string) => store.removeItem(REVIEW_RECORD_PREFIX + vaultPath);
