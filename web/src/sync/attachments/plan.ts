// The diff of a pass: the disk's files against the server's blob list, each
// tree file matched to its row and settled by its per-file base.
import { isLockOrTempName, isUnderAttachments, isValidVaultPath } from '../fileTypes';
import { pathKey } from '../planner';

export interface LocalFile {
  relPath: string;
  sha256: string;
  size: number;
}
export interface ServerBlob {
  id: string;
  sha256: string;
  relPath: string;
  docId?: string | null;
  size?: number;
  mime?: string;
  createdBy?: string;
}

export interface AttachmentPlan {
  toUpload: { local: LocalFile; baseSha?: string }[];
  toDownload: ServerBlob[];
  toReplace: { local: LocalFile; blob: ServerBlob; keepCopy: boolean; reason: 'teammate-edit' | 'conflict' | 'no-base' | 'stale-base' }[];
  agreed: { relPath: string; docId: string; sha256: string }[];
  toTrash: { local: LocalFile; docId: string }[];
  toMove: { docId: string; from: string; to: string; sha256: string }[];
}

export function planAttachments(
  local: readonly LocalFile[],
  server: readonly ServerBlob[],
  o: { docIdFor: (path: string) => string | null; baseFor: (fileId: string) => string | null; isTombstoned: (fileId: string) => boolean },
): AttachmentPlan {
  const plan: AttachmentPlan = { toUpload: [], toDownload: [], toReplace: [], agreed: [], toTrash: [], toMove: [] };
  const claimed = new Set<ServerBlob>();
  const handled = new Set<LocalFile>();
  const unmatched: LocalFile[] = [];
  const tree = server.filter((b) => !isUnderAttachments(b.relPath));
  const byRow = new Map<string, ServerBlob[]>();
  for (const b of tree) if (b.docId) byRow.set(b.docId, [...(byRow.get(b.docId) ?? []), b]);
  const serverPaths = new Set(server.map((b) => pathKey(b.relPath)));
  const localPaths = new Set(local.map((l) => pathKey(l.relPath)));

  for (const l of local) {
    if (isUnderAttachments(l.relPath)) continue;
    const id = o.docIdFor(l.relPath);
    const cands = id ? (byRow.get(id) ?? []) : tree.filter((b) => pathKey(b.relPath) === pathKey(l.relPath));
    if (!cands.length) {
      if (id && o.isTombstoned(id)) {
        plan.toTrash.push({ local: l, docId: id });
        handled.add(l);
      } else if (!serverPaths.has(pathKey(l.relPath))) unmatched.push(l);
      continue;
    }
    handled.add(l);
    for (const c of cands) claimed.add(c);
    const same = cands.find((c) => c.sha256 === l.sha256);
    if (same) {
      plan.agreed.push({ relPath: l.relPath, docId: id ?? same.docId ?? '', sha256: l.sha256 });
      continue;
    }
    const base = id ? o.baseFor(id) : null;
    if (base && cands.some((c) => c.sha256 === base)) {
      plan.toUpload.push({ local: l, baseSha: base });
      continue;
    }
    if (base && l.sha256 === base) plan.toReplace.push({ local: l, blob: cands[0], keepCopy: false, reason: 'teammate-edit' });
    else plan.toReplace.push({ local: l, blob: cands[0], keepCopy: true, reason: base ? 'conflict' : 'no-base' });
  }

  // renames while closed: a row nobody names, whose base bytes sit at exactly one new path
  const localIds = new Set(local.map((l) => o.docIdFor(l.relPath)).filter(Boolean));
  const bySha = new Map<string, LocalFile[]>();
  for (const l of unmatched) if (!isLockOrTempName(l.relPath.slice(l.relPath.lastIndexOf('/') + 1))) bySha.set(l.sha256, [...(bySha.get(l.sha256) ?? []), l]);
  const sources = new Map<string, { id: string; blob: ServerBlob }[]>();
  for (const [id, blobs] of byRow) {
    if (localIds.has(id) || o.isTombstoned(id) || blobs.some((b) => claimed.has(b) || localPaths.has(pathKey(b.relPath)))) continue;
    const base = o.baseFor(id);
    const b = base ? blobs.find((x) => x.sha256 === base) : undefined;
    if (b) sources.set(b.sha256, [...(sources.get(b.sha256) ?? []), { id, blob: b }]);
  }
  for (const [sha, srcs] of sources) {
    const to = bySha.get(sha);
    if (srcs.length !== 1 || !to || to.length !== 1) continue;
    plan.toMove.push({ docId: srcs[0].id, from: srcs[0].blob.relPath, to: to[0].relPath, sha256: sha });
    for (const b of byRow.get(srcs[0].id) ?? []) claimed.add(b);
    handled.add(to[0]);
  }

  const serverShas = new Set(server.map((b) => b.sha256));
  for (const l of local) if (!handled.has(l) && !serverShas.has(l.sha256)) plan.toUpload.push({ local: l });
  const localShas = new Set(local.map((l) => l.sha256));
  for (const b of server) {
    if (claimed.has(b) || !b.sha256 || !isValidVaultPath(b.relPath) || localPaths.has(pathKey(b.relPath))) continue;
    if (!isUnderAttachments(b.relPath) && localShas.has(b.sha256)) continue;
    if (plan.toDownload.some((x) => pathKey(x.relPath) === pathKey(b.relPath))) continue;
    plan.toDownload.push(b);
  }
  return plan;
}
