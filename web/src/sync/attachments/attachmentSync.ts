// Every non-note file of a synced vault syncs as a blob. A pass compares the
// disk with the server's blob list, uploads what the server lacks, downloads
// what the disk lacks and settles edits on both sides with a per-file base.
import { isLockOrTempName, isUnderAttachments, isValidVaultPath, mimeOf } from '../fileTypes';
import { pathKey } from '../planner';
import { ByteBudget } from '../byteBudget';
import { realTimers, type Timers } from '../timers';
import { runFirstThenPool } from '../workPool';
import { notifyAttachmentArrived } from '../arrivals';

export const TRANSFER_CONCURRENCY = 6;
export const PART_CONCURRENCY = 4;
export const PASS_BYTE_BUDGET = 32 * 1024 * 1024;
export const ATTACHMENT_403_WAIT_MS = 60_000;
export const REFUSAL_TTL_MS = 86_400_000;
export const REFUSAL_MAX = 2_000;
export const REFUSALS_KEY = 'context.blobRefusals.v1';
export const PREREGISTER_MIN = 25;
export const PREREGISTER_BULK = 200;
export const TEXT_DEBOUNCE_MS = 800;
export const TEXT_MAX_UNITS = 1_000_000;
/** Intent refusals after which a path registers its row first instead of in one step. */
const ONE_STEP_DECLINES = new Set(['invalid_register', 'path_folder_mismatch', 'transient_file', 'no_write_access', 'root_frozen', 'not_readable']);

export type FileState = 'queued' | 'syncing' | 'synced' | 'error';
export interface FileTextAnswer {
  sha256: string;
  status: string;
  chars: number;
  text: string;
}

