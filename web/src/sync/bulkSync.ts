// The coordinator's bulk paths: a vault's notes downloaded in pages, many
// notes pushed in few requests, the notes the server holds empty probed on
// disk, and notes both sides hold merged over HTTP. Per-note live sessions
// are left for what these routes cannot carry.
import * as Y from 'yjs';
import { isServerTooOld } from '../server';
import {
  BootstrapRunner,
  decodeBootstrapPage,
  MAX_DOC_BYTES,
  type ApplyStatus,
  type BootstrapEntry,
  type BootstrapFailure,
  type BootstrapResult,
  type BootstrapSession,
  type PageAnswer,
  type ResumeRecord,
} from './bootstrap';
import { DocsBatchPusher, type PushAnswer, type PushBridge, type PushFailure, type PushItem, type PushResult, type PushWork } from './docsBatch';
import { decodeStateVector } from './planner';
import type { VaultRegistry } from './registry';
import { BULK_THRESHOLD } from './bulkThreshold';
import { noopProgress, type ProgressSink } from './progressReporter';
import { realTimers, type Timers } from './timers';
import { runPool } from './workPool';

export { BULK_THRESHOLD };
export const MERGE_BATCH = 100;
export const CONFIRM_EMPTY_BATCH = 2_000;
export const EMPTY_PROBE_BYTES = 1_024;
export const PROBE_CONCURRENCY = 8;
export const DEFERRED_ARRIVAL_MS = 2_000;
/** How many more waits of that length a channel catching up may take before the notes are written empty. */
export const ARRIVAL_CATCH_UP_WAITS = 5;
const CREATE_BATCH = 200;
const CREATE_BATCH_BYTES = 8 * 1_048_576;

type ApplyAnswer = { docId: string; status: ApplyStatus; reason?: string };

export interface NoteRef {
  docId: string;
  relPath: string;
}

/** What the bulk paths keep in the vault registry. */
export interface BulkBook {
  mappedNotes(): NoteRef[];
  pathForDocId(docId: string): string | null;
  isPushed(docId: string): boolean;
  markPushed(docId: string): void;
  recordAck(docId: string, sv: Uint8Array): void;
  markMaterialized(path: string): void;
  bootstrapResume(): unknown;
  setBootstrapResume(r: ResumeRecord | null): void;
  flushCheckpoint(): Promise<void>;
  /** Writes mapped notes that have no file yet, empty, as placeholders. */
  materializeMissing(docIds: string[]): Promise<void>;
  bulkPass?(on: boolean): void;
}

/** The bulk engine's view of the vault registry. */
export const registryBook = (reg: VaultRegistry): BulkBook => ({
  mappedNotes: () => reg.mappedNotes(),
  pathForDocId: (id) => reg.pathForDocId(id),
  isPushed: (id) => reg.isPushed(id),
  markPushed: (id) => reg.markPushed(id),
  recordAck: (id, sv) => reg.recordAck(id, decodeStateVector(sv)),
  markMaterialized: (p) => reg.markMaterialized(p),
  bootstrapResume: () => reg.bootstrapResume(),
  setBootstrapResume: (r) => reg.setBootstrapResume(r),
  flushCheckpoint: () => reg.flushCheckpoint(),
  materializeMissing: (ids) => reg.materializeMissing(ids),
  bulkPass: (on) => reg.bulkPass(on),
});

export interface BulkFailure {
  docId: string;
  relPath: string;
  reason: string;
  permanent: boolean;
}

