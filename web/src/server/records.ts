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