/** At most `max` UTF-16 code units of `text`, never ending inside a surrogate pair. */
export function cutText(text: string, max = TEXT_MAX_UNITS) {
  if (text.length <= max) return text;
  const c = text.charCodeAt(max - 1);
  return text.slice(0, c >= 0xd800 && c <= 0xdbff ? max - 1 : max);
}
const str = (v: unknown) => (typeof v === 'string' && v ? v : null);
const folderOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');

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
  deletePrefix(key: string) {
    const m = this.read();
    const p = this.prefix + key;
    for (const k of Object.keys(m)) if (k.startsWith(p)) delete m[k];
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
  rememberFileId(path: string, id: string, o?: { authored?: boolean }): void;
  forgetFileId?(path: string): void;
  moveFileId?(from: string, to: string): void;
  /** The server registers a tree file's row with its bytes. */
  filesWithBytes?(): boolean;
  /** The index's file ids by path. */
  localFileIds?(): Promise<Map<string, string>>;
  registerFile?(a: { relPath: string; id?: string }): Promise<Record<string, unknown>>;
  registerFiles?(items: Record<string, unknown>[]): Promise<Record<string, unknown>[]>;
  fileText?(path: string): Promise<FileTextAnswer | null>;
  uploadText?(blobId: string, body: Record<string, unknown>): Promise<unknown>;
  onFileStates?(patch: Record<string, FileState | null>): void;
  confirmFileBytes(path: string): void;
  fileBase(id: string): string | null;
  setFileBase(id: string, sha: string): void;
  markMaterialized(path: string): void;
  keepLocalCopy?(path: string): Promise<string>;
  removeLocal?(path: string): Promise<unknown>;
  isDeletePending(path: string): boolean;
  /** A delete window or a folder move has not settled: a file without a row may be one half of a rename. */
  isRenamePending?(path: string): boolean;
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
  // registration memory, by path key
  private regRefused = new Set<string>();
  private unreadable = new Set<string>();
  private oneStepDeclined = new Set<string>();
  private indexIds: Map<string, string> | null = null;
  // extracted text
  private blobBySha = new Map<string, string>();
  private textOk = true;
  private textDone = new Set<string>();
  private textQueue = new Set<string>();
  private textTimer: unknown = null;
  private textRefused = new Map<string, string>();
  private states = new Map<string, FileState>();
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
    this.indexIds = null;
    for (const b of server) this.blobBySha.set(b.sha256, b.id);
    const onDisk = new Set(local.map((l) => pathKey(l.relPath)));
    const onServer = new Set(server.map((b) => pathKey(b.relPath)));
    for (const k of [...this.unreadable]) if (!onDisk.has(k) || onServer.has(k)) this.unreadable.delete(k);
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
    for (const m of plan.toMove) if (this.d.isCurrent()) await this.moveRow(m);

    const budget = new ByteBudget(PASS_BYTE_BUDGET);
    const uploads = plan.toUpload.filter((u) => u.local.size > 0 && !isLockOrTempName(u.local.relPath.slice(u.local.relPath.lastIndexOf('/') + 1)));
    const downloads = plan.toDownload.filter((b) => {
      if (!this.d.isDeletePending(b.relPath)) return true;
      console.info(`[attachments] ${b.relPath} has a delete pending — not downloading it back`);
      return false;
    });
    const busy = new Set([...uploads.map((u) => u.local), ...plan.toReplace.map((r) => r.local)].map((l) => pathKey(l.relPath)));
    const next = new Map<string, FileState>();
    for (const l of local) if (!isUnderAttachments(l.relPath)) next.set(l.relPath, this.refusedForGood(l) ? 'error' : busy.has(pathKey(l.relPath)) ? 'queued' : 'synced');
    for (const b of downloads) next.set(b.relPath, 'queued');
    this.publishAll(next);
    if (!this.d.filesWithBytes?.()) await this.preRegister(uploads.map((u) => u.local));
    let aborted = false;
    await runFirstThenPool(
      uploads,
      async (u) => {
        if (aborted || !this.d.isCurrent()) return;
        const r = await budget.run(u.local.size, () => this.uploadOne(u.local, u.baseSha));
        if (r === 'ok' || r === 'refused') this.setState(u.local.relPath, r === 'ok' ? 'synced' : 'error');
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

    await runFirstThenPool(
      downloads,
      async (b) => {
        if (await budget.run(b.size ?? 0, () => this.fetchOne(b).catch(() => false))) out.downloaded++;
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

  /** One missing server file onto the disk, its row and base remembered; false when it failed. */
  private async fetchOne(b: ServerBlob) {
    this.setState(b.relPath, 'syncing');
    try {
      await this.downloadOne(b, false);
    } catch (e) {
      console.warn('[attachments] download failed', e);
      this.setState(b.relPath, 'error');
      throw e;
    }
    if (b.docId) {
      if (this.d.fileBase(b.docId)) this.d.recordReview?.(b.docId, b.relPath, RESTORED_DETAIL);
      this.d.rememberFileId(b.relPath, b.docId);
      this.d.confirmFileBytes(b.relPath);
      this.d.setFileBase(b.docId, b.sha256);
    }
    this.setState(b.relPath, 'synced');
    return true;
  }

  private refusedForGood = (l: LocalFile) => this.d.refusals.has(`bytes:${l.sha256.toLowerCase()}`);

  // ---- file states

  private setState(path: string, st: FileState | null) {
    if ((this.states.get(path) ?? null) === st) return;
    if (st) this.states.set(path, st);
    else this.states.delete(path);
    this.d.onFileStates?.({ [path]: st });
  }
  private publishAll(next: Map<string, FileState>) {
    const patch: Record<string, FileState | null> = {};
    for (const p of this.states.keys()) if (!next.has(p)) patch[p] = null;
    for (const [p, st] of next) if (this.states.get(p) !== st) patch[p] = st;
    this.states = next;
    if (Object.keys(patch).length) this.d.onFileStates?.(patch);
  }

  // ---- file rows

  private async indexId(path: string) {
    this.indexIds ??= (await this.d.localFileIds?.().catch(() => null)) ?? new Map();
    return this.indexIds.get(path) ?? undefined;
  }
  private mayRegister(path: string) {
    const k = pathKey(path);
    return !isUnderAttachments(path) && !this.regRefused.has(k) && !this.unreadable.has(k);
  }

  /** The row of a tree file, registered now when it has none; null uploads without one. */
  private async ensureRow(l: LocalFile): Promise<string | null> {
    const known = this.d.knownFileId(l.relPath);
    if (known || !this.d.registerFile || !this.mayRegister(l.relPath)) return known;
    try {
      const r = await this.d.registerFile({ relPath: l.relPath, id: await this.indexId(l.relPath) });
      const id = str(r.docId) ?? str(r.id);
      if (id) this.d.rememberFileId(l.relPath, id, { authored: r.status !== 'adopted' });
      return id;
    } catch (e) {
      const status = statusOf(e);
      const code = codeOf(e);
      if (code === 'not_readable') {
        this.unreadable.add(pathKey(l.relPath));
        return null;
      }
      const refuse = status >= 400 && status < 500 && status !== 400;
      if (refuse) this.regRefused.add(pathKey(l.relPath));
      console.warn(`[attachments] ${l.relPath} — no files row (${status} ${code})${refuse ? '; uploading without a doc_id' : '; retrying next pass'}`);
      return null;
    }
  }

  /** Many tree files without a row get theirs in bulk before their bytes go. */
  private async preRegister(files: LocalFile[]) {
    if (!this.d.registerFiles) return;
    const need = files.filter((l) => this.mayRegister(l.relPath) && !this.d.knownFileId(l.relPath));
    if (need.length < PREREGISTER_MIN) return;
    for (let i = 0; i < need.length && this.d.isCurrent(); i += PREREGISTER_BULK) {
      const bulk = need.slice(i, i + PREREGISTER_BULK);
      const rows = [];
      for (const l of bulk)
        rows.push({ fileId: await this.indexId(l.relPath), relPath: l.relPath, folderPath: folderOf(l.relPath), sha256: l.sha256, size: l.size, mime: mimeOf(l.relPath) });
      let results: Record<string, unknown>[];
      try {
        results = await this.d.registerFiles(rows);
      } catch (e) {
        const status = statusOf(e);
        const code = codeOf(e);
        if (status === 402) return console.warn(`[attachments] files/batch stopped — ${code}`);
        const refuse = status >= 400 && status < 500 && status !== 400;
        if (refuse) for (const l of bulk) this.regRefused.add(pathKey(l.relPath));
        console.warn(`[attachments] files/batch failed (${status} ${code}); ${refuse ? 'uploading without doc_ids' : 'retrying next pass'}`);
        continue;
      }
      if (!this.d.isCurrent()) return;
      for (const r of results) {
        const relPath = str(r.relPath);
        if (!relPath) continue;
        const id = str(r.id);
        const code = str(r.code) ?? str(r.status);
        if ((r.status === 'created' || r.status === 'adopted') && id) this.d.rememberFileId(relPath, id, { authored: true });
        else if (code === 'path_folder_mismatch') continue;
        else if (code === 'not_readable') this.unreadable.add(pathKey(relPath));
        else {
          this.regRefused.add(pathKey(relPath));
          console.warn(`[attachments] ${relPath} — no files row (${code}); uploading without a doc_id`);
        }
      }
    }
  }

  // ---- extracted text

  /** A blob id became known for `sha`; its file's text goes to the server soon. */
  noteBlob(sha: string, blobId: string, path?: string) {
    this.blobBySha.set(sha, blobId);
    if (path) this.queueText([path]);
  }
  /** The index stored the extracted text of these paths. */
  handleFilesIndexed(paths: string[]) {
    this.queueText(paths);
  }
  private queueText(paths: string[]) {
    if (!this.textOk || !this.d.fileText || !this.d.uploadText || !paths.length) return;
    for (const p of paths) this.textQueue.add(p);
    if (this.textTimer != null) this.t.clearTimeout(this.textTimer);
    this.textTimer = this.t.setTimeout(() => {
      this.textTimer = null;
      void this.flushText();
    }, TEXT_DEBOUNCE_MS);
  }
  private async flushText() {
    const paths = [...this.textQueue];
    this.textQueue.clear();
    await runFirstThenPool(paths, (p) => this.sendText(p), { concurrency: TRANSFER_CONCURRENCY, shouldStop: () => !this.textOk || !this.d.isCurrent() });
  }
  private async sendText(path: string) {
    if (!this.d.isCurrent()) return;
    const ft = await this.d.fileText!(path).catch(() => null);
    if (!ft || ft.status !== 'ok' || !(ft.chars > 0) || !ft.sha256 || !this.d.isCurrent()) return;
    const blobId = this.blobBySha.get(ft.sha256);
    if (!blobId || this.textDone.has(blobId) || this.d.refusals.has(`text:${blobId}`)) return;
    const content = cutText(ft.text);
    try {
      await this.d.uploadText!(blobId, { chars: content === ft.text ? ft.chars : [...content].length, content, source: 'client', docId: this.d.knownFileId(path), sha256: ft.sha256 });
      this.textDone.add(blobId);
    } catch (e) {
      const status = statusOf(e);
      if (status === 404) {
        this.textOk = false;
        this.textQueue.clear();
        console.info('[attachments] server takes no extracted text — stopping for this session');
      } else if (status === 403) {
        this.d.refusals.add(`text:${blobId}`);
        this.textRefused.set(blobId, path);
        console.warn(`[attachments] ${path} text refused (403) — not retrying until access changes`);
      } else if (status === 413 || status === 409) {
        this.textDone.add(blobId);
        console.warn(`[attachments] ${path} text not taken (${status} ${codeOf(e)})`);
      } else console.warn(`[attachments] ${path} text upload failed`, e);
    }
  }

  /** A file renamed while the app was closed keeps its row: the row moves to the new path. */
  private async moveRow(m: AttachmentPlan['toMove'][number]) {
    if (!this.d.registerFile || this.d.isDeletePending(m.from) || this.d.isDeletePending(m.to)) return;
    if (this.d.isRenamePending?.(m.from) || this.d.isRenamePending?.(m.to)) return;
    try {
      const r = await this.d.registerFile({ relPath: m.to, id: m.docId });
      if ((str(r.docId) ?? str(r.id)) !== m.docId) return console.warn(`[attachments] ${m.from} → ${m.to}: server answered another row — left as it was`);
      if (this.d.knownFileId(m.from) === m.docId && this.d.moveFileId) this.d.moveFileId(m.from, m.to);
      else this.d.rememberFileId(m.to, m.docId);
      console.info(`[attachments] ${m.from} → ${m.to} (renamed while closed; keeping file ${m.docId})`);
    } catch {
      console.warn(`[attachments] couldn't move the files row ${m.from} → ${m.to}; leaving it`);
    }
  }

  private async setAside(path: string, id: string) {
    if (!this.d.keepLocalCopy || !this.d.removeLocal) return console.info(`[attachments] ${path} was deleted on the server — not uploading it back`);
    try {
      const copy = await this.d.keepLocalCopy(path);
      await this.d.removeLocal(path);
      this.forgetFile(path);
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
    if (this.unreadable.has(pathKey(l.relPath))) return 'skipped';
    if (!isUnderAttachments(l.relPath) && !this.d.knownFileId(l.relPath) && this.d.isRenamePending?.(l.relPath)) {
      console.info(`[attachments] ${l.relPath} — a delete window is unsettled; leaving it queued`);
      return 'skipped';
    }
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
    const key = pathKey(l.relPath);
    let id = this.d.knownFileId(l.relPath);
    let register: { docId?: string; relPath: string } | undefined;
    if (!id && this.mayRegister(l.relPath)) {
      if (this.d.filesWithBytes?.() && this.d.createIntent && this.intentsOk && !this.oneStepDeclined.has(key)) register = { docId: await this.indexId(l.relPath), relPath: l.relPath };
      else id = await this.ensureRow(l);
    }
    const baseOf = () => (id ? (baseSha ?? this.d.fileBase(id) ?? undefined) : undefined);
    const adopt = (file: unknown) => {
      const f = file as Record<string, unknown> | undefined;
      const fid = str(f?.id);
      if (!register || !fid || f?.status === 'pending') return;
      id = fid;
      this.d.rememberFileId(l.relPath, fid, { authored: true });
    };
    const blobOf = (a: Record<string, unknown>) => str(a.blobId) ?? str((a.blob as Record<string, unknown> | undefined)?.id);
    const legacy = async () => {
      if (register) {
        register = undefined;
        id = await this.ensureRow(l);
      }
      const bytes = await this.d.readLocal(l.relPath);
      let answer: Record<string, unknown>;
      for (;;) {
        try {
          answer = await this.d.uploadServer({ relPath: l.relPath, bytes, mime, docId: id ?? undefined, baseSha: baseOf() });
          break;
        } catch (e) {
          if (statusOf(e) === 400 && codeOf(e) === 'content_type_mismatch' && mime !== 'application/octet-stream') mime = 'application/octet-stream';
          else throw e;
        }
      }
      const blobId = blobOf(answer ?? {}) ?? str(answer?.id);
      if (blobId) this.noteBlob(l.sha256, blobId, l.relPath);
      if (id) this.d.setFileBase(id, l.sha256);
      return 'ok' as const;
    };
    if (!this.d.createIntent || !this.intentsOk) return legacy();
    let answer: Record<string, unknown>;
    let deadRowTried = false;
    for (;;) {
      try {
        answer = await this.d.createIntent({
          relPath: l.relPath,
          sha256: l.sha256,
          size: l.size,
          mime,
          filename: l.relPath.slice(l.relPath.lastIndexOf('/') + 1),
          docId: id,
          baseSha: baseOf(),
          ...(register ? { register } : {}),
        });
        break;
      } catch (e) {
        const status = statusOf(e);
        const code = codeOf(e);
        if (code === 'content_type_mismatch' && mime !== 'application/octet-stream') mime = 'application/octet-stream';
        else if (status === 404) {
          this.intentsOk = false;
          return legacy();
        } else if (register && code && ONE_STEP_DECLINES.has(code)) {
          this.oneStepDeclined.add(key);
          if (code === 'not_readable') this.unreadable.add(key);
          register = undefined;
          if (code !== 'not_readable') id = await this.ensureRow(l);
        } else if (status === 400 && code === 'invalid_rel_path' && id && !deadRowTried) {
          deadRowTried = true;
          console.warn(`[attachments] ${l.relPath} — files row ${id} no longer exists on the server; registering it again`);
          this.d.forgetFileId?.(l.relPath);
          id = await this.ensureRow(l);
        } else throw e;
      }
    }
    adopt(answer.file);
    const blobId = blobOf(answer);
    if (answer.deduped) {
      if (blobId) this.noteBlob(l.sha256, blobId, l.relPath);
      if (id) this.d.setFileBase(id, l.sha256);
      return 'ok';
    }
    const up = answer.upload as Record<string, unknown> | undefined;
    if (!up) throw new Error('intent answered with no upload target');
    let done: Record<string, unknown> | undefined;
    if (up.kind === 'single' || !up.partBytes) {
      const put = () => this.sendBytes(l.relPath, String(up.url), { method: (up.method as string) ?? 'PUT', headers: (up.headers as Record<string, string>) ?? {} });
      await put();
      done = await this.complete(String(up.completeUrl), {}, put);
    } else {
      done = await this.multipart(l, up);
    }
    adopt(done?.file);
    const finalBlob = (done && blobOf(done)) ?? blobId;
    if (finalBlob) this.noteBlob(l.sha256, finalBlob, l.relPath);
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
    return this.complete(String(up.completeUrl), { uploadId: up.uploadId, parts }, async () => {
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

  /** Fetches the named server files now; every path that could not be fetched is one line of the error. */
  async downloadMissing(paths: string[]) {
    if (!this.d.isCurrent()) throw new Error('The open vault changed. Reopen Health and try again.');
    if (this.running) throw new Error('Files are syncing. Wait for this pass to finish, then try again.');
    this.running = true;
    const lines: string[] = [];
    try {
      const [local, server] = await Promise.all([this.d.listLocal(), this.d.listServer()]);
      if (!this.d.isCurrent()) throw new Error('The open vault changed.');
      const onDisk = new Set(local.map((l) => pathKey(l.relPath)));
      const wanted = [...new Set(paths)].filter((p) => !onDisk.has(pathKey(p)));
      const budget = new ByteBudget(PASS_BYTE_BUDGET);
      await runFirstThenPool(
        wanted,
        async (p) => {
          const b = server.find((x) => pathKey(x.relPath) === pathKey(p) && !!x.sha256 && isValidVaultPath(x.relPath));
          if (!b || this.d.isDeletePending(p)) return void lines.push(`${p}: no downloadable copy is available. Check access or ask the owner to upload it again.`);
          try {
            await budget.run(b.size ?? 0, () => this.fetchOne(b));
          } catch (e) {
            lines.push(`${p}: ${e instanceof Error ? e.message : String(e)}`);
          }
        },
        { concurrency: TRANSFER_CONCURRENCY, shouldStop: () => !this.d.isCurrent() },
      );
      if (!this.d.isCurrent()) throw new Error('The open vault changed.');
    } finally {
      this.running = false;
      // a pass asked for meanwhile runs now
      if (this.rerun) {
        this.rerun = false;
        this.scheduleReconcile();
      }
    }
    if (lines.length) throw new Error(lines.join('\n'));
  }

  /** Drops what this object remembers of a path. */
  forgetFile(path: string) {
    const k = pathKey(path);
    this.regRefused.delete(k);
    this.unreadable.delete(k);
    this.oneStepDeclined.delete(k);
    this.wait403.delete(k);
    this.d.forgetFileId?.(path);
    this.setState(path, null);
  }

  async retryFiles(paths: string[]) {
    const keys = new Set(paths.map(pathKey));
    for (const k of keys) {
      this.regRefused.delete(k);
      this.unreadable.delete(k);
      this.wait403.delete(k);
    }
    for (const l of await this.d.listLocal().catch(() => [])) {
      if (!keys.has(pathKey(l.relPath))) continue;
      this.d.refusals.delete(`bytes:${l.sha256.toLowerCase()}`);
      this.refusedThisRun.delete(`bytes:${l.sha256.toLowerCase()}`);
    }
    return this.reconcile();
  }
  /** Access may have changed: attachments refused for 60 seconds are offered again soon. */
  recheckEmbedUploads() {
    if (!this.wait403.size) return;
    this.wait403.clear();
    this.scheduleReconcile();
  }
  /** Access may have changed: refused extracted text is sent again. */
  forgetTextRefusals() {
    this.d.refusals.deletePrefix('text:');
    const paths = [...this.textRefused.values()];
    this.textRefused.clear();
    this.queueText(paths);
  }
  /** Paths whose last upload or download failed. */
  failedPaths = () => [...this.states].filter(([, st]) => st === 'error').map(([p]) => p);

  stop() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    if (this.textTimer != null) this.t.clearTimeout(this.textTimer);
    this.timer = this.textTimer = null;
    this.textQueue.clear();
    this.publishAll(new Map());
  }
}