export interface BulkDeps {
  /** The server vault; known once the registry reconciled. */
  vaultId(): string;
  book: BulkBook;
  createSession(have: string[], only?: string[]): Promise<BootstrapSession>;
  fetchPage(sessionId: string, cursor: number): Promise<PageAnswer>;
  applyBatch(entries: BootstrapEntry[]): Promise<{ docId: string; status: ApplyStatus; reason?: string }[]>;
  /** Merges a server update into a document that has local state. */
  coldApply(docId: string, update: Uint8Array): Promise<void>;
  /** Ids of the documents with local state. */
  haveDocs(): Promise<string[]>;
  push(items: PushItem[]): Promise<PushAnswer[]>;
  confirmEmpty(docIds: string[]): Promise<string[]>;
  acquire(docId: string, relPath: string): Promise<PushBridge>;
  release(docId: string): Promise<void> | void;
  readFile(relPath: string): Promise<string>;
  /** Bytes of the note file; null when there is none. */
  fileSize(relPath: string): Promise<number | null>;
  storedStateEmpty(docId: string): Promise<boolean>;
  discardLocalCrdt(docId: string): Promise<void>;
  /** The local state is replaced by the server's update, the file merged in and written. */
  mergeFresh(docId: string, relPath: string, update: Uint8Array): Promise<void>;
  /** Pushes each note through its own live session; answers the notes that failed. */
  uploadEach(notes: NoteRef[]): Promise<BulkFailure[]>;
  openDocId?(): string | null;
  /** A note waiting out its retry backoff is left alone until then; a failed push starts its wait. */
  backoff?: { waiting(docId: string): boolean; failed(f: { docId: string; reason: string; kind?: string; permanent?: boolean }): unknown };
  /** Notes left to the channel arrived with their content since the last flush. */
  arrivalsCreated?(): void;
  /** The channel is reconnecting or still taking its backfill: what was left to it may still come. */
  channelCatchingUp?(): boolean;
  timers?: Timers;
  /** Reopens the vault channel, which then names the next part of a truncated empty list. */
  refreshChannel?(): void;
  log(level: 'info' | 'warn' | 'error', event: string, message: string): void;
  progress?: ProgressSink;
  shouldStop(): boolean;
  sleep?(ms: number): Promise<void>;
  random?(): number;
}

export interface BulkOutcome {
  applied: number;
  merged: number;
  pushed: number;
  pushRequests: number;
  uploaded: number;
  failures: BulkFailure[];
  tooOld: boolean;
  cancelled: boolean;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const chunks = <T>(xs: T[], n: number) => Array.from({ length: Math.ceil(xs.length / n) }, (_, i) => xs.slice(i * n, i * n + n));

export class BulkSync {
  readonly serverEmpty = new Set<string>();
  readonly serverBehind = new Set<string>();
  readonly emptyEverywhere = new Set<string>();
  /** Notes the registry left for a download to write with their content. */
  readonly deferred = new Set<string>();
  /** Of those, the ones left to the live channel's updates. */
  private readonly toChannel = new Map<string, number>();
  private arrivalTimer: unknown = null;
  private arrived = false;
  private catchUpWaits = 0;
  readonly failures = new Map<string, BulkFailure>();
  serverTooOld = false;
  /** The server asked for a bulk download; it runs when nothing else does. */
  downloadPending = false;
  private busy = false;
  /** The bulk engine itself, not a content run through the batched push. */
  private engine = false;
  private runner: BootstrapRunner | null = null;
  private pusher: DocsBatchPusher | null = null;
  private readonly progress: ProgressSink;

  constructor(private readonly d: BulkDeps) {
    this.progress = d.progress ?? noopProgress;
  }

  isBusy = () => this.busy;

  stop() {
    this.runner?.stop();
    this.pusher?.stop();
    if (this.arrivalTimer != null) this.t.clearTimeout(this.arrivalTimer);
    this.arrivalTimer = null;
  }
  private get t() {
    return this.d.timers ?? realTimers;
  }

  /**
   * Whether a missing note is left for the download (or, with `channelLive`, for the
   * channel's update) instead of being written empty now.
   */
  willDeliver(docId: string, missing: number, o: { reconciling: boolean; contentRunning: boolean; hasLocalState: boolean; channelLive?: boolean }): boolean {
    if (this.serverTooOld || o.hasLocalState) return false;
    const bulkComing = (missing >= BULK_THRESHOLD && (this.engine || o.reconciling)) || (this.downloadPending && !o.contentRunning);
    if (!bulkComing) {
      // only a note the server holds content for has an update coming
      if (!o.channelLive || this.serverEmpty.has(docId) || this.emptyEverywhere.has(docId)) return false;
      // each note waits its own 2,000 ms, from when it was first left to the channel
      if (!this.toChannel.has(docId)) this.toChannel.set(docId, this.t.now());
      this.armArrivals();
    }
    this.deferred.add(docId);
    return true;
  }

