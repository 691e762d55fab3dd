// The attachment side of a synced vault: the transfer pass, the watcher that
// turns binaries deleted on disk into server deletes, and the downloader for
// embeds a note asks for. Native transfers go first; the page is the fallback.
import * as cmd from '../../ipc';
import type { ApiClient } from '../../server';
import { showNotice } from '../notices';
import { onAttachmentWanted, BinaryDeleteWatcher, EmbedDownloader, isWanted } from '../arrivals';
import { isNotePath } from '../fileTypes';
import type { VaultRegistry } from '../registry';
import type { CoordinatorScope } from '../syncCoordinator';
import { AttachmentSync } from './attachmentSync';
import type { AttachmentDeps, FileState } from './deps';
import type { ServerBlob } from './plan';
import { RefusalMemory } from './refusals';
import { TransferError } from './wire';

type Json = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' && v ? v : null);

/** The server's blob listing, record by record: a record without id, path or hash is skipped. */
export function readBlobs(d: unknown): ServerBlob[] {
  const list = Array.isArray(d) ? d : d && typeof d === 'object' && Array.isArray((d as Json).blobs) ? ((d as Json).blobs as unknown[]) : [];
  const out: ServerBlob[] = [];
  for (const r of list) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Json;
    const id = str(o.id);
    const relPath = str(o.relPath ?? o.rel_path);
    const sha256 = str(o.sha256);
    if (!id || !relPath || !sha256) continue;
    out.push({ id, relPath, sha256, docId: str(o.docId ?? o.doc_id), size: typeof o.size === 'number' ? o.size : undefined, mime: str(o.mime) ?? undefined });
  }
  return out;
}

const statusOf = (e: unknown) => (typeof (e as { status?: unknown })?.status === 'number' ? (e as { status: number }).status : 0);
const asTransfer = (e: unknown): never => {
  if (e instanceof TransferError) throw e;
  const s = statusOf(e);
  if (s) throw new TransferError(s, str((e as { code?: unknown }).code) ?? str(((e as { body?: Json }).body ?? {}).code), e instanceof Error ? e.message : String(e), (e as { body?: unknown }).body);
  throw e;
};

export interface AttachmentParts {
  attachments: AttachmentSync;
  binaryDeletes: BinaryDeleteWatcher;
  embeds: EmbedDownloader & { stop(): void };
}

