// Every non-note file of a synced vault syncs as a blob. A pass compares the
// disk with the server's blob list, uploads what the server lacks, downloads
// what the disk lacks and settles edits on both sides with a per-file base.
import { isLockOrTempName, isUnderAttachments, isValidVaultPath, mimeOf } from './fileTypes';
import { pathKey } from './planner';
import { ByteBudget, realTimers, runFirstThenPool, type Timers } from './support';
import { notifyAttachmentArrived } from './arrivals';

export const TRANSFER_CONCURRENCY = 6;
export const PART_CONCURRENCY = 4;
export const PASS_BYTE_BUDGET = 32 * 1024 * 1024;
export const ATTACHMENT_403_WAIT_MS = 60_000;
export const REFUSAL_TTL_MS = 86_400_000;
export const REFUSAL_MAX = 2_000;
export const REFUSALS_KEY = 'context.blobRefusals.v1';

export const PERMISSION_NOTICE =
  "An image you added is only on this device: you don't have permission to add files to this vault. It will sync once an owner or admin gives you edit access.";
export const RESTORED_DETAIL = 'removed on this device without reaching the team; restored from the server';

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

// ---- refusal memory

export interface KeyValueStore {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
}

export class RefusalMemory {
  constructor(
    private readonly store: KeyValueStore,
    private readonly prefix: string,
    private readonly now: () => number = Date.now,
  ) {}
  private read(): Record<string, number> {
    try {
      const v = JSON.parse(this.store.getItem(REFUSALS_KEY) ?? '{}');
      return v && typeof v === 'object' ? v : {};
    } catch {
      return {};
    }
  }
  private write(m: Record<string, number>) {
    const entries = Object.entries(m);
    if (entries.length > REFUSAL_MAX) {
      const t = this.now();
      entries.sort((a, b) => (a[1] <= t ? 0 : 1) - (b[1] <= t ? 0 : 1) || a[1] - b[1]);
      m = Object.fromEntries(entries.slice(entries.length - REFUSAL_MAX));
    }
    try {
      this.store.setItem(REFUSALS_KEY, JSON.stringify(m));
    } catch {
      /* a full store only forgets refusals */
    }
  }
  has(key: string) {
    const m = this.read();
    const k = this.prefix + key;
    if (m[k] == null) return false;
    if (m[k] <= this.now()) {
      delete m[k];
      this.write(m);
      return false;
    }
    return true;
  }
  add(key: string) {
    const m = this.read();
    m[this.prefix + key] = this.now() + REFUSAL_TTL_MS;
    this.write(m);
  }
  delete(key: string) {
    const m = this.read();
    delete m[this.prefix + key];
    this.write(m);
  }
}

// ---- the pass

export class TransferError extends Error {
  constructor(public status: number, public code: string | null, message: string, public body?: unknown) {
    super(message);
  }
}
const statusOf = (e: unknown) => (e as { status?: number })?.status ?? 0;
const codeOf = (e: unknown): string | null => {
  const x = e as { code?: unknown; body?: Record<string, unknown> };
  if (typeof x?.code === 'string') return x.code;
  const b = x?.body;
  if (b && typeof b === 'object') for (const k of ['code', 'error', 'message']) if (typeof b[k] === 'string') return b[k] as string;
  return null;
};

/** The bridge's own refusal of a command it does not know. */
export const isUnknownCommand = (e: unknown, name: string) => e instanceof Error && e.message === `Command ${name} not found`;

