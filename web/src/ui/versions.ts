// Version history: labels, and which version the editor text already matches.
import type { VersionRecord } from '../server';
import { ageText } from './format';

export const causeLabel = (cause: string) => (cause === 'pre-revert' ? 'Before revert' : cause === 'pre-shrink' ? 'Before large deletion' : 'Auto-saved');

export function sizeText(bytes: number): string {
  const one = (n: number) => (n < 10 ? (Math.round(n * 10) / 10).toString() : Math.round(n).toString());
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${one(bytes / 1024)} KB`;
  return `${one(bytes / (1024 * 1024))} MB`;
}
export function versionAge(createdAt: string, now: number): string {
  const t = Date.parse(createdAt);
  return Number.isFinite(t) ? ageText(t, now) : '—';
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
