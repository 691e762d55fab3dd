// Pushes notes one at a time through a short live session each, for what the
// batched push cannot carry and for pushes while the vault is live. Stops a
// vault's run after too many failures in a row, and keeps a copy of edits a
// read-only note cannot send.
import * as Y from 'yjs';
import type { NoteBridge } from '../bridge';
import type { SessionStatus } from './noteSession';
import { TerminalSyncError } from './noteSession';
import { noopProgress, type ProgressSink } from './progressReporter';

export const UPLOAD_LIMIT_BYTES = 10_485_760;
export const SHRINK_HELD_TEXT = 'Sync paused: many notes were emptied at once. This edit is safe on this device and syncs when the pause ends.';

type Maybe<T> = T | Promise<T>;
export interface UploadBridge {
  doc: Y.Doc;
  enterPullMode(): void;
  hasUnmergedFileChange(): Maybe<boolean>;
  reconcileAfterPull(): Maybe<unknown>;
  seedFromFileIfEmpty(): Maybe<unknown>;
  ingestNow(): Maybe<unknown>;
  leavePullMode(o: { merge: boolean; writeBack: boolean }): Maybe<unknown>;
  cancelPendingWrites(): void;
  flushEgest(): Promise<void>;
  /** Whether the file's text was merged in since last asked. */
  takeDiskMerge?(): boolean;
  /** Writes the document's text over the file, merging nothing. */
  writeThrough?(): Maybe<unknown>;
}

/** The runner's view of an editor note bridge. */
export function uploadBridgeOf(b: NoteBridge): UploadBridge {
  return {
    doc: b.doc,
    enterPullMode: () => b.beginPull(),
    hasUnmergedFileChange: () => b.hasUnmergedFileChange(),
    reconcileAfterPull: () => b.reconcileAfterPull(),
    seedFromFileIfEmpty: () => b.seedFromFileIfEmpty(),
    ingestNow: () => b.ingestNow(),
    leavePullMode: ({ merge, writeBack }) => (merge ? b.reconcileAfterPull() : b.abandonPull(writeBack)),
    cancelPendingWrites: () => b.cancelEgest(),
    flushEgest: () => b.flushEgest(),
    takeDiskMerge: () => b.takeDiskMerge(),
    writeThrough: () => b.writeThrough(),
  };
}
export interface UploadSession {
  readonly status: SessionStatus;
  readonly readOnly: boolean;
  whenSynced(ms: number): Promise<void>;
  whenFlushed(ms: number): Promise<boolean>;
  destroy(): void;
}

export interface UploadFailure {
  docId: string;
  relPath: string;
  reason: string;
  permanent: boolean;
  kind?: 'too-large' | 'shrink-held' | 'no-write-access';
  status?: SessionStatus;
}

export interface UploadRunnerOptions {
  vaultId: string;
  notes: { docId: string; relPath: string }[];
  deps: {
    acquire(docId: string, relPath: string): Promise<UploadBridge>;
    release(docId: string): void | Promise<void>;
    connect(a: { docId: string; vaultId: string; doc: Y.Doc }): UploadSession;
    readFile?(relPath: string): Promise<string>;
    writeTrashCopy?(relPath: string, stamp: string, text: string): Promise<string>;
  };
  isPushed(docId: string): boolean;
  markPushed(docId: string): void;
  markAcked?(docId: string, sv: Uint8Array): void;
  skip?(docId: string): boolean;
  force?: boolean;
  include?(docId: string): boolean;
  ingestFromFile?: boolean;
  mustConnect?(docId: string): boolean;
  isUnhydratedPlaceholder?(docId: string, relPath: string, fileText: string): boolean;
  /** A placeholder got the document's text. */
  placeholderFilled?(docId: string): void;
  priority?(docId: string): boolean;
  concurrency?: number;
  syncTimeoutMs?: number;
  flushTimeoutMs?: number;
  failureStreakLimit?: number;
  progress?: ProgressSink;
  lazyPhase?: boolean;
  onFailure?(f: UploadFailure): void;
  shouldStop?(): boolean;
  syncPaused?(): boolean;
  now?(): Date;
}

const mb = (n: number) => (n / 1_048_576).toFixed(1);
const utf8Bytes = (s: string) => new TextEncoder().encode(s).byteLength;
const stampOf = (d: Date) => d.toISOString().replace(/[:.]/g, '-');

export function terminalReason(status: SessionStatus): { reason: string; kind?: 'too-large' } {
  if (status === 'deleted') return { reason: 'this note was deleted on the server' };
  if (status === 'no-access') return { reason: 'you no longer have access to this note' };
  if (status === 'too-large') return { reason: 'too large to sync', kind: 'too-large' };
  return { reason: `the server refused this note (${status})` };
}
const TERMINAL = new Set<SessionStatus>(['deleted', 'no-access', 'too-large', 'error']);

