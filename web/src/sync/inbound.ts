// Applies a reconcile plan to the disk. Revocations are confirmed with the
// server first and anything the server never saw is copied to the vault's
// trash before a file goes; when that cannot be proven or done the file stays
// with a failure record.
import type { ReconcilePlan, PlanTrash, StateVector } from './planner';
import { covers, errorText, isEmptyStateVector } from './planner';
import type { FailureRecord } from './registry/failures';
import type { ProgressSink } from './progressReporter';

export type UnseenVerdict = 'unseen' | 'none' | 'unknown';
export type ReviewKind = 'deletedByTeammate' | 'selfRevoked' | 'keptLocally' | 'folderKept';

export const ACCESS_CHECK_CHUNK = 2_000;
export const REMOVAL_CONCURRENCY = 8;
export const FOLDER_CONCURRENCY = 6;
export const OWN_DELETE_MS = 60_000;

export const ORPHAN = {
  binaryUnconfirmed: 'access was removed, but this device never confirmed its bytes upstream — left on disk',
  binaryChanged: 'access was removed, but this file changed on this device and could not be preserved — left on disk',
  revokedUnknown: 'access was removed, but this device never confirmed its content upstream — left on disk',
  deletedUnknown: 'deleted on the server, but this device never confirmed its content — left on disk',
  revokedNoCopy: 'access was removed while this device held unsent edits, and they could not be preserved — left on disk',
  deletedNoCopy: 'deleted on the server while this device held unsent edits, and they could not be preserved — left on disk',
} as const;
export const NO_RESULT = 'local cleanup did not return a result';
export const RESURRECTED = 'deleted on the server but still on disk with content — re-registering it as a new local note';
export const GRANTED_STILL = 'refused: the server listing omitted it but the resolver still grants access — left on disk';
export const accessCheckFailed = (e: unknown) => `refused: could not confirm the access change with the server (${errorText(e)}) — left on disk`;

/** What moving, trashing and deleting files needs of the disk; the registry's disk has the same. */
export interface RemovalDisk {
  ensureFolder(path: string): Promise<unknown>;
  renamePath(from: string, to: string): Promise<unknown>;
  copyToTrash(path: string, stamp: string): Promise<string>;
  writeTrashCopy(path: string, stamp: string, content: string): Promise<string>;
  deleteFile(path: string): Promise<unknown>;
  deleteFilesBatch(items: { path: string; docId: string | null }[]): Promise<{ path: string; ok: boolean; error?: string | null }[]>;
  deleteFolderIfEmpty(path: string): Promise<boolean>;
  deletePath(path: string): Promise<unknown>;
  getDiskBase(docId: string): Promise<string | null>;
}

export interface InboundDeps extends RemovalDisk {
  /** Told the removals as they go. */
  progress?: Pick<ProgressSink, 'phase' | 'item'>;
  // server
  accessCheck(ids: string[]): Promise<string[]>;
  // disk
  readText(path: string): Promise<string | null>;
  sha256OfFile(path: string): Promise<string | null>;
  indexIdAt(path: string): string | null;
  // document state
  localStateVector(docId: string): StateVector | null;
  localText(docId: string): string | Promise<string>;
  ackedSv(docId: string): StateVector | null;
  // registry
  isOwnDelete(path: string): boolean;
  fileConfirmed(fileId: string): boolean;
  fileBase(fileId: string): string | null;
  forgetFile(path: string): void;
  baseline: Map<string, string>;
  dropAuthored(id: string): void;
  markMaterialized(path: string): void;
  recordFailure(f: FailureRecord): void;
  recordReview(kind: ReviewKind, docId: string | null, path: string, detail: string): void;
  selfRevoked(docId: string): boolean;
  rememberRevokedFolder(path: string): void;
  unmapFolder(path: string): void;
  reRegister(path: string): void;
  // host
  releaseDoc(docId: string): void | Promise<void>;
  notePathChanged(docId: string, from: string, to: string): void;
  noteRemoved(docId: string, path: string, copyPath: string | null, reason: 'deleted' | 'revoked', bulk: boolean): void;
  recoverDeletedDoc(docId: string, path: string): void;
  revocationRefused(ids: string[]): void;
  suppressBinaryDelete(path: string): void;
  fileRemoved(docId: string, path: string, copy: string | null): void;
  stale(): boolean;
  now?(): Date;
}

export const trashStampOf = (d: Date) => d.toISOString().replace(/[:.]/g, '-');
const isEpochError = (e: unknown) => errorText(e).startsWith('vault-mismatch');

async function editedSinceWritten(d: InboundDeps, docId: string, path: string): Promise<boolean> {
  const base = await d.getDiskBase(docId);
  if (!base) return false;
  const sha = await d.sha256OfFile(path);
  return !!sha && sha !== base;
}

