// Names, sizes and messages of the tree's file operations.
import { baseName, depthOf, joinPath, parentOf } from './order';

export const FROZEN_CREATE = "This vault's root is frozen — create this inside a folder instead.";
export const FROZEN_DROP = "This vault's root is frozen — drop this inside a folder.";
export const FROZEN_TITLE = "This vault's root is frozen — new notes and folders go inside a folder.";
export const OWNER_ONLY = 'Only the person who created this, or an admin, can delete it';

const extOf = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot) : '';
};

// The path an inline rename leads to, or null when there is nothing to do.
// A file keeps its extension unless the new name already ends with it (any case).
export function renameTarget(path: string, isDir: boolean, typed: string): string | null {
  const name = typed.trim();
  const old = baseName(path);
  if (!name || name === old) return null;
  // A name is one path segment; anything else would move the item elsewhere.
  if (name.includes('/') || name.includes('\\') || name === '.' || name === '..' || name.includes('\0')) return null;
  let next = name;
  const ext = isDir ? '' : extOf(old);
  if (ext && !next.toLowerCase().endsWith(ext.toLowerCase())) next += ext;
  if (next === old) return null;
  return joinPath(parentOf(path), next);
}

export const newFolderName = (attempt: number) => (attempt === 0 ? 'New Folder' : `New Folder ${attempt}`);
export const NEW_FOLDER_ATTEMPTS = 50;

// Deepest paths first; equal depths keep their order.
export const deepestFirst = (paths: string[]) =>
  paths.map((p, i) => [p, i] as const).sort((a, b) => depthOf(b[0]) - depthOf(a[0]) || a[1] - b[1]).map(([p]) => p);

export function groupsByDepth(paths: string[]): string[][] {
  const groups = new Map<number, string[]>();
  for (const p of deepestFirst(paths)) {
    const d = depthOf(p);
    if (!groups.has(d)) groups.set(d, []);
    groups.get(d)!.push(p);
  }
  return [...groups.values()];
}

export interface DeleteFailure {
  path: string;
  reason: string;
}
export function deleteFailureText(failures: DeleteFailure[]): string | null {
  if (failures.length === 0) return null;
  if (failures.every((f) => f.reason.includes(OWNER_ONLY))) return OWNER_ONLY;
  if (failures.length === 1) return `Couldn't delete "${failures[0].path}" — ${failures[0].reason}`;
  return `Couldn't delete ${failures.length} items — ${failures[0].reason}`;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  const mb = bytes / (1024 * 1024);
  return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

export function importedText(count: number, skipped: number): string {
  const head = count === 0 ? 'Nothing imported' : `Imported ${count} ${count === 1 ? 'file' : 'files'}`;
  return skipped > 0 ? `${head} · ${skipped} skipped` : head;
}

// The extension of an outside file for its attachment name ("bin" without one).
export function attachmentExt(fileName: string): string {
  const name = baseName(fileName.replace(/\\/g, '/'));
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : '';
  return /^[a-z0-9]{1,16}$/.test(ext) ? ext : 'bin';
}
