// Server records arrive in camelCase or snake_case; camelCase wins.
type Rec = Record<string, unknown>;

const pick = (r: Rec, a: string, b: string): unknown => (r[a] !== undefined && r[a] !== null ? r[a] : r[b]);
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export const readPrincipalId = (r: Rec): string => text(pick(r, 'principalId', 'principal_id')) ?? '';
export const readPrincipalType = (r: Rec): string => text(pick(r, 'principalType', 'principal_type')) ?? 'user';
export const readResourceType = (r: Rec): string => text(pick(r, 'resourceType', 'resource_type')) ?? 'file';
export const readResourceId = (r: Rec): string => text(pick(r, 'resourceId', 'resource_id')) ?? '';

export interface LastEdit {
  userId: string | null;
  name: string | null;
  at: unknown;
}
export function readLastEdit(r: Rec): LastEdit | null {
  const at = pick(r, 'lastEditedAt', 'last_edited_at');
  if (at === undefined || at === null) return null;
  return { userId: text(pick(r, 'lastEditedBy', 'last_edited_by')), name: text(pick(r, 'lastEditedByName', 'last_edited_by_name')), at };
}

/** One entry of a note's version history. */
export interface VersionRecord {
  id: string;
  createdAt: string;
  authorId: string | null;
  authorName: string | null;
  cause: string;
  size: number;
  sha256: string | null;
}
export function readVersion(r: unknown): VersionRecord | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as Record<string, unknown>;
  const s = (v: unknown) => (typeof v === 'string' ? v : null);
  const id = s(o.id);
  const createdAt = s(o.createdAt ?? o.created_at);
  if (!id || !createdAt) return null;
  const size = typeof o.size === 'number' && Number.isFinite(o.size) && o.size >= 0 ? o.size : 0;
  const sha = s(o.sha256);
  return {
    id, createdAt, authorId: s(o.authorId ?? o.author_id), authorName: s(o.authorName ?? o.author_name),
    cause: s(o.cause) ?? 'auto', size, sha256: sha && /^[0-9a-f]{64}$/i.test(sha) ? sha.toLowerCase() : null,
  };
}