export class NoteUploadRunner {
  private stopped = false;
  private running = false;
  private aborted = false;
  private streak = 0;
  private failures: UploadFailure[] = [];
  private announced = false;
  private quiet = 0;
  private queueLength = 0;
  constructor(private readonly o: UploadRunnerOptions) {}

  stop() {
    this.stopped = true;
  }
  isRunning = () => this.running;
  failedDocs = () => [...this.failures];

  private get progress() {
    return this.o.progress ?? noopProgress;
  }
  private halted() {
    return this.stopped || this.aborted || !!this.o.shouldStop?.();
  }

  async run(): Promise<{ total: number; pushed: number; failed: number; aborted: boolean; cancelled: boolean }> {
    this.running = true;
    const o = this.o;
    const queue = o.notes.filter((n) => !o.skip?.(n.docId) && (!o.isPushed(n.docId) || o.force || o.include?.(n.docId)));
    const queued = new Set(queue.map((n) => n.docId));
    for (const n of o.notes) if (!queued.has(n.docId) && o.isPushed(n.docId)) this.progress.doc(n.docId, 'synced');
    if (o.priority) queue.sort((a, b) => Number(!!o.priority!(b.docId)) - Number(!!o.priority!(a.docId)));
    this.queueLength = queue.length;
    if (!o.lazyPhase && queue.length) this.announce();
    let pushed = 0;
    let failed = 0;
    let next = 0;
    const worker = async () => {
      while (next < queue.length && !this.halted()) {
        const n = queue[next++];
        const r = await this.one(n.docId, n.relPath);
        if (r === 'pushed') pushed++;
        else if (r === 'failed') failed++;
      }
    };
    try {
      await Promise.all(Array.from({ length: Math.max(1, Math.min(o.concurrency ?? 4, queue.length)) }, worker));
    } finally {
      this.running = false;
    }
    return { total: queue.length, pushed, failed, aborted: this.aborted, cancelled: this.stopped };
  }

  private announce() {
    if (this.announced) return;
    this.announced = true;
    this.progress.phase('uploading', this.queueLength - (this.o.lazyPhase ? this.quiet : 0));
    if (!this.o.lazyPhase) for (const n of this.o.notes) if (!this.o.skip?.(n.docId)) this.progress.doc(n.docId, 'queued');
  }

  private done(docId: string, quiet: boolean): 'pushed' {
    this.o.markPushed(docId);
    this.progress.doc(docId, 'synced');
    this.progress.item('ok');
    if (quiet) this.quiet++;
    return 'pushed';
  }

  private fail(f: UploadFailure, counts = true): 'failed' {
    this.failures.push(f);
    try {
      this.o.onFailure?.(f);
    } catch (e) {
      console.warn('[upload] failure listener threw', e);
    }
    this.progress.doc(f.docId, 'error');
    if (counts) this.progress.item('failed');
    if (!f.permanent) {
      this.streak++;
      const limit = this.o.failureStreakLimit ?? 10;
      if (this.streak >= limit && !this.aborted) {
        this.aborted = true;
        console.warn(`[upload] ${this.streak} consecutive failures — stopping the run for this vault`);
      }
    }
    return 'failed';
  }

