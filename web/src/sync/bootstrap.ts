// Bulk download of a vault's documents: binary pages of (id, path, Yjs state),
// applied a page at a time while the next one downloads, resumable.
import * as Y from 'yjs';
import { BulkApiError, batchCode, retryAfterMs } from '../server';
import { noopProgress, type ProgressSink } from './progressReporter';
import { sleepMs, withRetry } from './retry';
import type { BootstrapEntry } from '../ipc';

export { BulkApiError };

export const MAX_DOC_BYTES = 10_485_760;
/** Asked of the server per page. */
export const PAGE_MAX_BYTES = 16 * 1_048_576;
/** Reading stops here, compressed or decompressed. */
export const PAGE_READ_CAP = 32 * 1_048_576;

const mb = (n: number) => (n / 1_048_576).toFixed(1);

export class BootstrapDecodeError extends Error {
  override name = 'BootstrapDecodeError';
}

export interface PageDoc {
  docId: string;
  relPath: string;
  update: Uint8Array;
}

const utf8 = new TextDecoder('utf-8');

export function decodeBootstrapPage(bytes: Uint8Array): PageDoc[] {
  if (bytes.length < 12) throw new BootstrapDecodeError(`page too short (${bytes.length} bytes, need 12)`);
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes[0] !== 0x51 || bytes[1] !== 0x57 || bytes[2] !== 0x56 || bytes[3] !== 0x54) throw new BootstrapDecodeError('not a bootstrap page (bad magic)');
  if (bytes[4] !== 1) throw new BootstrapDecodeError(`unsupported bootstrap page version ${bytes[4]}`);
  if (bytes[5] !== 0) throw new BootstrapDecodeError(`unsupported bootstrap page flags 0x${bytes[5].toString(16)}`);
  const count = v.getUint32(6, true);
  const out: PageDoc[] = [];
  let at = 12;
  for (let i = 0; i < count; i++) {
    if (at + 7 > bytes.length) throw new BootstrapDecodeError(`truncated page: doc ${i} header runs past the end`);
    const a = bytes[at];
    const b = v.getUint16(at + 1, true);
    const c = v.getUint32(at + 3, true);
    const start = at + 7;
    if (start + a + b + c > bytes.length) throw new BootstrapDecodeError(`truncated page: doc ${i} body runs past the end`);
    if (a === 0) throw new BootstrapDecodeError(`page doc ${i} has an empty docId`);
    if (b === 0) throw new BootstrapDecodeError(`page doc ${i} has an empty relPath`);
    out.push({
      docId: utf8.decode(bytes.subarray(start, start + a)),
      relPath: utf8.decode(bytes.subarray(start + a, start + a + b)),
      update: bytes.subarray(start + a + b, start + a + b + c),
    });
    at = start + a + b + c;
  }
  if (at !== bytes.length) throw new BootstrapDecodeError(`page has ${bytes.length - at} trailing bytes after ${count} docs`);
  return out;
}

/** Builds a page; the other side of the decoder, for tests and benchmarks. */
export function encodeBootstrapPage(docs: PageDoc[]): Uint8Array {
  const enc = new TextEncoder();
  const parts = docs.map((d) => ({ id: enc.encode(d.docId), path: enc.encode(d.relPath), u: d.update }));
  const size = 12 + parts.reduce((n, p) => n + 7 + p.id.length + p.path.length + p.u.length, 0);
  const out = new Uint8Array(size);
  const v = new DataView(out.buffer);
  out.set([0x51, 0x57, 0x56, 0x54, 1, 0]);
  v.setUint32(6, docs.length, true);
  let at = 12;
  for (const p of parts) {
    out[at] = p.id.length;
    v.setUint16(at + 1, p.path.length, true);
    v.setUint32(at + 3, p.u.length, true);
    out.set(p.id, at + 7);
    out.set(p.path, at + 7 + p.id.length);
    out.set(p.u, at + 7 + p.id.length + p.path.length);
    at += 7 + p.id.length + p.path.length + p.u.length;
  }
  return out;
}

/** What the page fetch needs of the REST client (`ApiClient` fits). */
export interface BulkHttp {
  getBaseUrl(): string;
  getClientId(): string;
  /** `Origin` and `Authorization`. */
  baseHeaders(): Record<string, string>;
}