  private armArrivals(ms = DEFERRED_ARRIVAL_MS) {
    if (this.arrivalTimer != null) return;
    this.arrivalTimer = this.t.setTimeout(() => {
      this.arrivalTimer = null;
      this.flushArrivals({ due: true }).catch((e) => console.warn('[sync] writing notes the channel did not deliver failed', e));
    }, ms);
  }
  /**
   * Notes left to the channel whose update has not come are written empty, in one go; never beside bulk work.
   * With `due`, only those that waited their 2,000 ms (longer while the channel catches up).
   */
  async flushArrivals(o: { due?: boolean } = {}) {
    if (this.arrivalTimer != null) this.t.clearTimeout(this.arrivalTimer);
    this.arrivalTimer = null;
    if (this.d.shouldStop() || (!this.toChannel.size && !this.arrived)) return;
    if (this.busy) return this.armArrivals();
    if (o.due && this.toChannel.size && this.catchUpWaits < ARRIVAL_CATCH_UP_WAITS && this.d.channelCatchingUp?.()) {
      this.catchUpWaits++;
      return this.armArrivals();
    }
    this.catchUpWaits = 0;
    const now = this.t.now();
    const ids = [...this.toChannel].filter(([, at]) => !o.due || now - at >= DEFERRED_ARRIVAL_MS).map(([id]) => id);
    for (const id of ids) this.toChannel.delete(id);
    let first = Infinity;
    for (const at of this.toChannel.values()) first = Math.min(first, at);
    if (this.toChannel.size) this.armArrivals(Math.max(0, first + DEFERRED_ARRIVAL_MS - now));
    const left = ids.filter((id) => this.deferred.has(id));
    for (const id of left) this.deferred.delete(id);
    if (left.length) await this.d.book.materializeMissing(left);
    if (this.arrived) {
      this.arrived = false;
      this.d.arrivalsCreated?.();
    }
  }

  private fail(f: BulkFailure) {
    this.failures.set(f.docId, f);
  }
  private pushedNow = (docId: string) => {
    this.d.book.markPushed(docId);
    this.serverEmpty.delete(docId);
    this.serverBehind.delete(docId);
    this.deferred.delete(docId);
    this.failures.delete(docId);
  };

  /** Notes that need their content sent. */
  workList(exclude: ReadonlySet<string> = new Set()): PushWork[] {
    const open = this.d.openDocId?.() ?? null;
    return this.d.book
      .mappedNotes()
      .filter((n) => n.docId !== open && !exclude.has(n.docId) && !this.emptyEverywhere.has(n.docId) && !this.failures.get(n.docId)?.permanent && !this.d.backoff?.waiting(n.docId) && !this.deferred.has(n.docId))
      .filter((n) => this.serverEmpty.has(n.docId) || this.serverBehind.has(n.docId) || !this.d.book.isPushed(n.docId))
      .map((n) => ({ docId: n.docId, relPath: n.relPath, serverEmpty: this.serverEmpty.has(n.docId) }));
  }

  // ---- the bulk engine

  async run(): Promise<BulkOutcome> {
    const out: BulkOutcome = { applied: 0, merged: 0, pushed: 0, pushRequests: 0, uploaded: 0, failures: [], tooOld: false, cancelled: false };
    if (this.busy) return { ...out, cancelled: true };
    this.busy = this.engine = true;
    this.downloadPending = false;
    this.d.book.bulkPass?.(true);
    try {
      const boot = await this.download();
      out.applied = boot.applied;
      out.merged = boot.merged;
      if (this.d.shouldStop()) return { ...out, cancelled: true };
      await this.materializeDeferred();
      // what the channel reported empty is settled together with the download's empty notes
      await this.probeEmpty([...new Set([...this.serverEmpty, ...boot.emptyDocs])]);
      if (this.d.shouldStop()) return { ...out, cancelled: true };
      const conflicts = new Set(boot.conflicts);
      const push = await this.pushBatch(this.workList(conflicts));
      out.pushed = push.pushed;
      out.pushRequests = push.requests;
      if (this.d.shouldStop()) return { ...out, cancelled: true };
      const follow = this.followUp([...conflicts], push);
      if (follow.length) {
        const failed = await this.d.uploadEach(follow);
        for (const f of failed) this.fail(f);
        out.uploaded = follow.length - failed.length;
      }
    } catch (e) {
      if (isServerTooOld(e)) {
        this.serverTooOld = out.tooOld = true;
        this.d.log('error', 'server-too-old', 'Update your ORLA Quill server — this app needs its bulk sync routes');
      } else throw e;
    } finally {
      this.busy = this.engine = false;
      this.runner = null;
      this.d.book.bulkPass?.(false);
      await this.materializeDeferred().catch(() => {});
      await this.d.book.flushCheckpoint().catch(() => {});
    }
    out.failures = [...this.failures.values()];
    return out;
  }

