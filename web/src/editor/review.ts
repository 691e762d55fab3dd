// The change review: line counts between two texts, the list's header, moving
// to the next pending item, and "Resolve all".
import DiffMatchPatch from 'diff-match-patch';
import type { Resolution } from '../sync';

export type { Resolution };
export const RESOLUTION_LABELS: Record<Resolution, string> = {
  kept: 'Kept current', restored: 'Copy restored', restoredSibling: 'Restored as new note', skipped: 'Skipped',
};
export interface ReviewItem {
  key: string;
  kind: string;
  path: string;
  otherPath?: string | null;
  copy?: { stamp: string; relPath: string } | null;
  at: number;
}

export function lineChangeCounts(left: string, right: string): { added: number; removed: number } {
  const dmp = new DiffMatchPatch();
  const { chars1, chars2, lineArray } = dmp.diff_linesToChars_(left, right);
  const diffs = dmp.diff_main(chars1, chars2, false);
  dmp.diff_charsToLines_(diffs, lineArray);
  let added = 0;
  let removed = 0;
  for (const [op, text] of diffs) {
    const n = text.split('\n').length - (text.endsWith('\n') ? 1 : 0);
    if (op === 1) added += n;
    else if (op === -1) removed += n;
  }
  return { added, removed };
}
export const countsLabel = (c: { added: number; removed: number }) =>
  c.added === 0 && c.removed === 0 ? 'No differences' : `+${c.added} −${c.removed} lines`;

export function reviewHeader(items: ReviewItem[], resolved: Map<string, Resolution>): string {
  const pending = items.filter((i) => !resolved.has(i.key)).length;
  return pending === 0 ? 'All resolved' : `${pending} of ${items.length} to review`;
}
/** The next pending item after `key`, wrapping; null when none is pending. */
export function nextPending(items: ReviewItem[], resolved: Map<string, Resolution>, key: string | null): string | null {
  const at = key === null ? -1 : items.findIndex((i) => i.key === key);
  for (let n = 1; n <= items.length; n++) {
    const i = items[(at + n + items.length) % items.length];
    if (i && !resolved.has(i.key)) return i.key;
  }
  return null;
}

export function resolveAllText(items: ReviewItem[], resolved: Map<string, Resolution>): string {
  const pending = items.filter((i) => !resolved.has(i.key));
  const copies = pending.filter((i) => i.copy).length;
  if (!copies) return `Keep the current version of ${pending.length === 1 ? '1 note' : `${pending.length} notes`}. No copies will be deleted.`;
  return `Keep the current version of every pending note. ${copies === 1 ? '1 copy' : `${copies} copies`} in .context/trash will be deleted from this device.`;
}

/** Deletes every pending copy and marks every pending item kept; failures are collected, the others still count. */
export async function resolveAll(
  items: ReviewItem[], resolved: Map<string, Resolution>, deleteCopy: (copy: { stamp: string; relPath: string }) => Promise<void>,
): Promise<{ resolved: Map<string, Resolution>; error: string | null }> {
  const next = new Map(resolved);
  const failures: string[] = [];
  for (const i of items) {
    if (resolved.has(i.key)) continue;
    if (i.copy) {
      try {
        await deleteCopy(i.copy);
      } catch (err) {
        failures.push(`${i.path.split('/').pop()}: ${err instanceof Error ? err.message : String(err)}`);
      }
    }
    next.set(i.key, 'kept');
  }
  return { resolved: next, error: failures.length ? `Some copies could not be deleted. ${failures.join(' · ')}` : null };
}

export const copyKey = (c: { stamp: string; relPath: string }) => `${c.stamp}/${c.relPath}`;
/**
 * Items whose copy is gone from .context/trash lose that pointer, so nothing
 * asks for the copy again. `live` null means the listing is unknown: every
 * copy counts as there, except those this page deleted.
 */
export function withLiveCopies<T extends ReviewItem>(items: T[], live: Set<string> | null, deleted: Set<string>): T[] {
  return items.map((i) => {
    if (!i.copy) return i;
    const k = copyKey(i.copy);
    return deleted.has(k) || (live && !live.has(k)) ? { ...i, copy: null } : i;
  });
}