export function attachmentPartsFor(o: {
  api: ApiClient;
  scope: CoordinatorScope;
  registry: VaultRegistry;
  live(): boolean;
  onServerChanged(): void;
  features(): ReadonlySet<string>;
  folderMovePending?(): boolean;
  /** Each file's sync state as it changes; null when it has none. */
  onFileStates(patch: Record<string, FileState | null>): void;
}): AttachmentParts {
  const { api, scope, registry } = o;
  const epoch = scope.vaultEpoch;
  const vaultId = () => registry.vaultId ?? '';
  const wrap = async <T>(run: () => Promise<T>): Promise<T> => {
    try {
      return await run();
    } catch (e) {
      return asTransfer(e);
    }
  };
  const listLocal = async () => (await cmd.listBinaries(epoch)).filter((f) => !isNotePath(f.relPath));
  const listServer = async () => readBlobs(await api.listVaultBlobs(vaultId()));
  let binaryDeletes: BinaryDeleteWatcher | null = null;
  const deps: AttachmentDeps = {
    isCurrent: () => scope.current() && !!registry.vaultId,
    refusals: new RefusalMemory(localStorage, `${api.getBaseUrl()}|${scope.orgId}|`),
    baseUrl: () => api.getBaseUrl(),
    authHeaders: () => api.authHeaders(),
    listLocal,
    readLocal: (p) => cmd.readBinaryFile(p, epoch),
    writeLocal: (p, b) => cmd.writeBinaryFile(p, b, epoch),
    writeTreeLocal: (p, b) => cmd.writeTreeBinary(p, b, epoch),
    listServer,
    listFileTombstones: () => api.listFileTombstones(vaultId()),
    uploadServer: (a) => wrap(() => api.uploadBlob({ vaultId: vaultId(), relPath: a.relPath, bytes: a.bytes, mime: a.mime, docId: a.docId, baseSha: a.baseSha })),
    downloadServer: (id) => wrap(() => api.downloadBlob(id)),
    createIntent: (intent) => wrap(() => api.createBlobIntent(vaultId(), intent) as Promise<Json>),
    completeUpload: (url, body) => wrap(() => api.completeBlob(url, body) as Promise<Json>),
    requestParts: (url, parts) => wrap(() => api.requestBlobParts(url, parts)),
    downloadUrl: (id) => wrap(async () => {
      const d = (await api.blobDownloadUrl(id)) as Json;
      const url = str(d.url);
      if (!url) throw new TransferError(502, null, 'the server answered no download URL');
      return { url, direct: d.direct === true };
    }),
    fetchBytes: (url, headers) => wrap(() => api.downloadBytesFrom(url, headers)),
    putBytes: (a) => wrap(() => api.uploadBytesTo(a)),
    putFile: async (path, url, x) => {
      const r = await cmd.uploadAttachment(path, url, { method: x.method, headers: x.headers, range: x.range }, epoch);
      return { status: r.status, etag: r.etag ?? null };
    },
    fetchToFile: async (url, path, x) => {
      const r = await cmd.downloadAttachment(url, path, { headers: x.headers, expectedSha256: x.expectedSha256, tree: x.tree }, epoch);
      if (r.status < 200 || r.status > 299) throw new TransferError(r.status, null, `download failed: HTTP ${r.status}`);
      return r;
    },
    knownFileId: (p) => registry.getFileId(p),
    rememberFileId: (p, id, x) => registry.setFileId(p, id, x),
    forgetFileId: (p) => registry.forgetFileId(p),
    moveFileId: (a, b) => registry.moveFileId(a, b),
    filesWithBytes: () => o.features().has('files-with-bytes'),
    localFileIds: () => cmd.listFileRows(),
    registerFile: (a) => wrap(() => api.registerFile({ vaultId: vaultId(), path: a.relPath, id: a.id }) as Promise<Json>),
    registerFiles: (items) => wrap(() => api.batchCreateFiles(vaultId(), items)),
    // the index answers for whichever vault is open: the scope is checked around it
    fileText: (p) => cmd.getFileText(p),
    uploadText: (blobId, body) => wrap(() => api.uploadBlobText(vaultId(), blobId, body)),
    onFileStates: (patch) => o.onFileStates(patch),
    confirmFileBytes: (p) => registry.confirmFileBytes(p),
    fileBase: (id) => registry.getFileBase(id),
    setFileBase: (id, sha) => registry.setFileBase(id, sha),
    markMaterialized: (p) => {
      registry.markMaterialized(p);
      // our own write must not look like a local edit or a delete
      binaryDeletes?.suppressNext(p);
    },
    keepLocalCopy: (p) => cmd.copyToTrash(p, cmd.trashStamp(), epoch),
    removeLocal: (p) => {
      binaryDeletes?.suppressNext(p);
      return cmd.deleteFile(p, epoch);
    },
    // a file this device just deleted is not fetched back before the watcher reports it
    isDeletePending: (p) => !!binaryDeletes?.isPending(p) || registry.isOwnDelete(p),
    isRenamePending: () => !!binaryDeletes?.hasUnsettled() || !!o.folderMovePending?.(),
    notify: (text, tone) => showNotice(text, tone),
  };
  const attachments = new AttachmentSync(deps);
  binaryDeletes = new BinaryDeleteWatcher({
    isCurrent: () => scope.current(),
    isLive: o.live,
    exists: (p) => cmd.binaryExists(p, epoch),
    listLocal,
    listServer,
    fileId: (p) => registry.getFileId(p),
    forgetFileId: (p) => registry.forgetFileId(p),
    moveFileId: (a, b) => registry.moveFileId(a, b),
    deleteFile: (id) => api.deleteFile(id),
    deleteBlob: (id) => api.deleteBlob(id),
    moveFile: (a) => api.registerFile({ vaultId: vaultId(), path: a.relPath, id: a.id }),
    notify: (text) => showNotice(text, 'error'),
    onServerChanged: () => {
      o.onServerChanged();
      attachments.scheduleReconcile();
    },
  });
  const downloader = new EmbedDownloader({
    exists: (p) => cmd.binaryExists(p, epoch),
    download: (paths) => attachments.downloadMissing(paths),
    isWanted,
  });
  // a picture the editor misses is asked for at once
  const offWants = onAttachmentWanted((p) => void downloader.request([p]));
  const stop = downloader.stop.bind(downloader);
  downloader.stop = () => {
    offWants();
    stop();
  };
  return { attachments, binaryDeletes, embeds: downloader };
}