  private async download(): Promise<BootstrapResult> {
    const d = this.d;
    const resume = (): ResumeRecord | null => {
      const r = d.book.bootstrapResume() as Partial<ResumeRecord> | null | undefined;
      return r && typeof r.sessionId === 'string' && typeof r.cursor === 'number' && r.serverVaultId === d.vaultId() ? (r as ResumeRecord) : null;
    };
    this.runner = new BootstrapRunner({
      serverVaultId: d.vaultId(),
      progress: this.progress,
      shouldStop: d.shouldStop,
      onFailure: (f: BootstrapFailure) => this.fail({ docId: f.docId, relPath: f.relPath, reason: f.reason, permanent: !!f.permanent }),
      deps: {
        createSession: (have) => d.createSession(have),
        fetchPage: (s, c) => d.fetchPage(s, c),
        applyBatch: (entries) => d.applyBatch(entries),
        coldApply: (id, u) => d.coldApply(id, u),
        haveDocs: () => d.haveDocs(),
        markPushed: this.pushedNow,
        markMaterialized: (p) => d.book.markMaterialized(p),
        loadResume: resume,
        saveResume: (r) => d.book.setBootstrapResume(r),
        flushCheckpoint: () => d.book.flushCheckpoint(),
        sleep: d.sleep,
        random: d.random,
      },
    });
    const r = await this.runner.run();
    const n = r.applied + r.merged;
    if (n > 0) d.log('info', 'bootstrap', `Downloaded ${plural(n, 'note', 'notes')} from the server`);
    return r;
  }

  /** Deferred notes the download did not write become empty placeholders. */
  async materializeDeferred() {
    const ids = [...this.deferred];
    this.deferred.clear();
    this.toChannel.clear();
    if (ids.length) await this.d.book.materializeMissing(ids);
  }

  private followUp(conflicts: string[], push: PushResult): NoteRef[] {
    const ids = new Set([...conflicts, ...push.conflicts, ...push.oversized.map((w) => w.docId), ...push.deferred.map((w) => w.docId)]);
    const out: NoteRef[] = [];
    for (const id of ids) {
      const relPath = this.d.book.pathForDocId(id);
      if (relPath && !this.failures.get(id)?.permanent) out.push({ docId: id, relPath });
    }
    return out;
  }

  // ---- batched push

  async pushBatch(work: PushWork[]): Promise<PushResult> {
    const d = this.d;
    this.pusher = new DocsBatchPusher({
      work,
      progress: this.progress,
      shouldStop: d.shouldStop,
      skip: (id) => id === (d.openDocId?.() ?? null),
      markPushed: this.pushedNow,
      markAcked: (id, sv) => d.book.recordAck(id, sv),
      onFailure: (f: PushFailure) => {
        this.fail({ docId: f.docId, relPath: f.relPath, reason: f.reason, permanent: !!f.permanent });
        d.backoff?.failed(f);
      },
      deps: {
        acquire: (id, p) => d.acquire(id, p),
        release: (id) => d.release(id),
        push: (items) => d.push(items),
        readFile: (p) => d.readFile(p),
        discardLocalCrdt: (id) => d.discardLocalCrdt(id),
        sleep: d.sleep,
        random: d.random,
      },
    });
    try {
      const r = await this.pusher.run();
      if (isServerTooOld(r.transportError)) {
        this.serverTooOld = true;
        throw r.transportError;
      }
      return r;
    } finally {
      this.pusher = null;
    }
  }

  /** A content run over many notes: one batched push, then live sessions for what it could not carry. */
  async pushThenUpload(work: PushWork[]): Promise<{ pushed: number; requests: number; failures: BulkFailure[] }> {
    this.busy = true;
    this.d.book.bulkPass?.(true);
    try {
      const r = await this.pushBatch(work);
      const follow = this.followUp([], r);
      const failed = follow.length && !this.d.shouldStop() ? await this.d.uploadEach(follow) : [];
      for (const f of failed) this.fail(f);
      this.contentRunEnded(r.pushed + follow.length - failed.length);
      return { pushed: r.pushed, requests: r.requests, failures: [...r.failures.map((f) => ({ ...f, permanent: !!f.permanent })), ...failed] };
    } catch (e) {
      if (!isServerTooOld(e)) throw e;
      this.d.log('error', 'server-too-old', 'Update your ORLA Quill server — this app needs its bulk sync routes');
      return { pushed: 0, requests: 0, failures: [] };
    } finally {
      this.busy = false;
      this.d.book.bulkPass?.(false);
    }
  }

