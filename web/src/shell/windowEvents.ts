// Custom window events the shell answers: set the Home note, open a file.
export type HomeScope = 'personal' | 'vault';

export function setHomeRequest(detail: unknown): { path: string; scope?: HomeScope } | null {
  if (!detail || typeof detail !== 'object') return null;
  const d = detail as { path?: unknown; scope?: unknown };
  if (typeof d.path !== 'string') return null;
  if (d.scope === undefined || d.scope === null) return { path: d.path };
  if (d.scope !== 'personal' && d.scope !== 'vault') return null;
  return { path: d.path, scope: d.scope };
}

export const openFileRequest = (detail: unknown): string | null =>
  typeof detail === 'string' && detail.length > 0 ? detail : null;