export interface AttachmentDeps {
  isCurrent(): boolean;
  refusals: RefusalMemory;
  baseUrl(): string;
  authHeaders(): Record<string, string>;
  listLocal(): Promise<LocalFile[]>;
  readLocal(path: string): Promise<Uint8Array>;
  writeLocal(path: string, bytes: Uint8Array): Promise<unknown>;
  writeTreeLocal(path: string, bytes: Uint8Array): Promise<unknown>;
  listServer(): Promise<ServerBlob[]>;
  listFileTombstones?(): Promise<string[]>;
  uploadServer(a: { relPath: string; bytes: Uint8Array; mime: string; docId?: string; baseSha?: string }): Promise<Record<string, unknown>>;
  downloadServer(blobId: string): Promise<Uint8Array>;
  createIntent?(intent: Record<string, unknown>): Promise<Record<string, unknown>>;
  completeUpload(url: string, body: Record<string, unknown>): Promise<Record<string, unknown>>;
  requestParts(url: string, parts: number[]): Promise<{ parts: unknown[] }>;
  downloadUrl?(blobId: string): Promise<{ url: string; direct?: boolean }>;
  fetchBytes(url: string, headers: Record<string, string>): Promise<Uint8Array>;
  putBytes(a: { url: string; method?: string; headers?: Record<string, string>; bytes: Uint8Array }): Promise<{ status: number; etag: string | null }>;
  putFile?(path: string, url: string, o: { method?: string; headers?: Record<string, string>; range?: { start: number; end: number } }): Promise<{ status: number; etag?: string | null }>;
  fetchToFile?(url: string, path: string, o: { headers: Record<string, string>; expectedSha256: string; tree: boolean }): Promise<unknown>;
  knownFileId(path: string): string | null;
  rememberFileId(path: string, id: string): void;
  confirmFileBytes(path: string): void;
  fileBase(id: string): string | null;
  setFileBase(id: string, sha: string): void;
  markMaterialized(path: string): void;
  keepLocalCopy?(path: string): Promise<string>;
  removeLocal?(path: string): Promise<unknown>;
  isDeletePending(path: string): boolean;
  notify(text: string, tone: 'error' | 'info'): void;
  recordReview?(docId: string, path: string, detail: string): void;
}

const originOf = (u: string) => {
  try {
    return new URL(u).origin;
  } catch {
    return null;
  }
};

export class AttachmentSync {
  private running = false;
  private rerun = false;
  private nativeOk = true;
  private intentsOk = true;
  private urlsOk = true;
  private wait403 = new Map<string, number>();
  private noticed403 = false;
  private refusedThisRun = new Set<string>();
  private inFlight = new Map<string, Promise<boolean>>();
  private timer: unknown = null;
  private readonly t: Timers;
  constructor(
    private readonly d: AttachmentDeps,
    o: { debounceMs?: number; timers?: Timers } = {},
  ) {
    this.t = o.timers ?? realTimers;
    this.debounceMs = o.debounceMs ?? 400;
  }
  private readonly debounceMs: number;