  // ---- notes the server holds empty

  /** The channel named notes whose content the server lacks. */
  async serverAskedFor(ids: string[], truncated = false) {
    this.emptyTruncated = truncated;
    this.d.log('info', 'server-empty', `Server asked for the content of ${plural(ids.length, 'note', 'notes')}`);
    await this.probeEmpty(ids);
  }

  /** A content run ended having pushed this many notes; the rest of a truncated empty list comes on a fresh channel. */
  contentRunEnded(pushed: number) {
    if (!this.emptyTruncated || pushed <= 0 || this.d.shouldStop()) return;
    this.emptyTruncated = false;
    this.d.refreshChannel?.();
  }
  private emptyTruncated = false;

  /** Notes empty on disk and in their local state are empty everywhere; the rest the server must get. */
  async probeEmpty(ids: string[]) {
    const d = this.d;
    const list = ids.filter((id) => !this.emptyEverywhere.has(id) && !this.failures.has(id) && d.book.pathForDocId(id) != null);
    // one waiting out its backoff is not probed now; it goes out as server-empty once due
    for (const id of list) if (d.backoff?.waiting(id)) this.serverEmpty.add(id);
    const empty: string[] = [];
    await runPool(
      list.filter((id) => !d.backoff?.waiting(id)),
      async (id) => {
        const p = d.book.pathForDocId(id)!;
        let blank: boolean;
        try {
          const size = await d.fileSize(p);
          if (size == null || size === 0) blank = true;
          else if (size > EMPTY_PROBE_BYTES) blank = false;
          else blank = (await d.readFile(p)).trim() === '';
        } catch {
          blank = false;
        }
        if (blank && (await d.storedStateEmpty(id).catch(() => false))) empty.push(id);
        else this.serverEmpty.add(id);
      },
      { concurrency: PROBE_CONCURRENCY, shouldStop: d.shouldStop },
    );
    for (const id of empty) {
      this.emptyEverywhere.add(id);
      this.pushedNow(id);
      this.progress.doc(id, 'synced');
    }
    for (const part of chunks(empty, CONFIRM_EMPTY_BATCH)) {
      try {
        await d.confirmEmpty(part);
      } catch (e) {
        console.warn('[sync] confirming empty notes failed', e);
      }
    }
  }

  // ---- merge over HTTP

  /** Notes whose local and server states both matter: the server's state is fetched, merged with the file and pushed back. */
  async mergeOverHttp(ids: string[]): Promise<{ merged: number; behind: string[] }> {
    const d = this.d;
    const behind = new Set<string>();
    let merged = 0;
    const fallBack = (xs: Iterable<string>) => {
      for (const id of xs) {
        behind.add(id);
        this.serverBehind.add(id);
      }
    };
    for (const part of chunks(ids, MERGE_BATCH)) {
      if (d.shouldStop()) break;
      if (this.serverTooOld) {
        fallBack(part);
        continue;
      }
      const done: PushWork[] = [];
      try {
        const s = await d.createSession([], part);
        let cursor: number | null = 0;
        let guard = 0;
        while (cursor != null && guard++ < 10_000 && !d.shouldStop()) {
          const page = await d.fetchPage(s.sessionId, cursor);
          for (const doc of decodeBootstrapPage(page.bytes)) {
            const relPath = d.book.pathForDocId(doc.docId);
            if (!relPath || !part.includes(doc.docId) || doc.update.length > MAX_DOC_BYTES) continue;
            try {
              await d.mergeFresh(doc.docId, relPath, doc.update);
              done.push({ docId: doc.docId, relPath });
            } catch (e) {
              console.warn(`[sync] HTTP merge of ${doc.docId} failed`, e);
            }
          }
          cursor = page.nextCursor != null && page.nextCursor > cursor ? page.nextCursor : null;
        }
      } catch (e) {
        if (isServerTooOld(e)) this.serverTooOld = true;
        console.warn('[sync] HTTP merge failed', e);
      }
      const got = new Set(done.map((w) => w.docId));
      fallBack(part.filter((id) => !got.has(id)));
      if (!done.length) continue;
      const r = await this.pushBatch(done).catch(() => null);
      if (!r) {
        fallBack(got);
        continue;
      }
      merged += r.pushed;
      fallBack([...r.conflicts, ...r.oversized.map((w) => w.docId), ...r.deferred.map((w) => w.docId), ...r.denied, ...r.failures.filter((f) => !f.permanent).map((f) => f.docId)]);
    }
    return { merged, behind: [...behind] };
  }

