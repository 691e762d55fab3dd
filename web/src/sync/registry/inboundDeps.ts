// What the inbound plan's changes reach through: the disk, the host and the
// registry's own records, as one pass against one server vault sees them.
import type { InboundDeps } from '../inbound';
import { pathKey } from '../planner';
import type { RegistryContext } from './context';

export function inboundDeps(cx: RegistryContext, vid: string, titles: { id: string; path: string }[], folderTombstones: Set<string> | null): InboundDeps {
  const { api, disk, host: h, m, t } = cx;
  const titleAt = new Map(titles.map((x) => [pathKey(x.path), x.id]));
  return {
    accessCheck: async (ids) => (api.accessCheck ? api.accessCheck(vid, ids) : Promise.reject(new Error('no access check on this server'))),
    ensureFolder: (p) => disk.ensureFolder(p),
    renamePath: async (a, b) => {
      m.ownMoves.set(pathKey(a), t.now());
      m.ownMoves.set(pathKey(b), t.now());
      await disk.renamePath(a, b);
    },
    copyToTrash: (p, s) => disk.copyToTrash(p, s),
    writeTrashCopy: (p, s, c) => disk.writeTrashCopy(p, s, c),
    deleteFile: (p) => disk.deleteFile(p),
    deleteFilesBatch: (items) => disk.deleteFilesBatch(items),
    deleteFolderIfEmpty: (p) => disk.deleteFolderIfEmpty(p),
    deletePath: (p) => disk.deletePath(p),
    readText: (p) => disk.readNote(p).catch(() => null),
    sha256OfFile: (p) => disk.sha256(p),
    getDiskBase: (id) => disk.getDiskBase(id),
    indexIdAt: (p) => titleAt.get(pathKey(p)) ?? null,
    localStateVector: (id) => h.localStateVector(id),
    localText: (id) => h.localText(id),
    ackedSv: (id) => m.ackedSvOf(id),
    isOwnDelete: (p) => m.isOwnDelete(p),
    fileConfirmed: (id) => m.filesConfirmed.has(id),
    fileBase: (id) => m.fileBases.get(id) ?? null,
    forgetFile: (p) => m.forgetFileId(p),
    baseline: m.baselineDocs,
    dropAuthored: (id) => void m.authored.delete(id),
    markMaterialized: (p) => m.markMaterialized(p),
    recordFailure: (f) => void cx.failures.record(f),
    recordReview: (k, id, p, d) => h.recordReview(k, id, p, d),
    selfRevoked: (id) => h.selfRevoked(id),
    rememberRevokedFolder: (p) => {
      const id = m.folderByPath.get(p) ?? m.revokedFolders.get(p);
      if (!id) return;
      if (folderTombstones?.has(id)) h.recordReview('folderKept', null, p, 'deleted by a teammate, kept because it still holds notes created here');
      else m.revokedFolders.set(p, id);
    },
    unmapFolder: (p) => void m.folderByPath.delete(p),
    reRegister: (p) => m.unmapNote(p),
    releaseDoc: (id) => h.releaseDoc(id),
    notePathChanged: (id, a, b) => h.notePathChanged(id, a, b),
    noteRemoved: (id, p, c, r, b) => h.noteRemoved(id, p, c, r, b),
    recoverDeletedDoc: (id, p) => h.recoverDeletedDoc(id, p),
    revocationRefused: (ids) => h.revocationRefused(ids),
    suppressBinaryDelete: (p) => h.suppressBinaryDelete(p),
    fileRemoved: (id, p, c) => h.fileRemoved(id, p, c),
    stale: () => h.stale(),
    now: () => new Date(t.now()),
    progress: { phase: (n, total) => cx.prog().phase(n, total), item: (o) => cx.prog().item(o) },
  };
}
