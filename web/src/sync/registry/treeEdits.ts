// What the user does to the tree on this device, carried to the server:
// new notes and folders, renames and moves, deletes and colours.
import { baseName as nameOf, parentOf } from '../../files';
import { NOT_CREATOR, errorBodyCode, errorText, pathKey } from '../planner';
import type { RegistryContext } from './context';
import { oneStep } from './context';
import { createFolderOn } from './folderCreates';
import { createNoteOn } from './noteCreates';
import { seedFor } from './seeds';

export type DeleteOutcome = { path: string; status: 'deleted' | 'failed' | 'denied'; reason?: string; code?: string | null };

export async function registerNote(cx: RegistryContext, path: string, title: string, docId: string | null): Promise<string | null> {
  const { m } = cx;
  const mapped = m.getMappingCi(path);
  if (mapped) return mapped.docId;
  if (docId && m.tombstoned.has(docId)) return null;
  if (!m.serverVaultId) return null;
  const vid = m.serverVaultId;
  return cx.track(
    (async () => {
      const seed = oneStep(cx) ? await seedFor(cx, docId ?? undefined, path) : null;
      const r = await createNoteOn(cx, vid, path, docId ? { id: docId, title } : undefined, seed);
      if (!r) return null;
      if (r.merge || r.loser) cx.host.noteNeedsMerge?.(r.merge ? [r.id] : [], r.loser ? [r.loser] : []);
      return r.id;
    })(),
  );
}

export async function registerFolder(cx: RegistryContext, path: string): Promise<void> {
  if (!cx.m.serverVaultId || cx.m.folderByPath.has(path)) return;
  await cx.track(createFolderOn(cx, cx.m.serverVaultId, path));
}

export async function renamePath(cx: RegistryContext, from: string, to: string): Promise<boolean> {
  const { api, m, t } = cx;
  m.ownMoves.set(pathKey(from), t.now());
  m.ownMoves.set(pathKey(to), t.now());
  const folderId = m.folderByPath.get(from);
  try {
    if (folderId) {
      const parent = parentOf(to);
      await api.updateFolder(folderId, { name: nameOf(to), path: to, parentId: parent ? (m.folderByPath.get(parent) ?? null) : null });
      const re = (map: Map<string, string>, set: (p: string, v: string) => void) => {
        for (const [p, v] of [...map]) if (p === from || p.startsWith(`${from}/`)) (map.delete(p), set(to + p.slice(from.length), v));
      };
      re(m.folderByPath, (p, v) => m.folderByPath.set(p, v));
      re(m.fileByPath, (p, v) => m.fileByPath.set(p, v));
      for (const [p, id] of [...m.byPath]) if (p.startsWith(`${from}/`)) m.mapNote(to + p.slice(from.length), id);
      return true;
    }
    const docId = m.byPath.get(from);
    if (!docId) return true;
    await api.updateNote(docId, { relPath: to, folderId: m.folderByPath.get(parentOf(to)) ?? null });
    m.mapNote(to, docId);
    return true;
  } catch (e) {
    console.warn(folderId ? '[registry] updateFolder failed' : '[registry] updateNote failed', e);
    cx.failures.record({ kind: 'rename', path: to, docId: m.byPath.get(from) ?? null, reason: errorText(e), code: errorBodyCode(e) });
    return false;
  }
}

export async function deletePaths(cx: RegistryContext, paths: string[]): Promise<DeleteOutcome[]> {
  const { m } = cx;
  if (paths.some((p) => !m.byPath.has(p) && !m.folderByPath.has(p))) await cx.waitInFlight();
  const out: DeleteOutcome[] = [];
  for (const p of paths) {
    const k = pathKey(p);
    m.ownDeletes.set(k, cx.t.now());
    const folderId = m.folderByPath.get(p);
    const docId = m.byPath.get(p);
    try {
      if (folderId) await deleteFolderOnServer(cx, p, folderId);
      else if (docId) {
        try {
          await cx.api.deleteNote(docId);
        } catch (e) {
          if ((e as { status?: number }).status !== 404 && errorBodyCode(e) !== 'unknown_note') throw e;
        }
        m.unmapNote(p);
        m.baselineDocs.delete(docId);
      }
      out.push({ path: p, status: 'deleted' });
    } catch (e) {
      m.ownDeletes.delete(k);
      const code = errorBodyCode(e);
      if (code === 'delete_not_creator' || code === 'folder_has_others_items') out.push({ path: p, status: 'denied', reason: NOT_CREATOR, code });
      else out.push({ path: p, status: 'failed', reason: errorText(e), code });
    }
  }
  return out;
}

async function deleteFolderOnServer(cx: RegistryContext, path: string, id: string) {
  const { m } = cx;
  try {
    await cx.api.deleteFolder(id);
  } catch (e) {
    const status = (e as { status?: number }).status;
    if (status === 403 && !errorBodyCode(e)?.match(/^(delete_not_creator|folder_has_others_items)$/)) {
      // a narrow 403 counts as done only when nothing of ours is under it and the server shows nothing there
      const under = (p: string) => p === path || p.startsWith(`${path}/`);
      const localLeft = [...m.byPath.keys(), ...m.fileByPath.keys()].some(under);
      const listed = localLeft ? [] : (await cx.api.listFolderRegistry(m.serverVaultId!)).folders.filter((f) => typeof f.path === 'string' && under(f.path as string));
      if (localLeft || listed.length) throw e;
    } else if (status !== 404) throw e;
  }
  for (const p of [...m.folderByPath.keys()]) if (p === path || p.startsWith(`${path}/`)) m.folderByPath.delete(p);
  for (const p of [...m.byPath.keys()]) if (p.startsWith(`${path}/`)) m.unmapNote(p);
  for (const p of [...m.fileByPath.keys()]) if (p.startsWith(`${path}/`)) m.fileByPath.delete(p);
}

/** Sets a folder's or note's colour on the server; null clears it. */
export async function setColor(cx: RegistryContext, path: string, color: string | null) {
  const folderId = cx.m.getFolderId(path);
  const docId = folderId ? null : cx.m.getMappingCi(path)?.docId ?? null;
  if (folderId) await cx.api.updateFolder(folderId, { color });
  else if (docId) await cx.api.updateNote(docId, { color });
  else throw new Error(`${path} is not on the server yet`);
}

export function isAuthoredByMe(cx: RegistryContext, path: string, isFolder: boolean): boolean {
  const { m } = cx;
  if (m.authoredBy == null || m.authoredBy !== cx.host.localUserId()) return true;
  if (!isFolder) {
    const id = m.byPath.get(path) ?? m.fileByPath.get(path);
    return id == null || m.authored.has(id);
  }
  const under = (p: string) => p.startsWith(`${path}/`);
  return [...m.byPath].every(([p, id]) => !under(p) || m.authored.has(id)) && [...m.fileByPath].every(([p, id]) => !under(p) || m.authored.has(id));
}