  private async one(docId: string, relPath: string): Promise<'pushed' | 'failed' | 'none'> {
    const o = this.o;
    if (this.halted()) return 'none';
    if (o.skip?.(docId)) {
      this.progress.item('ok');
      return 'none';
    }
    this.progress.doc(docId, 'syncing');
    let bridge: UploadBridge;
    try {
      bridge = await o.deps.acquire(docId, relPath);
    } catch (e) {
      return this.fail({ docId, relPath, reason: `open failed: ${e instanceof Error ? e.message : String(e)}`, permanent: false });
    }
    let session: UploadSession | null = null;
    try {
      const state = Y.encodeStateAsUpdate(bridge.doc).byteLength;
      if (state > UPLOAD_LIMIT_BYTES)
        return this.fail({
          docId,
          relPath,
          permanent: true,
          kind: 'too-large',
          reason: `too large to sync (${mb(state)} MB of edit history; the limit is 10 MB) — reset this note's history to sync it again`,
        });
      let file: string | null = null;
      if (o.deps.readFile) {
        file = await o.deps.readFile(relPath).catch(() => null);
        if (file != null && utf8Bytes(file) > UPLOAD_LIMIT_BYTES)
          return this.fail({ docId, relPath, permanent: true, kind: 'too-large', reason: `too large to sync (${mb(utf8Bytes(file))} MB; the limit is 10 MB)` });
      }
      const docEmpty = bridge.doc.getText('content').length === 0 && Y.encodeStateVector(bridge.doc).byteLength <= 1;
      // nothing to send only when both the file and the document are empty
      if ((file == null || file === '') && docEmpty && !o.mustConnect?.(docId)) return this.done(docId, true);
      let merged = false;
      if (o.ingestFromFile && !docEmpty) {
        bridge.enterPullMode();
        const unmerged = await bridge.hasUnmergedFileChange();
        if (!unmerged && o.isPushed(docId) && !o.include?.(docId) && !o.mustConnect?.(docId)) {
          await bridge.leavePullMode({ merge: false, writeBack: false });
          this.progress.doc(docId, 'synced');
          this.progress.item('ok');
          this.quiet++;
          return 'none';
        }
        merged = !unmerged;
      }
      this.announce();
      session = o.deps.connect({ docId, vaultId: o.vaultId, doc: bridge.doc });
      try {
        await session.whenSynced(o.syncTimeoutMs ?? 10_000);
      } catch (e) {
        if (e instanceof TerminalSyncError || TERMINAL.has(session.status)) return this.terminal(docId, relPath, session.status);
      }
      if (TERMINAL.has(session.status)) return this.terminal(docId, relPath, session.status);
      if (session.status !== 'synced' && session.status !== 'read-only')
        return this.fail({ docId, relPath, permanent: false, reason: 'server did not respond to the initial sync' });

      if (session.readOnly || session.status === 'read-only') {
        const text = (await o.deps.readFile?.(relPath).catch(() => null)) ?? file ?? '';
        const docText = bridge.doc.getText('content').toString();
        if (text === docText || o.isUnhydratedPlaceholder?.(docId, relPath, text)) {
          await bridge.leavePullMode({ merge: false, writeBack: false });
          return this.done(docId, false);
        }
        let copy: string | null = null;
        try {
          copy = (await o.deps.writeTrashCopy?.(relPath, stampOf(o.now?.() ?? new Date()), text)) ?? null;
        } catch {
          console.warn(`[upload] couldn't keep a copy of ${relPath}`);
        }
        await bridge.leavePullMode({ merge: false, writeBack: copy != null });
        if (copy == null) bridge.cancelPendingWrites();
        return this.fail(
          {
            docId,
            relPath,
            permanent: true,
            kind: 'no-write-access',
            reason: `edit could not be sent: no write access${copy ? `; copy saved to ${copy}` : '; the local copy could not be saved either'}`,
          },
          false,
        );
      }

      // An empty placeholder is no edit: merging it would clear the note, so the document fills it.
      const now = bridge.writeThrough && bridge.doc.getText('content').length > 0 ? await o.deps.readFile?.(relPath).catch(() => null) : null;
      if (now === '' && o.isUnhydratedPlaceholder?.(docId, relPath, now)) {
        await bridge.writeThrough!();
        o.placeholderFilled?.(docId);
      } else {
        await bridge.reconcileAfterPull();
        await bridge.seedFromFileIfEmpty();
        if (!merged) await bridge.ingestNow();
      }
      let flushed = await session.whenFlushed(o.flushTimeoutMs ?? 30_000);
      // what the server acknowledged: the save after may merge in more
      let acked = Y.encodeStateVector(bridge.doc);
      await bridge.flushEgest();
      // it found the file changed by another program since the merge above: that edit goes out in this session too
      if (flushed && bridge.takeDiskMerge?.()) {
        flushed = await session.whenFlushed(o.flushTimeoutMs ?? 30_000);
        acked = Y.encodeStateVector(bridge.doc);
      }
      if (!flushed) {
        if (o.syncPaused?.()) return this.fail({ docId, relPath, permanent: false, kind: 'shrink-held', reason: SHRINK_HELD_TEXT });
        return this.fail({ docId, relPath, permanent: false, reason: 'server did not acknowledge the content' });
      }
      this.streak = 0;
      o.markAcked?.(docId, acked);
      return this.done(docId, false);
    } catch (e) {
      if (e instanceof TerminalSyncError) return this.terminal(docId, relPath, e.status);
      return this.fail({ docId, relPath, permanent: false, reason: e instanceof Error ? e.message : String(e) });
    } finally {
      session?.destroy();
      try {
        await o.deps.release(docId);
      } catch {
        console.warn(`[upload] release failed for ${docId}`);
      }
    }
  }

  private terminal(docId: string, relPath: string, status: SessionStatus): 'failed' {
    const t = terminalReason(status);
    return this.fail({ docId, relPath, permanent: true, status, reason: t.reason, kind: t.kind });
  }
}
