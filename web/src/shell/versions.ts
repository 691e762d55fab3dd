// Version history: reading the server's list, labels, and which version the
// editor text already matches.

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
export const causeLabel = (cause: string) => (cause === 'pre-revert' ? 'Before revert' : cause === 'pre-shrink' ? 'Before large deletion' : 'Auto-saved');

export function sizeText(bytes: number): string {
  const one = (n: number) => (n < 10 ? (Math.round(n * 10) / 10).toString() : Math.round(n).toString());
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${one(bytes / 1024)} KB`;
  return `${one(bytes / (1024 * 1024))} MB`;
}
export function versionAge(createdAt: string, now: number): string {
  const t = Date.parse(createdAt);
  if (!Number.isFinite(t)) return '—';
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 45) return 'just now';
  const m = Math.floor(s / 60);
  if (m < 60) return `${Math.max(1, m)}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}
/** The id of the version whose text is what the editor shows now, if any. */
export const currentVersionId = (versions: VersionRecord[], editorHash: string | null) =>
  editorHash ? versions.find((v) => v.sha256 === editorHash)?.id ?? null : null;

/** Keyboard movement over "Current" (index 0) and the versions, wrapping. */
export function moveActive(index: number, count: number, key: string): number {
  const n = count + 1;
  if (key === 'ArrowDown') return (index + 1) % n;
  if (key === 'ArrowUp') return (index - 1 + n) % n;
  if (key === 'Home') return 0;
  if (key === 'End') return n - 1;
  return index;
}
