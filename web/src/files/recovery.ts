// Recovery copies: names, titles and where a copy goes back to.

/** The note a copy came from: its path without a trailing " (n)" before the extension. */
export function copyBasePath(relPath: string): string {
  return relPath.replace(/ \(\d+\)(\.[^./]*)?$/, (_m, ext: string | undefined) => ext ?? '');
}
/** Folder (with its slash), stem and extension of a vault path. */
export function splitPath(path: string) {
  const slash = path.lastIndexOf('/');
  const folder = slash >= 0 ? path.slice(0, slash + 1) : '';
  const file = path.slice(slash + 1);
  const dot = file.lastIndexOf('.');
  return dot > 0 ? { folder, stem: file.slice(0, dot), ext: file.slice(dot) } : { folder, stem: file, ext: '' };
}
export const MAX_SIBLING_TRIES = 50;
export const NO_FREE_NAME = 'Could not find a free name for the recovered note.';
export const siblingCandidate = (base: string, n: number) => {
  const { folder, stem, ext } = splitPath(base);
  return `${folder}${stem} (recovered${n > 1 ? ` ${n}` : ''})${ext}`;
};
/** The first free "a (recovered).md", "a (recovered 2).md", … beside the original. */
export async function freeSiblingName(base: string, exists: (path: string) => Promise<boolean>): Promise<string> {
  for (let n = 1; n <= MAX_SIBLING_TRIES; n++) {
    const c = siblingCandidate(base, n);
    if (!(await exists(c))) return c;
  }
  throw new Error(NO_FREE_NAME);
}

const STAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})-(\d{3})Z/;
export function stampTime(stamp: string): number | null {
  const m = STAMP.exec(stamp);
  if (!m) return null;
  const t = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]);
  return Number.isFinite(t) ? t : null;
}

/** "{stem} (copy from {date})": the time from the stamp, else the case's time, else now. */
export function copyTitle(copy: { stamp: string; relPath: string }, caseTime?: number | null, now = Date.now(), locale?: string): string {
  const { stem } = splitPath(copy.relPath);
  const at = stampTime(copy.stamp) ?? caseTime ?? now;
  const when = new Date(at).toLocaleString(locale, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  return `${stem.replace(/ \(\d+\)$/, '')} (copy from ${when})`;
}

export interface KeepThenUndo {
  text: string;
  path: string;
  hasUnsent: boolean;
  write(path: string, stamp: string, text: string): Promise<unknown>;
  record(item: { kind: 'keptLocally'; path: string; detail: string }): void;
  undo(): void;
  stamp: string;
}
/**
 * Access went away before the note's edits were confirmed: the text is first
 * kept as a recovery copy, then the unsent edits are undone. When no copy can
 * be written the edits stay, since undoing them would lose them.
 */
export async function keepThenUndo(o: KeepThenUndo): Promise<boolean> {
  if (!o.hasUnsent) return false;
  try {
    await o.write(o.path, o.stamp, o.text);
  } catch (err) {
    console.warn('[editor] could not keep a copy before undoing unsent edits', err);
    return false;
  }
  o.record({ kind: 'keptLocally', path: o.path, detail: `.context/trash/${o.stamp}/${o.path}` });
  o.undo();
  return true;
}