export async function unseenWork(d: InboundDeps, docId: string, path: string | null): Promise<UnseenVerdict> {
  try {
    const sv = d.localStateVector(docId);
    if (sv && !isEmptyStateVector(sv)) {
      const acked = d.ackedSv(docId);
      if (!acked || !covers(acked, sv)) return 'unseen';
      // The server has all of the document, but the file may hold an edit made
      // beside the app that was not taken in yet: losing it would lose work.
      return path && (await editedSinceWritten(d, docId, path)) ? 'unseen' : 'none';
    }
    if (!path) return 'none';
    const text = await d.readText(path);
    if (d.stale()) return 'unknown';
    if (text === '') return 'none';
    if (text == null) return 'unknown';
    const base = await d.getDiskBase(docId);
    if (!base) return 'unknown';
    const sha = await d.sha256OfFile(path);
    if (!sha) return 'unknown';
    return sha === base ? 'none' : 'unseen';
  } catch {
    return 'unknown';
  }
}

export interface InboundResult {
  changed: boolean;
  removed: string[];
  kept: string[];
}

async function pool<T>(items: T[], n: number, fn: (x: T) => Promise<void>) {
  let next = 0;
  await Promise.all(
    Array.from({ length: Math.min(n, items.length) }, async () => {
      while (next < items.length) await fn(items[next++]);
    }),
  );
}

export async function applyInboundPlan(d: InboundDeps, plan: ReconcilePlan): Promise<InboundResult> {
  const res: InboundResult = { changed: false, removed: [], kept: [] };
  const now = () => d.now?.() ?? new Date();
  const fail = (kind: FailureRecord['kind'], path: string, docId: string | null, reason: string, code: string | null = null) =>
    d.recordFailure({ kind, path, docId, reason, code });

  const total = plan.trash.length + plan.removeFolders.length;
  if (total) d.progress?.phase('removing', total);
  const item = (ok: boolean) => total && d.progress?.item(ok ? 'ok' : 'failed');

  // access check
  let trash = [...plan.trash];
  if (plan.needsAccessCheck.length) {
    const need = new Set(plan.needsAccessCheck);
    const without = new Set<string>();
    try {
      for (let k = 0; k < plan.needsAccessCheck.length; k += ACCESS_CHECK_CHUNK)
        for (const id of await d.accessCheck(plan.needsAccessCheck.slice(k, k + ACCESS_CHECK_CHUNK))) without.add(id);
      const still = trash.filter((t) => t.reason === 'revoked' && need.has(t.docId) && !without.has(t.docId));
      for (const t of still) fail('inbound-blocked', t.path, t.docId, GRANTED_STILL);
      if (still.length) d.revocationRefused(still.map((t) => t.docId));
      trash = trash.filter((t) => !still.includes(t));
    } catch (e) {
      const reason = accessCheckFailed(e);
      for (const t of trash) if (t.reason === 'revoked' && need.has(t.docId)) fail('inbound-blocked', t.path, t.docId, reason);
      trash = trash.filter((t) => !(t.reason === 'revoked' && need.has(t.docId)));
    }
    if (d.stale()) return res;
  }
  for (const r of plan.rejected) fail('inbound-blocked', r.path, r.docId, r.reason);

  try {
    // level by level, parents first; the folders of one level at once
    const levels = new Map<number, string[]>();
    for (const f of plan.createFolders) {
      if (d.isOwnDelete(f)) continue;
      const depth = f.split('/').length;
      const level = levels.get(depth);
      if (level) level.push(f);
      else levels.set(depth, [f]);
    }
    for (const depth of [...levels.keys()].sort((a, b) => a - b)) {
      await pool(levels.get(depth)!, FOLDER_CONCURRENCY, async (f) => {
        if (d.stale()) return;
        await d.ensureFolder(f);
        d.markMaterialized(f);
        res.changed = true;
      });
      if (d.stale()) return res;
    }
    for (const r of plan.renames) {
      try {
        await d.releaseDoc(r.docId);
        await d.renamePath(r.from, r.to);
        d.notePathChanged(r.docId, r.from, r.to);
        res.changed = true;
      } catch (e) {
        if (isEpochError(e)) return res;
        fail('inbound', r.from, r.docId, errorText(e));
      }
      if (d.stale()) return res;
    }

    const bulk = trash.filter((t) => !t.binary).length >= 25;
    const chunk = bulk ? 64 : 8;
    for (let k = 0; k < trash.length; k += chunk) {
      const part = trash.slice(k, k + chunk);
      const toRemove: { t: PlanTrash; copy: string | null }[] = [];
      await pool(part, REMOVAL_CONCURRENCY, async (t) => {
        const ready = await prepareRemoval(d, t, now);
        if (ready === false) (res.kept.push(t.path), item(false));
        else toRemove.push({ t, copy: ready.copy });
      });
      if (d.stale()) return res;
      const results = new Map<string, string | null>();
      if (toRemove.length >= 25) {
        const out = await d.deleteFilesBatch(toRemove.map(({ t }) => ({ path: t.path, docId: t.reason === 'revoked' && !t.binary ? t.docId : null })));
        for (const o of out) results.set(o.path, o.ok ? null : (o.error ?? 'delete failed'));
      } else
        for (const { t } of toRemove) {
          try {
            await d.deleteFile(t.path);
            results.set(t.path, null);
          } catch (e) {
            if (isEpochError(e)) return res;
            results.set(t.path, errorText(e));
          }
        }
      for (const { t, copy } of toRemove) {
        const err = results.has(t.path) ? results.get(t.path) : NO_RESULT;
        item(err == null);
        if (err != null) {
          fail('inbound', t.path, t.docId, err);
          continue;
        }
        res.changed = true;
        res.removed.push(t.path);
        if (t.binary) {
          d.forgetFile(t.path);
          d.fileRemoved(t.docId, t.path, copy);
          continue;
        }
        d.baseline.delete(t.docId);
        d.dropAuthored(t.docId);
        d.noteRemoved(t.docId, t.path, copy, t.reason, bulk);
        if (copy) d.recordReview(t.reason === 'deleted' ? 'deletedByTeammate' : d.selfRevoked(t.docId) ? 'selfRevoked' : 'keptLocally', t.docId, t.path, copy);
      }
      await Promise.resolve();
      if (d.stale()) return res;
    }

    for (const id of plan.releaseClaims) d.baseline.delete(id);
    for (const s of plan.stubs) {
      const text = await d.readText(s);
      if (text == null) continue;
      if (text.trim() === '') {
        await d.deleteFile(s);
        res.changed = true;
      } else {
        fail('inbound', s, null, RESURRECTED, 'resurrected_local_note');
        d.reRegister(s);
      }
    }
    for (const f of plan.removeFolders) {
      const removed = d.isOwnDelete(f) ? (await d.deletePath(f), true) : await d.deleteFolderIfEmpty(f);
      item(true);
      if (removed) res.changed = true;
      else d.rememberRevokedFolder(f);
      d.unmapFolder(f);
      if (d.stale()) return res;
    }
  } catch (e) {
    if (!isEpochError(e)) throw e;
  }
  return res;
}

