// Content in both directions for one vault: the run that sends this device's
// edits and takes in everyone's, one note session or one bulk batch at a time.
import { NoteBridge } from '../../bridge';
import { vaultBridgeIo } from '../bridges';
import * as cmd from '../../ipc';
import { apiClient } from '../../server';
import {
  BULK_THRESHOLD, BulkSync, type BulkFailure, type NoteRef, NoteSession, decodeStateVector, reconcileReport,
  sha256Text, VaultRegistry, type CoordinatorScope, noopProgress, realTimers, type ProgressSink, NoteUploadRunner,
  uploadBridgeOf, syncListeners, READ_ONLY_DETAIL, readOnlyDetail, SendHolds,
} from '../../sync';
import type { PushWork } from '../../sync';
import { readOnlyNotices } from './readOnly';

export const CONTENT_DRAIN_MS = 800;

/** Content in both directions for one vault: this device's edits out, everyone's in. */
export class ContentSync {
  private timer: ReturnType<typeof setTimeout> | null = null;
  running = false;
  private again = false;
  private changed = new Set<string>();
  stopped = false;
  /** Until the first content run starts, the registry is reconciling at enable. */
  reconciling = true;
  private runners = new Set<NoteUploadRunner>();
  bulk: BulkSync | null = null;
  /** Asks for a registry pull; the bulk download follows it. */
  pullFirst: () => void = () => {};
  /** Resolves once the notes the server took with their first state are booked as pushed. */
  seedsBooked: () => Promise<void> = async () => {};
  /** Notes the registry asked to merge with the server's state; taken by the next run. */
  readonly merges = new Set<string>();
  openDocId: () => string | null = () => null;
  /** Open notes a run passed over: checked once more after they close. */
  readonly skippedOpen = new Set<string>();
  private skipOpen(id: string) {
    if (id !== this.openDocId()) return false;
    this.skippedOpen.add(id);
    return true;
  }
  /** Resolves once no run is going or waiting to start (at most ten minutes). */
  async whenIdle() {
    const end = Date.now() + 600_000;
    while (!this.stopped && (this.running || this.timer || this.changed.size) && Date.now() < end) await new Promise((ok) => setTimeout(ok, 250));
  }
  /** A note left alone while open is sent, if it must be, once it closed. */
  noteClosed(id: string) {
    if (this.merges.has(id) || this.skippedOpen.delete(id)) {
      this.changed.add(id);
      this.schedule();
    }
  }
  refreshChannel: () => void = () => {};
  backfillPending: () => boolean = () => false;
  /** The vault channel is reconnecting or still applying its backfill. */
  channelCatchingUp: () => boolean = () => false;
  onHeldForChannel: () => void = () => {};
  heldForChannel = false;
  progress: ProgressSink = noopProgress;
  /** A run ended with this many notes not synced; `error` when it could not finish at all. */
  onFinished: (failed: number, o?: { error?: boolean }) => void = () => {};
  constructor(
    private readonly reg: VaultRegistry,
    private readonly scope: CoordinatorScope,
  ) {}
  /** Notes this device changed on disk; a read-only refusal of one of them is told to the user. */
  readonly edited = new Set<string>();
  /** Where failed sends are logged once worth showing. */
  onFailureLog: ((level: 'warn' | 'error', event: string, text: string, docId: string, path: string | null) => void) | null = null;
  /** Notes whose last send failed wait their turn; access refusals wait for a permission change or "Sync now". */
  readonly holds = new SendHolds({
    due: () => this.schedule(0),
    release: (ids) => this.releaseRefused(ids),
    pull: () => this.pullFirst(),
    timers: realTimers,
    report: (...a) => this.onFailureLog?.(...a),
  });
  changedPaths(paths: string[], o: { local?: boolean } = {}) {
    for (const p of paths) {
      const m = this.reg.getMapping(p);
      if (!m) continue;
      this.changed.add(m.docId);
      if (o.local) this.edited.add(m.docId);
    }
    this.schedule();
  }
  /** Notes whose stored state holds an edit the file no longer shows as changed; taken by the next run. */
  private readonly owed = new Set<string>();
  /**
   * An edit another program made that a save merged into the note's stored state: the file written
   * back no longer reads as changed, so the next run sends it from the state, the bulk push included.
   */
  owe(docId: string) {
    const p = this.reg.pathForDocId(docId);
    if (!p) return;
    this.owed.add(docId);
    this.changedPaths([p], { local: true });
  }
  /** A note changed on disk while closed goes with the next run: a failure, its backoff, an empty or placeholder mark no longer hold it back. */
  forgetSendHolds(docId: string) {
    if (docId === this.openDocId()) return;
    this.holds.backoff.clear(docId);
    this.bulk?.failures.delete(docId);
    this.bulk?.emptyEverywhere.delete(docId);
    this.reg.clearUnhydratedPlaceholder(docId);
  }
  /** Released refusals go out again with the next run. */
  private releaseRefused(ids: string[]) {
    for (const id of ids) {
      this.reg.unmarkPushed(id);
      this.bulk?.failures.delete(id);
      this.changed.add(id);
    }
    this.schedule();
  }
  schedule(ms = CONTENT_DRAIN_MS) {
    if (this.stopped) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run();
    }, ms);
  }
  private bulkUsable() {
    return !!this.bulk && !this.bulk.serverTooOld;
  }
  // One copy per differing text: the same refused text again reuses the copy.
  private readonly lastCopy = new Map<string, { hash: string; copy: string }>();
  private readonly freshCopies = new Set<string>();
  private async keepCopy(path: string, stamp: string, text: string) {
    const hash = await sha256Text(text);
    const last = this.lastCopy.get(path);
    if (last?.hash === hash) return last.copy;
    const copy = await cmd.writeTrashCopy(path, stamp, text, this.scope.vaultEpoch);
    this.lastCopy.set(path, { hash, copy });
    this.freshCopies.add(path);
    return copy;
  }
  // A bridge left alive after its run would merge the file again when its
  // pull times out, under another client id: the same lines twice.
  private readonly bridges = new Map<string, NoteBridge>();
  private async release(docId: string) {
    const b = this.bridges.get(docId);
    this.bridges.delete(docId);
    if (b) await this.letGo(docId, b);
  }
  /** Closes a bridge a run or a bulk batch opened, its last save and stored state landed first. */
  async letGo(docId: string, b: NoteBridge) {
    // a run that stopped mid-pull leaves the file for the next run; a write
    // the run asked for (a read-only note put back) still happens
    if (b.awaitingPull) b.abandonPull(false);
    await b.flushEgest().catch(() => {});
    // that save found the file changed by another program and merged it in after the session let go
    const owed = b.takeDiskMerge();
    await b.whenPersisted().catch(() => {});
    b.destroy();
    if (owed) this.owe(docId);
  }
  /** One live session per note. */
  async uploadEach(notes: NoteRef[], o: { force?: boolean; include?: Set<string> } = {}): Promise<BulkFailure[]> {
    if (!this.reg.vaultId) return [];
    const api = apiClient();
    const include = o.include ?? new Set<string>();
    const runner = new NoteUploadRunner({
      vaultId: this.reg.vaultId,
      notes,
      force: o.force,
      include: (id) => include.has(id),
      // a note left to a download or the channel has no file yet; the open
      // note goes through its own session, and only its editor writes it
      skip: (id) => this.holds.waiting(id) || !!this.bulk?.deferred.has(id) || this.skipOpen(id),
      ingestFromFile: true,
      mustConnect: (id) => !!o.force || !this.reg.isPushed(id) || include.has(id),
      isUnhydratedPlaceholder: (id, _p, text) => text === '' && this.reg.isUnhydratedPlaceholder(id),
      placeholderFilled: (id) => this.reg.clearUnhydratedPlaceholder(id),
      deps: {
        acquire: async (docId, relPath) => {
          const b = await NoteBridge.open(vaultBridgeIo(), { docId, path: relPath, seedFromFile: false, exclusive: true });
          this.bridges.set(docId, b);
          return uploadBridgeOf(b);
        },
        release: (docId) => this.release(docId),
        connect: ({ docId, vaultId, doc }) =>
          new NoteSession({ api, vaultId, docId, doc, onSessionRejected: () => syncListeners.sessionRejected(), onAccess: (ro) => readOnlyNotices.access(docId, ro) }),
        readFile: (p) => cmd.readNote(p, this.scope.vaultEpoch),
        writeTrashCopy: (p, stamp, text) => this.keepCopy(p, stamp, text),
      },
      onFailure: (f) => {
        this.holds.failed(f);
        // a refused read-only edit: said once, reviewed with its copy
        if (f.kind !== 'no-write-access' || !this.freshCopies.delete(f.relPath)) return;
        const copy = this.lastCopy.get(f.relPath)?.copy;
        reconcileReport.record({ kind: 'keptLocally', path: f.relPath, docId: f.docId, detail: copy ? readOnlyDetail(copy) : READ_ONLY_DETAIL });
        readOnlyNotices.say(f.docId);
      },
      isPushed: (id) => this.reg.isPushed(id),
      markPushed: (id) => this.reg.markPushed(id),
      markAcked: (id, sv) => this.reg.recordAck(id, decodeStateVector(sv)),
      lazyPhase: true,
      progress: this.progress,
      shouldStop: () => this.stopped || !this.scope.current(),
    });
    this.runners.add(runner);
    try {
      await runner.run();
      return runner.failedDocs().map((f) => ({ docId: f.docId, relPath: f.relPath, reason: f.reason, permanent: f.permanent }));
    } finally {
      this.runners.delete(runner);
    }
  }
  /** The bulk engine: download, then the batched push, then live sessions for the rest. */
  async runBulk(after: () => void) {
    const bulk = this.bulk;
    if (!bulk || this.stopped || !this.scope.current()) return;
    if (this.running) {
      bulk.downloadPending = true;
      return;
    }
    this.running = true;
    this.reconciling = false;
    try {
      // a note whose first state the server took needs no second send
      await this.seedsBooked();
      await this.takeMerges();
      const r = await bulk.run();
      console.info(`[sync] bulk sync: ${r.applied} downloaded, ${r.merged} merged, ${r.pushed} pushed in ${r.pushRequests} request(s), ${r.uploaded} one by one`);
      if (!r.cancelled) this.onFinished(r.failures.length, { error: r.tooOld });
    } catch (e) {
      console.warn('[sync] bulk sync failed', e);
      this.onFinished(0, { error: true });
    } finally {
      this.running = false;
    }
    if (this.stopped || !this.scope.current()) return;
    after();
    this.schedule(0);
  }
  async run() {
    if (this.stopped || !this.scope.current() || !this.reg.vaultId) return;
    if (this.running) {
      this.again = true;
      return;
    }
    if (this.bulk?.downloadPending) return this.pullFirst();
    // the team's notes are still arriving on the channel: the run follows them
    if (this.backfillPending()) {
      this.heldForChannel = true;
      this.onHeldForChannel();
      return;
    }
    this.running = true;
    this.reconciling = false;
    await this.seedsBooked();
    await this.takeMerges();
    // a note sent before whose later send failed is owed again, in the bulk path too
    const include = new Set([...this.changed, ...this.holds.due()]);
    const owed = new Set(this.owed);
    this.changed.clear();
    this.owed.clear();
    try {
      const bulk = this.bulk;
      const work: PushWork[] = bulk ? bulk.workList() : [];
      if (bulk && this.bulkUsable()) {
        const listed = new Set(work.map((w) => w.docId));
        for (const id of include) {
          const relPath = this.reg.pathForDocId(id);
          if (!relPath || listed.has(id) || this.holds.waiting(id) || bulk.deferred.has(id)) continue;
          work.push({ docId: id, relPath, serverEmpty: bulk.serverEmpty.has(id) });
        }
        for (const w of work) {
          w.ingestFromFile = true;
          w.settledIfUnchanged = this.reg.isPushed(w.docId) && !bulk.serverEmpty.has(w.docId) && !bulk.serverBehind.has(w.docId) && !owed.has(w.docId);
        }
      }
      const failedIds = new Set<string>();
      if (bulk && this.bulkUsable() && work.length >= BULK_THRESHOLD) {
        for (const f of (await bulk.pushThenUpload(work)).failures) failedIds.add(f.docId);
      } else {
        for (const w of work) include.add(w.docId);
        const notes = this.reg.mappedNotes();
        const owed = notes.filter((n) => !this.reg.isPushed(n.docId) || include.has(n.docId));
        for (const f of await this.uploadEach(notes, { include })) failedIds.add(f.docId);
        bulk?.contentRunEnded(owed.filter((n) => !failedIds.has(n.docId)).length);
      }
      // a note still waiting out its backoff is not synced either
      for (const n of this.reg.mappedNotes()) if (this.holds.waiting(n.docId)) failedIds.add(n.docId);
      await this.reg.flushCheckpoint();
      if (!this.stopped && this.scope.current()) this.onFinished(failedIds.size, { error: !!bulk?.serverTooOld });
    } catch (e) {
      console.warn('[sync] content run failed', e);
      this.onFinished(0, { error: true });
    } finally {
      this.running = false;
      if (this.again && !this.stopped) {
        this.again = false;
        this.schedule();
      }
    }
  }
  /** Merges over HTTP what the registry asked for; the open note waits, the rest without the bulk routes goes through live sessions. */
  private async takeMerges() {
    if (!this.merges.size) return;
    const open = this.openDocId();
    const ids = [...this.merges].filter((id) => {
      if (id !== open) return true;
      console.info(`[sync] HTTP merge of ${id} deferred: the note is open`);
      return false;
    });
    for (const id of ids) this.merges.delete(id);
    if (!ids.length) return;
    if (!this.bulk || !this.bulkUsable()) {
      for (const id of ids) this.changed.add(id);
      return;
    }
    try {
      const r = await this.bulk.mergeOverHttp(ids);
      for (const id of r.behind) this.changed.add(id);
    } catch (e) {
      console.warn('[sync] HTTP merge failed', e);
      for (const id of ids) this.changed.add(id);
    }
  }
  stop() {
    this.stopped = true;
    this.holds.dispose();
    for (const r of this.runners) r.stop();
    this.bulk?.stop();
    if (this.timer) clearTimeout(this.timer);
  }
}