  // ---- deferred placeholders

  /** A channel update for a note left to a download: the file is written with its content in one step. */
  // Notes the channel creates arrive by the hundred after a pull: those that
  // come in the same turn are written with one batch instead of one call each.
  private creates: { entry: BootstrapEntry; bytes: number; done: (r: ApplyAnswer | undefined) => void; failed: (e: unknown) => void }[] = [];
  private createsBytes = 0;
  private createsTimer: ReturnType<typeof setTimeout> | null = null;
  private writeCreated(entry: BootstrapEntry): Promise<ApplyAnswer | undefined> {
    const bytes = entry.content.length + entry.snapshot.length;
    if (this.creates.length && (this.creates.length >= CREATE_BATCH || this.createsBytes + bytes > CREATE_BATCH_BYTES || this.creates.some((c) => c.entry.docId === entry.docId)))
      this.flushCreates();
    return new Promise((done, failed) => {
      this.creates.push({ entry, bytes, done, failed });
      this.createsBytes += bytes;
      this.createsTimer ??= setTimeout(() => this.flushCreates(), 0);
    });
  }
  private flushCreates() {
    if (this.createsTimer != null) clearTimeout(this.createsTimer);
    this.createsTimer = null;
    const batch = this.creates;
    this.creates = [];
    this.createsBytes = 0;
    if (!batch.length) return;
    this.d.applyBatch(batch.map((c) => c.entry)).then(
      (out) => {
        const byId = new Map(out.map((r) => [r.docId, r]));
        for (const c of batch) c.done(byId.get(c.entry.docId));
      },
      (e) => {
        for (const c of batch) c.failed(e);
      },
    );
  }

  async createDeferred(docId: string, path: string, update: Uint8Array): Promise<Uint8Array | null> {
    if (!this.deferred.has(docId) || this.d.book.pathForDocId(docId) !== path) return null;
    if (update.length > MAX_DOC_BYTES) return null;
    // a scratch document: a given guid spares the random one
    const doc = new Y.Doc({ guid: docId });
    try {
      Y.applyUpdate(doc, update);
      if (doc.store.pendingStructs || doc.store.pendingDs) return null;
      const content = doc.getText('content').toString();
      if (new TextEncoder().encode(content).length > MAX_DOC_BYTES) return null;
      const stateVector = Y.encodeStateVector(doc);
      const r = await this.writeCreated({ docId, relPath: path, content, snapshot: Y.encodeStateAsUpdate(doc), stateVector });
      if (r?.status !== 'written' && r?.status !== 'unchanged') {
        console.warn(`[sync] creating ${path} with its content failed`);
        return null;
      }
      this.d.book.markMaterialized(path);
      this.pushedNow(docId);
      if (this.toChannel.delete(docId)) this.arrived = true;
      return stateVector;
    } catch (e) {
      console.warn(`[sync] creating ${path} with its content failed`, e);
      return null;
    } finally {
      doc.destroy();
    }
  }
}

/** Local ids the server's ids replaced: released at once, an open one once it closes. */
export class LoserRelease {
  private waiting = new Set<string>();
  constructor(
    private readonly release: (docId: string) => void,
    private readonly isOpen: (docId: string) => boolean,
  ) {}
  add(ids: Iterable<string>) {
    for (const id of ids) {
      if (this.isOpen(id)) this.waiting.add(id);
      else this.release(id);
    }
  }
  /** The open note changed: a waiting loser no longer open goes now. */
  noteClosed() {
    for (const id of [...this.waiting]) {
      if (this.isOpen(id)) continue;
      this.waiting.delete(id);
      this.release(id);
    }
  }
  clear() {
    this.waiting.clear();
  }
}
