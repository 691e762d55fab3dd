// Both sides as a pass reads them: the vault's tree on disk, and the
// server's folder and note listings with what each entry carries.
import type { TreeNode } from '../../ipc';
import { readLastEdit, type LastEdit } from '../../server';
import { isSafeNotePath, partialTreeError } from '../planner';
import { str } from './checkpoint';
import type { RegistryContext } from './context';
import { REGISTRY } from './registryLimits';
import type { Json, RegistryDisk } from './ports';

export const REPEATED_ID = 'the server listed this note twice under different paths — left as it is';
export const UNSAFE_LISTED = 'unsafe path from server';

type Listings = Awaited<ReturnType<typeof readListings>>;

export async function readTree(disk: RegistryDisk) {
  const root = await disk.listTree();
  const nodes = root.children ?? [];
  const err = partialTreeError(nodes);
  if (err) throw err;
  const folders: string[] = [];
  const notes: string[] = [];
  const walk = (ns: readonly TreeNode[]) => {
    for (const n of ns) {
      if (n.isDir) {
        folders.push(n.path);
        walk(n.children ?? []);
      } else if (isSafeNotePath(n.path)) notes.push(n.path);
    }
  };
  walk(nodes);
  folders.sort((a, b) => a.split('/').length - b.split('/').length);
  return { folders, notes };
}

export async function readListings(cx: RegistryContext, vid: string) {
  const [fr, nr] = await Promise.all([cx.api.listFolderRegistry(vid), cx.api.listNoteRegistryPaged(vid, { limit: REGISTRY.pageSize })]);
  const server = new Map<string, string>();
  const meta = new Map<string, Json>();
  const refused = new Set<string>();
  for (const n of nr.notes) {
    const id = str(n.id) ?? str(n.docId);
    const p = n.relPath ?? n.path;
    if (!id) continue;
    if (!isSafeNotePath(p)) {
      refused.add(id);
      cx.failures.record({ kind: 'inbound-blocked', path: String(p ?? ''), docId: id, reason: UNSAFE_LISTED, code: null });
      continue;
    }
    const prev = server.get(id);
    if (prev != null && prev !== p) {
      refused.add(id);
      cx.failures.record({ kind: 'inbound-blocked', path: p, docId: id, reason: REPEATED_ID, code: null });
      continue;
    }
    server.set(id, p);
    meta.set(id, n);
  }
  for (const id of refused) server.delete(id);
  const folders = new Map<string, string>();
  const folderColors = new Map<string, string>();
  for (const f of fr.folders) {
    const id = str(f.id);
    const p = f.path;
    if (id && typeof p === 'string') folders.set(id, p);
    const c = str(f.color);
    if (id && typeof p === 'string' && c) folderColors.set(p, c);
  }
  const idsOf = (t: unknown[] | null) => (t ? new Set(t.map((x) => (typeof x === 'string' ? x : str((x as Json)?.id) ?? '')).filter(Boolean)) : null);
  return {
    server,
    meta,
    refused,
    tombstones: idsOf(nr.tombstones),
    folderIds: folders,
    folderColors,
    folderTombstones: idsOf(fr.tombstones),
  };
}

/** Each note's last edit by document id, and the items' colours by path. */
export function metaAndColors(L: Pick<Listings, 'meta' | 'server' | 'folderColors'>) {
  const meta: Record<string, LastEdit> = {};
  const colors: Record<string, string> = Object.fromEntries(L.folderColors);
  for (const [id, n] of L.meta) {
    const e = readLastEdit(n);
    if (e) meta[id] = e;
    const c = str(n.color);
    const p = L.server.get(id);
    if (c && p) colors[p] = c;
  }
  return { meta, colors };
}