// Decides whether a trash item may go and keeps a copy first when needed.
async function prepareRemoval(d: InboundDeps, t: PlanTrash, now: () => Date): Promise<false | { copy: string | null }> {
  const fail = (reason: string) => d.recordFailure({ kind: 'orphan', path: t.path, docId: t.docId, reason, code: null });
  if (t.binary) {
    if (!d.fileConfirmed(t.docId)) return fail(ORPHAN.binaryUnconfirmed), false;
    d.suppressBinaryDelete(t.path);
    const base = d.fileBase(t.docId);
    const sha = await d.sha256OfFile(t.path).catch(() => null);
    if (base && sha === base) return { copy: null };
    try {
      return { copy: await d.copyToTrash(t.path, trashStampOf(now())) };
    } catch {
      return fail(ORPHAN.binaryChanged), false;
    }
  }
  const deleted = t.reason === 'deleted';
  if (deleted && d.isOwnDelete(t.path)) {
    await d.releaseDoc(t.docId);
    return { copy: null };
  }
  let verdict = await unseenWork(d, t.docId, t.path);
  if (verdict === 'unknown' && deleted && d.indexIdAt(t.path) === t.docId) verdict = 'unseen';
  if (verdict === 'unknown') {
    fail(deleted ? ORPHAN.deletedUnknown : ORPHAN.revokedUnknown);
    if (deleted) d.baseline.delete(t.docId);
    return false;
  }
  await d.releaseDoc(t.docId);
  if (verdict === 'none') return { copy: null };
  const stamp = trashStampOf(now());
  let copy: string | null = null;
  try {
    const text = await d.readText(t.path);
    if (text === '') {
      const doc = await d.localText(t.docId);
      if (doc !== '') copy = await d.writeTrashCopy(t.path, stamp, doc);
    } else copy = await d.copyToTrash(t.path, stamp);
  } catch {
    copy = null;
  }
  if (!copy) {
    fail(deleted ? ORPHAN.deletedNoCopy : ORPHAN.revokedNoCopy);
    return false;
  }
  if (deleted) d.recoverDeletedDoc(t.docId, t.path);
  return { copy };
}