  scheduleReconcile() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = this.t.setTimeout(() => {
      this.timer = null;
      if (this.d.isCurrent()) this.reconcile().catch((e) => console.warn('[attachments] debounced reconcile failed', e));
    }, this.debounceMs);
  }
  hasPendingReconcile = () => this.timer != null;

  async reconcile(): Promise<{ uploaded: number; downloaded: number }> {
    const total = { uploaded: 0, downloaded: 0 };
    if (!this.d.isCurrent()) return total;
    if (this.running) {
      this.rerun = true;
      return total;
    }
    this.running = true;
    try {
      do {
        this.rerun = false;
        const r = await this.pass();
        total.uploaded += r.uploaded;
        total.downloaded += r.downloaded;
      } while (this.rerun && this.d.isCurrent());
    } finally {
      this.running = false;
    }
    return total;
  }

  private async pass() {
    const out = { uploaded: 0, downloaded: 0 };
    let local: LocalFile[];
    let server: ServerBlob[];
    try {
      [local, server] = await Promise.all([this.d.listLocal(), this.d.listServer()]);
    } catch {
      console.warn('[attachments] listing failed — skipping this pass');
      return out;
    }
    if (!this.d.isCurrent()) return out;
    let tomb = new Set<string>();
    try {
      tomb = new Set((await this.d.listFileTombstones?.()) ?? []);
    } catch {
      console.warn('[attachments] file tombstones unavailable — no suppression this pass');
    }
    const plan = planAttachments(local, server, {
      docIdFor: (p) => this.d.knownFileId(p),
      baseFor: (id) => this.d.fileBase(id),
      isTombstoned: (id) => tomb.has(id),
    });
    for (const a of plan.agreed) if (a.docId) this.d.setFileBase(a.docId, a.sha256);
    for (const t of plan.toTrash) await this.setAside(t.local.relPath, t.docId);

    const budget = new ByteBudget(PASS_BYTE_BUDGET);
    const uploads = plan.toUpload.filter((u) => u.local.size > 0 && !isLockOrTempName(u.local.relPath.slice(u.local.relPath.lastIndexOf('/') + 1)));
    let aborted = false;
    await runFirstThenPool(
      uploads,
      async (u) => {
        if (aborted || !this.d.isCurrent()) return;
        const r = await budget.run(u.local.size, () => this.uploadOne(u.local, u.baseSha));
        if (r === 'ok') out.uploaded++;
        else if (r === 'abort') aborted = true;
        else if (r === 'stale') {
          const blob = (await this.d.listServer().catch(() => [])).find((b) => pathKey(b.relPath) === pathKey(u.local.relPath));
          if (blob) plan.toReplace.push({ local: u.local, blob, keepCopy: true, reason: 'stale-base' });
        }
      },
      { concurrency: TRANSFER_CONCURRENCY, shouldStop: () => aborted || !this.d.isCurrent() },
    );
    if (aborted || !this.d.isCurrent()) return out;

    const downloads = plan.toDownload.filter((b) => {
      if (!this.d.isDeletePending(b.relPath)) return true;
      console.info(`[attachments] ${b.relPath} has a delete pending — not downloading it back`);
      return false;
    });
    await runFirstThenPool(
      downloads,
      async (b) => {
        if (await budget.run(b.size ?? 0, () => this.downloadOne(b, false).then(() => true).catch((e) => (console.warn('[attachments] download failed', e), false)))) {
          out.downloaded++;
          if (b.docId) {
            if (this.d.fileBase(b.docId)) this.d.recordReview?.(b.docId, b.relPath, RESTORED_DETAIL);
            this.d.rememberFileId(b.relPath, b.docId);
            this.d.confirmFileBytes(b.relPath);
            this.d.setFileBase(b.docId, b.sha256);
          }
        }
      },
      { concurrency: TRANSFER_CONCURRENCY, shouldStop: () => !this.d.isCurrent() },
    );

    const copies: string[] = [];
    for (const r of plan.toReplace) {
      if (!this.d.isCurrent()) break;
      if (this.d.isDeletePending(r.local.relPath)) continue;
      if (r.keepCopy && !this.d.keepLocalCopy) {
        console.warn(`[attachments] ${r.local.relPath} differs from the server's version and no recovery copy can be kept — leaving it alone`);
        continue;
      }
      try {
        if (r.keepCopy) {
          await this.d.keepLocalCopy!(r.local.relPath);
          copies.push(r.local.relPath);
        }
        await this.downloadOne(r.blob, true);
        const id = r.blob.docId ?? this.d.knownFileId(r.local.relPath);
        if (id) {
          this.d.rememberFileId(r.local.relPath, id);
          this.d.confirmFileBytes(r.local.relPath);
          this.d.setFileBase(id, r.blob.sha256);
        }
        out.downloaded++;
      } catch (e) {
        console.warn('[attachments] download failed', e);
      }
    }
    if (copies.length === 1)
      this.d.notify(`A newer version of ${copies[0].slice(copies[0].lastIndexOf('/') + 1)} was synced from your team. Your local copy is saved in the vault's recovery folder.`, 'info');
    else if (copies.length > 1)
      this.d.notify(`Newer versions of ${copies.length} files were synced from your team. Your local copies are saved in the vault's recovery folder.`, 'info');
    return out;
  }

  private async setAside(path: string, id: string) {
    if (!this.d.keepLocalCopy || !this.d.removeLocal) return console.info(`[attachments] ${path} was deleted on the server — not uploading it back`);
    try {
      const copy = await this.d.keepLocalCopy(path);
      await this.d.removeLocal(path);
      console.info(`[attachments] ${path} (file ${id}) was deleted by a teammate — local copy moved to ${copy}`);
    } catch {
      console.warn(`[attachments] couldn't set aside deleted file ${path}; leaving it`);
    }
  }

  // ---- uploads

  private async uploadOne(l: LocalFile, baseSha?: string): Promise<'ok' | 'refused' | 'stale' | 'abort' | 'skipped'> {
    const bytesKey = `bytes:${l.sha256.toLowerCase()}`;
    if (this.d.refusals.has(bytesKey) || this.refusedThisRun.has(bytesKey)) return 'skipped';
    const waitUntil = this.wait403.get(pathKey(l.relPath));
    if (waitUntil != null && this.t.now() < waitUntil) return 'skipped';
    const same = this.inFlight.get(l.sha256);
    if (same) {
      await same;
      return 'skipped';
    }
    let done!: (v: boolean) => void;
    this.inFlight.set(l.sha256, new Promise<boolean>((r) => (done = r)));
    try {
      const r = await this.uploadBody(l, baseSha);
      done(r === 'ok');
      return r;
    } catch (e) {
      done(false);
      return this.uploadFailure(l, e);
    } finally {
      this.inFlight.delete(l.sha256);
    }
  }

  private uploadFailure(l: LocalFile, e: unknown): 'refused' | 'stale' | 'abort' {
    const status = statusOf(e);
    const code = codeOf(e);
    if (status === 409 && code === 'stale_base') return 'stale';
    if (status === 402) {
      if (code !== 'account_read_only') console.warn('[attachments] pass aborted:', code);
      return 'abort';
    }
    const bytesKey = `bytes:${l.sha256.toLowerCase()}`;
    if (status === 403 && isUnderAttachments(l.relPath)) {
      this.wait403.set(pathKey(l.relPath), this.t.now() + ATTACHMENT_403_WAIT_MS);
      console.warn(`[attachments] ${l.relPath} refused (403) — no write access here; asking again in 60s`);
      if (!this.noticed403) {
        this.noticed403 = true;
        this.d.notify(PERMISSION_NOTICE, 'error');
      }
      this.t.setTimeout(() => this.scheduleReconcile(), ATTACHMENT_403_WAIT_MS);
      return 'refused';
    }
    if ([413, 415, 400, 403].includes(status)) {
      console.warn(`[attachments] ${l.relPath} refused permanently (${status} ${code}) — skipping`);
      if (status === 403) this.refusedThisRun.add(bytesKey);
      else this.d.refusals.add(bytesKey);
      return 'refused';
    }
    console.warn('[attachments] upload failed', e);
    return 'refused';
  }

  private async uploadBody(l: LocalFile, baseSha?: string): Promise<'ok'> {
    let mime = mimeOf(l.relPath);
    const id = this.d.knownFileId(l.relPath);
    const base = id ? (baseSha ?? this.d.fileBase(id) ?? undefined) : undefined;
    const legacy = async () => {
      const bytes = await this.d.readLocal(l.relPath);
      for (;;) {
        try {
          await this.d.uploadServer({ relPath: l.relPath, bytes, mime, docId: id ?? undefined, baseSha: base });
          break;
        } catch (e) {
          if (statusOf(e) === 400 && codeOf(e) === 'content_type_mismatch' && mime !== 'application/octet-stream') mime = 'application/octet-stream';
          else throw e;
        }
      }
      if (id) this.d.setFileBase(id, l.sha256);
      return 'ok' as const;
    };
    if (!this.d.createIntent || !this.intentsOk) return legacy();
    let answer: Record<string, unknown>;
    for (;;) {
      try {
        answer = await this.d.createIntent({
          relPath: l.relPath,
          sha256: l.sha256,
          size: l.size,
          mime,
          filename: l.relPath.slice(l.relPath.lastIndexOf('/') + 1),
          docId: id,
          baseSha: base,
        });
        break;
      } catch (e) {
        if (codeOf(e) === 'content_type_mismatch' && mime !== 'application/octet-stream') mime = 'application/octet-stream';
        else if (statusOf(e) === 404) {
          this.intentsOk = false;
          return legacy();
        } else throw e;
      }
    }
    if (answer.deduped) {
      if (id) this.d.setFileBase(id, l.sha256);
      return 'ok';
    }
    const up = answer.upload as Record<string, unknown> | undefined;
    if (!up) throw new Error('intent answered with no upload target');
    if (up.kind === 'single' || !up.partBytes) {
      const put = () => this.sendBytes(l.relPath, String(up.url), { method: (up.method as string) ?? 'PUT', headers: (up.headers as Record<string, string>) ?? {} });
      await put();
      await this.complete(String(up.completeUrl), {}, put);
    } else {
      await this.multipart(l, up);
    }
    if (id) this.d.setFileBase(id, l.sha256);
    return 'ok';
  }

  private async complete(url: string, body: Record<string, unknown>, again: () => Promise<unknown>) {
    try {
      return await this.d.completeUpload(url, body);
    } catch (e) {
      if (codeOf(e) !== 'upload_incomplete') throw e;
      await again();
      return this.d.completeUpload(url, body);
    }
  }

  private async multipart(l: LocalFile, up: Record<string, unknown>) {
    const partBytes = Number(up.partBytes);
    const n = Math.max(1, Math.ceil(l.size / partBytes));
    const given = new Map<number, string>();
    for (const p of (up.parts as Record<string, unknown>[] | undefined) ?? []) given.set(Number(p.partNumber), String(p.url));
    const etags = new Map<number, string>();
    let failure: unknown = null;
    const urlFor = async (i: number, fresh: boolean) => {
      if (!fresh && given.has(i)) return given.get(i)!;
      const r = await this.d.requestParts(String(up.partsUrl), [i]);
      const p = (r.parts as Record<string, unknown>[]).find((x) => Number(x.partNumber) === i);
      if (!p?.url) throw new Error(`server returned no URL for part ${i}`);
      return String(p.url);
    };
    const sendPart = async (i: number) => {
      const range = { start: (i - 1) * partBytes, end: Math.min(i * partBytes, l.size) };
      let res: { status: number; etag?: string | null };
      try {
        res = await this.sendBytes(l.relPath, await urlFor(i, false), { range });
      } catch (e) {
        if (![401, 403].includes(statusOf(e))) throw e;
        res = await this.sendBytes(l.relPath, await urlFor(i, true), { range });
      }
      if (!res.etag) throw new Error(`part ${i} of ${l.relPath} came back without an ETag`);
      etags.set(i, res.etag);
    };
    const all = Array.from({ length: n }, (_, k) => k + 1);
    let next = 0;
    await Promise.all(
      Array.from({ length: Math.min(PART_CONCURRENCY, n) }, async () => {
        while (next < all.length && failure == null) {
          const i = all[next++];
          try {
            await sendPart(i);
          } catch (e) {
            failure ??= e;
          }
        }
      }),
    );
    if (failure != null) throw failure;
    if (!this.d.isCurrent()) throw new Error('vault changed mid-upload');
    if (etags.size !== n) throw new Error(`${l.relPath}: only ${etags.size}/${n} parts`);
    const parts = all.map((partNumber) => ({ partNumber, etag: etags.get(partNumber)! }));
    await this.complete(String(up.completeUrl), { uploadId: up.uploadId, parts }, async () => {
      for (const i of all) await sendPart(i);
    });
  }

  private async sendBytes(path: string, url: string, o: { method?: string; headers?: Record<string, string>; range?: { start: number; end: number } }) {
    if (this.nativeOk && this.d.putFile) {
      try {
        return this.checkStatus(await this.d.putFile(path, url, o));
      } catch (e) {
        if (!isUnknownCommand(e, 'upload_attachment')) throw e;
        this.nativeOk = false;
        console.warn('[attachments] native transfers are unavailable here — sending through the page');
      }
    }
    let bytes = await this.d.readLocal(path);
    if (o.range) bytes = bytes.subarray(o.range.start, o.range.end);
    return this.checkStatus(await this.d.putBytes({ url, method: o.method, headers: o.headers, bytes }));
  }
  private checkStatus<T extends { status: number }>(r: T): T {
    if (r.status < 200 || r.status > 299) throw new TransferError(r.status, null, `upload PUT failed: HTTP ${r.status}`);
    return r;
  }

  // ---- downloads

  /** Headers for a download URL: none when direct; the bearer only on our own server's origin. */
  headersFor(url: string, direct: boolean): Record<string, string> {
    if (direct) return {};
    const own = originOf(this.d.baseUrl());
    return own && originOf(url) === own ? this.d.authHeaders() : {};
  }

  private async downloadOne(b: ServerBlob, _overwrite: boolean) {
    const tree = !isUnderAttachments(b.relPath);
    this.d.markMaterialized(b.relPath);
    if (this.urlsOk && this.d.downloadUrl) {
      let target: { url: string; direct?: boolean } | null = null;
      try {
        target = await this.d.downloadUrl(b.id);
      } catch (e) {
        if (statusOf(e) !== 404) throw e;
        this.urlsOk = false;
      }
      if (target) {
        const headers = this.headersFor(target.url, !!target.direct);
        if (this.nativeOk && this.d.fetchToFile) {
          try {
            await this.d.fetchToFile(target.url, b.relPath, { headers, expectedSha256: b.sha256, tree });
            return notifyAttachmentArrived(b.relPath);
          } catch (e) {
            if (!isUnknownCommand(e, 'download_attachment')) throw e;
            this.nativeOk = false;
            console.warn('[attachments] native transfers are unavailable here — fetching through the page');
          }
        }
        const bytes = await this.d.fetchBytes(target.url, headers);
        await (tree ? this.d.writeTreeLocal : this.d.writeLocal)(b.relPath, bytes);
        return notifyAttachmentArrived(b.relPath);
      }
    }
    const bytes = await this.d.downloadServer(b.id);
    await (tree ? this.d.writeTreeLocal : this.d.writeLocal)(b.relPath, bytes);
    notifyAttachmentArrived(b.relPath);
  }

  async retryFiles(paths: string[]) {
    const keys = new Set(paths.map(pathKey));
    for (const l of await this.d.listLocal().catch(() => [])) {
      if (!keys.has(pathKey(l.relPath))) continue;
      this.d.refusals.delete(`bytes:${l.sha256.toLowerCase()}`);
      this.refusedThisRun.delete(`bytes:${l.sha256.toLowerCase()}`);
      this.wait403.delete(pathKey(l.relPath));
    }
    return this.reconcile();
  }

  stop() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
  }
}