/** The server's copy of one note, through a session that asks only for it. */
export async function serverCopyOf(
  api: BulkHttp & { createBootstrapSession(vaultId: string, have: string[], only: string[]): Promise<{ sessionId: string }> },
  vaultId: string,
  docId: string,
  fetchImpl?: typeof fetch,
): Promise<{ text: string; update: Uint8Array }> {
  const { sessionId } = await api.createBootstrapSession(vaultId, [], [docId]);
  let cursor = 0;
  for (let pages = 0; pages < 100; pages++) {
    const page = await fetchBootstrapPage(api, vaultId, sessionId, { cursor }, fetchImpl);
    const hit = decodeBootstrapPage(page.bytes).find((d) => d.docId === docId);
    if (hit) {
      const d = new Y.Doc();
      try {
        Y.applyUpdate(d, hit.update);
        return { text: d.getText('content').toString(), update: hit.update };
      } finally {
        d.destroy();
      }
    }
    if (page.nextCursor == null) break;
    cursor = page.nextCursor;
  }
  throw new Error(`the server sent no copy of ${docId}`);
}

async function readCapped(stream: ReadableStream<Uint8Array>, cap: number): Promise<Uint8Array> {
  const reader = stream.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > cap) throw new BootstrapDecodeError('bootstrap page too large');
      chunks.push(value);
    }
  } catch (e) {
    void reader.cancel().catch(() => {});
    throw e;
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

const streamOf = (b: Uint8Array) =>
  new ReadableStream<Uint8Array>({
    start(c) {
      c.enqueue(b);
      c.close();
    },
  });

/** Reads a page body, gunzipping it when it starts with the gzip magic; both sides stop at `cap`. */
export async function readPageBody(body: ReadableStream<Uint8Array> | null, cap = PAGE_READ_CAP): Promise<Uint8Array> {
  if (!body) return new Uint8Array();
  const raw = await readCapped(body, cap);
  if (raw.length < 2 || raw[0] !== 0x1f || raw[1] !== 0x8b) return raw;
  const gunzipped = streamOf(raw).pipeThrough(new DecompressionStream('gzip') as unknown as ReadableWritablePair<Uint8Array, Uint8Array>);
  try {
    return await readCapped(gunzipped, cap);
  } catch (e) {
    if (e instanceof BootstrapDecodeError) throw e;
    throw new BootstrapDecodeError(`could not decompress the page: ${e instanceof Error ? e.message : String(e)}`);
  }
}

export interface PageAnswer {
  bytes: Uint8Array;
  nextCursor: number | null;
  docs: number;
  uncompressedBytes: number;
}

const headerNum = (h: string | null) => {
  const n = h == null ? NaN : Number(h);
  return Number.isFinite(n) ? n : 0;
};

export async function fetchBootstrapPage(
  http: BulkHttp,
  vaultId: string,
  sessionId: string,
  opts: { cursor?: number; maxBytes?: number } = {},
  fetchImpl: typeof fetch = (i, init) => fetch(i, init),
): Promise<PageAnswer> {
  const q = new URLSearchParams();
  if (opts.cursor !== undefined) q.set('cursor', String(opts.cursor));
  q.set('maxBytes', String(opts.maxBytes ?? PAGE_MAX_BYTES));
  const url = `${http.getBaseUrl().replace(/\/+$/, '')}/api/vaults/${encodeURIComponent(vaultId)}/bootstrap/${encodeURIComponent(sessionId)}?${q}`;
  const res = await fetchImpl(url, { headers: { ...http.baseHeaders(), 'x-pelmar-origin': http.getClientId() } });
  if (!res.ok) {
    const text = res.body ? await readCapped(res.body, 1_048_576).then((b) => new TextDecoder().decode(b), () => '') : '';
    let body: unknown = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      /* not JSON */
    }
    throw new BulkApiError(res.status, text || `HTTP ${res.status}`, body, batchCode(res.status, body), retryAfterMs(res.headers.get('retry-after')));
  }
  const bytes = await readPageBody(res.body);
  const next = res.headers.get('x-pelmar-cursor');
  return {
    bytes,
    nextCursor: next == null || !Number.isFinite(Number(next)) ? null : Number(next),
    docs: headerNum(res.headers.get('x-pelmar-docs')),
    uncompressedBytes: headerNum(res.headers.get('x-pelmar-bytes')),
  };
}

// ---- runner

export interface BootstrapSession {
  sessionId: string;
  docs: number;
  bytes: number;
  emptyDocs: string[];
  emptyTruncated: boolean;
  expiresAt?: string;
}

export interface ResumeRecord {
  serverVaultId: string;
  sessionId: string;
  cursor: number;
  docsTotal: number;
  docsDone: number;
  bytesTotal: number;
  bytesDone: number;
}

export type { BootstrapEntry } from '../ipc';

export type ApplyStatus = 'written' | 'unchanged' | 'rejected' | 'conflict';

export interface BootstrapFailure {
  docId: string;
  relPath: string;
  reason: string;
  permanent?: true;
}

