// Binds the registry to the collaboration server client and the back end's
// commands for one vault epoch, and lends it to the tree.
import * as cmd from '../ipc';
import { largeTextJson } from '../bridge';
import type { TreeNode } from '../ipc';
import type { ApiClient } from '../server';
import type { RemovalAnswer, TreeRegistry } from '../files';
import { sha256Text, type RegistryApi, type RegistryDisk, type VaultRegistry } from './registry';

type Json = Record<string, unknown>;
const list = (v: unknown, key: string): Json[] =>
  Array.isArray(v) ? (v as Json[]) : v && typeof v === 'object' && Array.isArray((v as Json)[key]) ? ((v as Json)[key] as Json[]) : [];
const record = (v: unknown, key: string): Json => {
  if (!v || typeof v !== 'object') return {};
  const inner = (v as Json)[key];
  return inner && typeof inner === 'object' ? (inner as Json) : (v as Json);
};

export function registryApiFrom(api: ApiClient): RegistryApi {
  return {
    listVaults: async () => list(await api.listVaults(), 'vaults'),
    createVault: async (body) => record(await api.createVault(body), 'vault'),
    listFolderRegistry: (vaultId) => api.listFolderRegistry(vaultId),
    listNoteRegistryPaged: (vaultId, o) => api.listNoteRegistryPaged(vaultId, o),
    createFolder: (body) => api.createFolder(body),
    updateFolder: (id, patch) => api.updateFolder(id, patch),
    deleteFolder: (id) => api.deleteFolder(id),
    createNote: (body) => api.createNote(body),
    batchCreateFolders: (vaultId, items) => api.batchCreateFolders(vaultId, items),
    batchCreateNotes: (vaultId, items) => api.batchCreateNotes(vaultId, items),
    updateNote: (id, patch) => api.updateNote(id, patch),
    deleteNote: (id) => api.deleteNote(id),
    accessCheck: (vaultId, ids) => api.accessCheck(vaultId, ids),
  };
}

/** A checkpoint from this size is encoded for its write off the page's thread: a first sync writes it often, beside the work it records. */
const CHECKPOINT_OFF_PAGE = 32 * 1024;

export function registryDiskFrom(epoch: number | null): RegistryDisk {
  return {
    getVaultConfig: async () => {
      const v = await cmd.getVaultConfig(epoch);
      return Object.keys(v).length ? JSON.stringify(v) : null;
    },
    setVaultConfig: async (text) => {
      const json = largeTextJson(text, CHECKPOINT_OFF_PAGE);
      await (json ? cmd.setVaultConfigJson(await json, epoch) : cmd.setVaultConfig(text, epoch));
    },
    listTree: async (): Promise<TreeNode> => cmd.listTree(epoch),
    listNoteTitles: () => cmd.listNoteTitles(epoch),
    readNote: (p) => cmd.readNote(p, epoch),
    sha256: async (p) => sha256Text(await cmd.readNote(p, epoch)),
    writeNoteIfMissing: (p, c) => cmd.writeNoteIfMissing(p, c, epoch),
    materializeNotesBatch: (items) => cmd.materializeNotesBatch(items, epoch),
    rebindNoteId: (p, id) => cmd.rebindNoteId(p, id, epoch),
    renamePath: (a, b) => cmd.renamePath(a, b, epoch),
    ensureFolder: (p) => cmd.ensureFolder(p, epoch),
    copyToTrash: (p, s) => cmd.copyToTrash(p, s, epoch),
    writeTrashCopy: (p, s, c) => cmd.writeTrashCopy(p, s, c, epoch),
    deleteFile: (p) => cmd.deleteFile(p, epoch),
    deleteFilesBatch: async (items) =>
      ((await cmd.deleteFilesBatch(items, epoch)) as unknown as { path: string; ok?: boolean; error?: string | null }[]).map((r) => ({
        path: r.path,
        ok: r.ok ?? !r.error,
        error: r.error ?? null,
      })),
    deleteFolderIfEmpty: (p) => cmd.deleteFolderIfEmpty(p, epoch),
    deletePath: (p) => cmd.deletePath(p, epoch),
    getDiskBase: (id) => cmd.getDiskBase(id, epoch),
  };
}

/** What the tree sees of a synced vault's registry. */
export function treeRegistryFor(reg: VaultRegistry): TreeRegistry {
  return {
    synced: () => reg.vaultId != null,
    renamePath: async (from, to) => void (await reg.renamePath(from, to)),
    holdMoving: (path) => reg.holdMoving(path),
    registerFolder: (path) => reg.registerFolder(path),
    registerNote: async (path, title, docId) => void (await reg.registerNote(path, title, docId)),
    deletePath: (path) => reg.deletePath(path),
    deletePaths: async (paths): Promise<RemovalAnswer[]> => (await reg.deletePaths(paths)).map((r) => ({ path: r.path, status: r.status, reason: r.reason })),
    isAuthoredByMe: (path, isDir) => reg.isAuthoredByMe(path, isDir),
    knows: (path, isDir) => (isDir ? reg.getFolderId(path) != null : !!reg.getMappingCi(path)),
  };
}