export interface BootstrapResult {
  applied: number;
  merged: number;
  conflicts: string[];
  emptyDocs: string[];
  emptyTruncated: boolean;
  failures: BootstrapFailure[];
  cancelled: boolean;
  docsTotal: number;
  bytesDone: number;
  pages: number;
}

export interface BootstrapDeps {
  createSession(have: string[]): Promise<BootstrapSession>;
  fetchPage(sessionId: string, cursor: number): Promise<PageAnswer>;
  applyBatch(entries: BootstrapEntry[]): Promise<{ docId: string; status: ApplyStatus; reason?: string }[]>;
  coldApply(docId: string, update: Uint8Array): Promise<void>;
  haveDocs(): Promise<string[]> | string[];
  markPushed(docId: string): void;
  markMaterialized(relPath: string): void;
  loadResume(): Promise<ResumeRecord | null> | ResumeRecord | null;
  saveResume(r: ResumeRecord | null): Promise<void> | void;
  flushCheckpoint(): Promise<void> | void;
  sleep?(ms: number): Promise<void>;
  random?(): number;
}

export interface BootstrapOptions {
  serverVaultId: string;
  progress?: ProgressSink;
  maxPages?: number;
  busyRetries?: number;
  shouldStop?: () => boolean;
  onFailure?: (f: BootstrapFailure) => void;
  deps: BootstrapDeps;
}

const codeOf = (e: unknown) => (e && typeof e === 'object' ? ((e as { code?: unknown }).code ?? null) : null);
const msg = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class BootstrapRunner {
  private stopped = false;
  private readonly progress: ProgressSink;
  private readonly sleep: (ms: number) => Promise<void>;

  constructor(private readonly o: BootstrapOptions) {
    this.progress = o.progress ?? noopProgress;
    this.sleep = o.deps.sleep ?? sleepMs;
  }

  stop() {
    this.stopped = true;
  }
  private isStopped() {
    return this.stopped || !!this.o.shouldStop?.();
  }

  private async fetchWithRetries(sessionId: string, cursor: number): Promise<PageAnswer> {
    const rounds = Math.max(1, this.o.busyRetries ?? 5) + 1;
    let busy: unknown = null;
    for (let round = 1; round <= rounds; round++) {
      const r = await withRetry(() => this.o.deps.fetchPage(sessionId, cursor), {
        isTerminal: (e) => e instanceof BootstrapDecodeError || ['session_expired', 'bootstrap_busy', 'server_too_old'].includes(codeOf(e) as string),
        sleep: this.sleep,
        random: this.o.deps.random,
      });
      if (r.ok) return r.value;
      if (codeOf(r.error) !== 'bootstrap_busy') throw r.error;
      busy = r.error;
      if (round === rounds) break;
      const after = (r.error as { retryAfterMs?: number | null }).retryAfterMs;
      await this.sleep(typeof after === 'number' ? after : 1000 * round);
      if (this.isStopped()) throw busy;
    }
    throw busy;
  }

  private makeEntry(d: PageDoc): BootstrapEntry | BootstrapFailure {
    const fail = (reason: string, permanent = true): BootstrapFailure => ({ docId: d.docId, relPath: d.relPath, reason, ...(permanent ? { permanent: true as const } : {}) });
    if (d.update.length > MAX_DOC_BYTES) return fail(`too large to sync (${mb(d.update.length)} MB of edit history; the limit is 10 MB)`);
    // a scratch document: a given guid spares the random one
    const doc = new Y.Doc({ guid: d.docId });
    try {
      Y.applyUpdate(doc, d.update);
      const content = doc.getText('content').toString();
      const bytes = new TextEncoder().encode(content).length;
      if (bytes > MAX_DOC_BYTES) return fail(`too large to sync (${mb(bytes)} MB; the limit is 10 MB)`);
      return { docId: d.docId, relPath: d.relPath, content, snapshot: d.update, stateVector: Y.encodeStateVector(doc) };
    } catch (e) {
      return fail(`could not read the server's copy: ${msg(e)}`, false);
    } finally {
      doc.destroy();
    }
  }

  async run(opts: { fresh?: boolean } = {}): Promise<BootstrapResult> {
    const d = this.o.deps;
    const res: BootstrapResult = {
      applied: 0,
      merged: 0,
      conflicts: [],
      emptyDocs: [],
      emptyTruncated: false,
      failures: [],
      cancelled: false,
      docsTotal: 0,
      bytesDone: 0,
      pages: 0,
    };
    const have = new Set(await d.haveDocs());
    let rec: ResumeRecord;
    const open = async (carry: { docsDone: number; bytesDone: number }) => {
      const s = await d.createSession([...have]);
      res.emptyDocs = s.emptyDocs ?? [];
      res.emptyTruncated = s.emptyTruncated === true;
      rec = {
        serverVaultId: this.o.serverVaultId,
        sessionId: s.sessionId,
        cursor: 0,
        docsTotal: s.docs + carry.docsDone,
        docsDone: carry.docsDone,
        bytesTotal: s.bytes + carry.bytesDone,
        bytesDone: carry.bytesDone,
      };
      await d.saveResume(rec);
    };
    const cancelled = () => ({ ...res, cancelled: true, docsTotal: rec?.docsTotal ?? 0, bytesDone: rec?.bytesDone ?? 0 });
    const fail = (f: BootstrapFailure) => {
      res.failures.push(f);
      try {
        this.o.onFailure?.(f);
      } catch (e) {
        console.warn('[bootstrap] failure listener threw', e);
      }
      this.progress.doc(f.docId, 'error');
      this.progress.item('failed');
    };
    const ok = (docId: string, state: 'synced' | 'queued') => {
      this.progress.doc(docId, state);
      this.progress.item('ok');
    };
    try {
      const saved = opts.fresh ? null : await d.loadResume();
      if (saved && saved.serverVaultId === this.o.serverVaultId) rec = { ...saved };
      else await open({ docsDone: 0, bytesDone: 0 });
      if (this.isStopped()) return cancelled();
      this.progress.addTotal(rec!.docsTotal - rec!.docsDone);
      this.progress.bytes(rec!.bytesDone, rec!.bytesTotal);
      const maxPages = this.o.maxPages ?? 10_000;
      let ahead: { sessionId: string; cursor: number; page: Promise<PageAnswer> } | null = null;
      while (res.pages < maxPages) {
        if (this.isStopped()) return cancelled();
        let page: PageAnswer;
        try {
          const a = ahead as { sessionId: string; cursor: number; page: Promise<PageAnswer> } | null;
          ahead = null;
          page = a && a.sessionId === rec!.sessionId && a.cursor === rec!.cursor ? await a.page : await this.fetchWithRetries(rec!.sessionId, rec!.cursor);
        } catch (e) {
          if (codeOf(e) === 'session_expired') {
            await open({ docsDone: rec!.docsDone, bytesDone: rec!.bytesDone });
            continue;
          }
          throw e;
        }
        res.pages++;
        if (this.isStopped()) return cancelled();
        if (page.nextCursor != null && res.pages < maxPages) {
          const p = this.fetchWithRetries(rec!.sessionId, page.nextCursor);
          p.catch(() => {});
          ahead = { sessionId: rec!.sessionId, cursor: page.nextCursor, page: p };
        }
        const docs = decodeBootstrapPage(page.bytes);
        const entries: BootstrapEntry[] = [];
        for (const doc of docs) {
          const e = this.makeEntry(doc);
          if ('reason' in e) {
            fail(e);
            rec!.docsDone++;
          } else entries.push(e);
        }
        if (entries.length && !this.isStopped()) {
          const results = await d.applyBatch(entries);
          const byId = new Map(results.map((r) => [r.docId, r]));
          for (const e of entries) {
            rec!.docsDone++;
            const r = byId.get(e.docId);
            if (!r) {
              fail({ docId: e.docId, relPath: e.relPath, reason: 'the local store did not answer for this note' });
            } else if (r.status === 'written' || r.status === 'unchanged') {
              d.markPushed(e.docId);
              d.markMaterialized(e.relPath);
              res.applied++;
              ok(e.docId, 'synced');
            } else if (r.status === 'rejected') {
              // Only a document with local state is merged; a refused path wrote nothing anywhere.
              if (!have.has(e.docId)) {
                fail({ docId: e.docId, relPath: e.relPath, reason: `the server's path can't be written on this device: ${r.reason ?? 'rejected'}`, permanent: true });
                continue;
              }
              try {
                await d.coldApply(e.docId, e.snapshot);
                res.merged++;
                ok(e.docId, 'synced');
              } catch (err) {
                fail({ docId: e.docId, relPath: e.relPath, reason: `merge failed: ${msg(err)}` });
              }
            } else {
              res.conflicts.push(e.docId);
              ok(e.docId, 'queued');
            }
          }
        }
        rec!.bytesDone += page.uncompressedBytes;
        this.progress.bytes(rec!.bytesDone, rec!.bytesTotal);
        if (page.nextCursor == null) {
          await d.saveResume(null);
          await d.flushCheckpoint();
          return { ...res, docsTotal: rec!.docsTotal, bytesDone: rec!.bytesDone };
        }
        rec!.cursor = page.nextCursor;
        await d.saveResume({ ...rec! });
      }
      return { ...res, docsTotal: rec!.docsTotal, bytesDone: rec!.bytesDone };
    } finally {
      this.progress.flush();
    }
  }
}
