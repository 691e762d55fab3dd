// Turns sync on for the open vault: the registry for structure, the vault
// channel and document store for teammates' edits, the upload runner for this
// device's edits, and the local structure handling, all bound to one scope.
import * as Y from 'yjs';
import { NoteBridge, readOnlyDocs, setReadOnlyEditHandler, type ReadOnlyEditHandler } from '../editor/bridge/noteBridge';
import { onRecoveryReport, registerAttribution, vaultBridgeIo } from '../editor/bridge/vaultIo';
import * as cmd from '../ipc/commands';
import { apiClient } from '../server';
import { readServerFeatures } from '../server/features';
import { useAppStore } from '../store/appStore';
import { setServerPathResolver } from '../store/collabActions';
import { setTreeRegistry } from '../files/treeRegistry';
import { setCoordinator, type SyncCoordinator } from '../sync/coordinator';
import { fetchBootstrapPage, serverCopyOf } from '../sync/bootstrap';
import { BULK_THRESHOLD, BulkSync, LoserRelease, registryBook, type BulkFailure, type NoteRef } from '../sync/bulkSync';
import type { PushAnswer, PushWork } from '../sync/docsBatch';
import { bytesToBase64, type PresenceFields } from '../server/syncCodec';
import { isNotePath } from '../sync/fileTypes';
import { openUnsynced } from '../sync/liveNote';
import { EditorNote } from '../sync/editorNote';
import { presenceIdentity } from '../sync/presence';
import { subscribeAvatarCache } from '../ipc/avatar';
import { closedAppNotice, LocalStructure } from '../sync/localStructure';
import { noteBridges } from '../sync/noteBridge';
import { NoteSession } from '../sync/noteSession';
import { decodeStateVector, isSelfRevoked } from '../sync/planner';
import { reconcileReport } from '../sync/reconcileReport';
import { sha256Text, VaultRegistry, type FreshSeed, type NoteSeed, type RegistryHost } from '../sync/registry';
import { scopes } from '../sync/scope';
import { SyncCoordinatorImpl, type CoordinatorParts, type CoordinatorScope } from '../sync/syncCoordinator';
import { DownloadPhase, noopProgress, pushClosedAppEdits, realTimers, sweepDeadDocs, type ProgressSink } from '../sync/support';
import { lockedForEditing } from '../store/locks';
import { NoteUploadRunner, uploadBridgeOf } from '../sync/uploadRunner';
import { VaultDocStore } from '../sync/vaultDocStore';
import { VaultSyncEngine } from '../sync/vaultSyncEngine';
import { VaultPresence } from '../sync/vaultPresence';
import { bootMarkOnce } from '../sync/bootMarks';
import { updateHint } from '../sync/updateHint';
import { VoiceLink } from '../sync/voiceLink';
import { registryApiFrom, registryDiskFrom, treeRegistryFor } from '../sync/vaultParts';
import { syncListeners } from '../sync/listeners';
import type { SyncProgress } from '../sync/progress';
import { attachmentPartsFor } from '../sync/attachmentParts';
import { refusalSummary } from '../sync/planner';
import { READ_ONLY_DETAIL, ReadOnlyCopyHook, ReadOnlyNotices, ReadOnlyGuard, readOnlyDetail, recoveryReviewItem, SendHolds, SyncBrake } from '../sync/safeguards';
import { dismissNotice, showNotice } from '../sync/notices';
import { installDashboardSync } from '../dashboards/syncBridge';
import { setCreateRefusal } from '../sync/bannerSignals';

export const CONTENT_DRAIN_MS = 800;
export const REVOCATION_AUTHORITY_MS = 60_000;

const readyEpochs = new Set<number>();

/** A note's text from its stored document state; empty when none is stored. */
async function storedText(docId: string, epoch: number | null): Promise<string> {
  try {
    const f = await cmd.loadYjsState(docId, epoch);
    const d = new Y.Doc();
    if (f.snapshot) Y.applyUpdate(d, f.snapshot);
    for (const u of f.updates) Y.applyUpdate(d, u);
    const text = d.getText('content').toString();
    d.destroy();
    return text;
  } catch {
    return '';
  }
}
/** A note's first state for a create with content: its document when that has text, else a fresh one of the file's text. */
async function buildNoteState(docId: string, path: string, epoch: number | null): Promise<NoteSeed | null> {
  const d = new Y.Doc();
  try {
    const f = await cmd.loadYjsState(docId, epoch).catch(() => null);
    if (f?.snapshot) Y.applyUpdate(d, f.snapshot);
    for (const u of f?.updates ?? []) Y.applyUpdate(d, u);
    const held = d.getText('content').toString();
    if (held) return { state: Y.encodeStateAsUpdate(d), sha256: await sha256Text(held), fresh: false };
    return await freshSeed(await cmd.readNote(path, epoch));
  } finally {
    d.destroy();
  }
}
/** A first state holding the text alone. */
async function freshSeed(text: string): Promise<FreshSeed> {
  const fresh = new Y.Doc();
  fresh.getText('content').insert(0, text);
  const state = Y.encodeStateAsUpdate(fresh);
  fresh.destroy();
  return { state, sha256: await sha256Text(text), fresh: true, text };
}
/**
 * Fresh seeds stored as their notes' first snapshot, in one transaction; a
 * note that already holds state is refused, and so is one whose file no
 * longer holds the text read.
 */
async function storeFreshSeeds(seeds: { docId: string; path: string; seed: FreshSeed }[], epoch: number | null, store: VaultDocStore): Promise<Set<string>> {
  const vectors = new Map(seeds.map((s) => [s.docId, Y.encodeStateVectorFromUpdate(s.seed.state)]));
  const out = await cmd.applyBootstrapBatch(
    seeds.map((s) => ({ docId: s.docId, relPath: s.path, content: s.seed.text, snapshot: s.seed.state, stateVector: vectors.get(s.docId)! })),
    epoch,
  );
  const stored = new Set<string>();
  for (const r of out) {
    if (r.status !== 'written' && r.status !== 'unchanged') continue;
    stored.add(r.docId);
    store.noteStored(r.docId, vectors.get(r.docId)!);
  }
  return stored;
}

/** A fresh seed the server took becomes the note's local state too; false when the document got text meanwhile. */
async function noteSeeded(docId: string, seed: NoteSeed, epoch: number | null): Promise<boolean> {
  if (!seed.fresh) return true;
  try {
    if ((await storedText(docId, epoch)) !== '') return false;
    await cmd.appendYjsUpdate(docId, seed.state, epoch);
    return true;
  } catch {
    return false;
  }
}
/** The bookkeeping after creates that took a first state: a few at a time, and awaited by the next content run. */
function seedBookkeeping(limit: number) {
  const pending = new Set<Promise<unknown>>();
  const waiting: (() => void)[] = [];
  let active = 0;
  const release = () => {
    const next = waiting.shift();
    if (next) next();
    else active--;
  };
  return {
    run<T>(fn: () => Promise<T>): Promise<T> {
      const slot = active < limit ? (active++, Promise.resolve()) : new Promise<void>((ok) => waiting.push(ok));
      return slot.then(fn).finally(release);
    },
    track(p: Promise<unknown>) {
      const q = p.catch(() => {});
      pending.add(q);
      void q.then(() => pending.delete(q));
    },
    async settled() {
      while (pending.size) await Promise.all([...pending]);
    },
  };
}
const SEED_BOOKKEEPERS = 4;

let watching = false;
function watchIndex() {
  if (watching) return;
  watching = true;
  void cmd.onIndexReady((r) => r.ok && readyEpochs.add(r.epoch)).catch(() => (watching = false));
}

/** Content in both directions for one vault: this device's edits out, everyone's in. */
class ContentSync {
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
    if (!b) return;
    // a run that stopped mid-pull leaves the file for the next run; a write
    // the run asked for (a read-only note put back) still happens
    if (b.awaitingPull) b.abandonPull(false);
    await b.flushEgest().catch(() => {});
    await b.whenPersisted().catch(() => {});
    b.destroy();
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
    this.changed.clear();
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
          w.settledIfUnchanged = this.reg.isPushed(w.docId) && !bulk.serverEmpty.has(w.docId) && !bulk.serverBehind.has(w.docId);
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

/** What the vault's sync knows before it starts: the server's features and which notes hold local state. */
export interface SyncBasis {
  features: ReadonlySet<string>;
  bulkRoutes: boolean;
  localState: Set<string>;
}

function makeBulk(api: ReturnType<typeof apiClient>, reg: VaultRegistry, store: VaultDocStore, content: ContentSync, scope: CoordinatorScope, c: SyncCoordinatorImpl) {
  const epoch = scope.vaultEpoch;
  const bridges = new Map<string, NoteBridge>();
  return new BulkSync({
    vaultId: () => reg.vaultId ?? '',
    book: registryBook(reg),
    createSession: (have, only) => api.createBootstrapSession(reg.vaultId ?? '', have, only),
    fetchPage: (sessionId, cursor) => fetchBootstrapPage(api, reg.vaultId ?? '', sessionId, { cursor }),
    applyBatch: async (entries) => {
      const out = await cmd.applyBootstrapBatch(entries, epoch);
      const sv = new Map(entries.map((e) => [e.docId, e.stateVector]));
      for (const r of out) if (r.status === 'written' || r.status === 'unchanged') store.noteStored(r.docId, sv.get(r.docId)!);
      return out.map((r) => ({ docId: r.docId, status: r.status, reason: r.reason ?? undefined }));
    },
    coldApply: (id, u) => store.applyUpdate(id, u),
    haveDocs: async () => (await cmd.listYjsStateVectors(epoch)).map((e) => e.docId),
    push: async (items) => (await api.batchPushDocs(reg.vaultId ?? '', items)) as unknown as PushAnswer[],
    confirmEmpty: (ids) => api.confirmEmptyNotes(reg.vaultId ?? '', ids),
    refreshChannel: () => content.refreshChannel(),
    acquire: async (docId, path) => {
      const b = await NoteBridge.open(vaultBridgeIo(), { docId, path, seedFromFile: false, exclusive: true });
      bridges.set(docId, b);
      return b;
    },
    release: async (docId) => {
      const b = bridges.get(docId);
      bridges.delete(docId);
      if (!b) return;
      await b.flushEgest().catch(() => {});
      await b.whenPersisted().catch(() => {});
      b.destroy();
    },
    readFile: (p) => cmd.readNote(p, epoch),
    fileSize: async (p) => {
      try {
        return (await cmd.fileStat(p, epoch)).size;
      } catch {
        return null;
      }
    },
    storedStateEmpty: async (id) => (await storedText(id, epoch)) === '',
    discardLocalCrdt: async (id) => {
      store.drop(id);
      await cmd.clearYjsDoc(id, epoch);
    },
    mergeFresh: async (docId, path, update) => {
      // the open note's editor is its only writer; it merges the server's state itself
      if (content.openDocId() === docId) throw new Error('the note is open');
      store.drop(docId);
      await cmd.clearYjsDoc(docId, epoch);
      // the team's text wins the file; a copy the bridge keeps of this device's is a review item
      const unnamed = registerAttribution(path, { kind: 'conflictKeptServer', docId });
      const b = await NoteBridge.open(vaultBridgeIo(), { docId, path, seedFromFile: false, exclusive: true }).catch((e) => {
        unnamed();
        throw e;
      });
      try {
        b.applyRemote(update);
        await b.ingestNow();
        await b.flushEgest();
        await b.whenPersisted();
      } finally {
        b.destroy();
        unnamed();
      }
    },
    uploadEach: (notes) => content.uploadEach(notes, { force: true }),
    openDocId: () => content.openDocId(),
    backoff: content.holds,
    arrivalsCreated: () => syncListeners.registryChanged(),
    log: (level, event, message) => c.addLog(level, event, message),
    progress: c.progressSink(),
    shouldStop: () => content.stopped || !scope.current(),
  });
}

function makeParts(scope: CoordinatorScope, c: SyncCoordinatorImpl, userId: string, basis: SyncBasis): CoordinatorParts & { openNote: EditorNote } {
  const api = apiClient();
  const epoch = scope.vaultEpoch;
  let local: LocalStructure | null = null;
  let reg: VaultRegistry | null = null;
  // revocations count as the server's word only while the channel is live and
  // permissions changed within the last minute
  let permissionsChangedAt = -Infinity;
  const revoked = new Set<string>();
  const seeds = seedBookkeeping(SEED_BOOKKEEPERS);
  let released: { docId: string } | null = null;
  const host: RegistryHost = {
    localUserId: () => userId,
    confirmVaultRoot: async () => (local ? local.confirmVaultRoot() : true),
    stale: () => !scope.current() || !!local?.isVaultRootMissing(),
    revocationAuthority: () => c.channelState() === 'synced' && Date.now() - permissionsChangedAt <= REVOCATION_AUTHORITY_MS,
    authoritativeRevoked: () => (revoked.size ? new Set(revoked) : null),
    revocationRefused: () => {},
    releaseDoc: async (id) => {
      released = (await releaseDocOf(id, store)) ? { docId: id } : null;
    },
    notePathChanged: (id, from, to) => {
      c.addLog('info', 'moved', `${from} → ${to}`, { docId: id, path: to });
      syncListeners.notePathChanged(from, to);
      // the note was closed for the move: it opens again where it went
      const reopen = released?.docId === id;
      released = null;
      if (reopen && !useAppStore.getState().openNotePath) void useAppStore.getState().openNoteByPath(to);
    },
    noteRemoved: (id, path, copy, reason) => {
      c.addLog('info', 'removed', `${path} was removed from this device`, { docId: id, path });
      syncListeners.docStates({ [id]: null });
      const self = reason === 'revoked' && selfRevokedDoc(reg, scope.orgId ?? null, id, path);
      syncListeners.noteRemoved({ vaultId: reg?.vaultId ?? null, docId: id, path, reason, trashedTo: copy, ...(self ? { self } : {}) });
    },
    localText: (id) => storedText(id, epoch),
    // the vector the store keeps for the note, without loading it
    localStateVector: (id) => {
      const sv = store.stateVector(id);
      return sv ? decodeStateVector(sv) : null;
    },
    recoverDeletedDoc: (id) => void recoverDeleted(api, reg?.vaultId ?? null, id, epoch),
    materializeContent: (id) => {
      reg?.markUnhydratedPlaceholder(id);
      content.schedule();
    },
    heldDocIds: () => local?.heldDocIds() ?? new Set(),
    bootstrapWillDeliver: (id, missing) =>
      !!content.bulk?.willDeliver(id, missing, {
        reconciling: content.reconciling,
        contentRunning: content.running,
        hasLocalState: basis.localState.has(id),
        // a live channel with its backfill brings the note's update, which writes the file with its content
        channelLive: c.channelState() === 'synced' && c.isEnabled() && !!engine && !engine.isLiveOnly(),
      }),
    fileRemoved: () => {},
    suppressBinaryDelete: () => {},
    recordReview: (kind, docId, path, detail) => reconcileReport.record({ kind, path, docId: docId ?? undefined, detail }),
    selfRevoked: (id) => selfRevokedDoc(reg, scope.orgId ?? null, id),
    noteServerCreated: () => content.schedule(),
    serverFeatures: () => basis.features,
    buildNoteState: (id, path) => buildNoteState(id, path, epoch),
    // the open note's editor and a document the store holds keep their own state: theirs is built from it
    readFreshSeed: async (id, path) =>
      id === content.openDocId() || path === useAppStore.getState().openNotePath || store.stateVector(id) ? null : freshSeed(await cmd.readNote(path, epoch)),
    storeFreshSeeds: (seeds) => storeFreshSeeds(seeds, epoch, store),
    noteSeeded: (id, sv, seed) => {
      const booked = seeds.run(() => noteSeeded(id, seed, epoch)).then((kept) => {
        if (!kept) return host.noteNeedsMerge?.([id], []);
        registry.markPushed(id);
        registry.recordAck(id, sv ?? decodeStateVector(Y.encodeStateVectorFromUpdate(seed.state)));
        content.bulk?.serverEmpty.delete(id);
        content.bulk?.serverBehind.delete(id);
        content.progress.doc(id, 'synced');
      });
      seeds.track(booked);
    },
    noteNeedsMerge: (ids, losers) => {
      losing.add(losers);
      for (const id of ids) content.merges.add(id);
      content.schedule(0);
    },
  };
  // the open note's id as it was opened: a re-bound loser keeps its session until the note closes
  let openedAs: string | null = null;
  const losing = new LoserRelease(
    (l) => {
      store.drop(l);
      void cmd.clearYjsDoc(l, epoch).catch(() => {});
    },
    (l) => l === openedAs || l === content.openDocId(),
  );
  reg = new VaultRegistry(registryApiFrom(api), registryDiskFrom(epoch), host);
  reg.setProgressSink(c.registryProgress());
  reg.setColorListener((m) => syncListeners.itemColors(m));
  reg.setNoteMetaListener((m) => syncListeners.noteMeta(m));
  const registry = reg;
  const content = new ContentSync(registry, scope);
  content.seedsBooked = () => seeds.settled();
  registry.onPushed = (id) => content.holds.pushed(id);
  content.onFailureLog = (level, event, text, docId, path) => c.addLog(level, event, text, { docId, path });
  content.progress = c.progressSink();
  // the registry's own failures leave the run unfinished too
  content.onFinished = (failed, o) => {
    // the channel still brings the team's notes: their download is the rest of this run
    if (downloads.begin()) return;
    c.finishRun(failed + registry.failures().length, o);
  };
  local = new LocalStructure({
    live: () => c.channelState() === 'synced',
    mappedDocId: (p) => registry.getMapping(p)?.docId ?? null,
    mappedCount: () => registry.mappedNotes().length,
    isMappedFolder: (p) => registry.getFolderId(p) != null,
    mappedUnder: (f) => registry.mappedNotes().filter((n) => n.relPath.startsWith(`${f}/`)),
    folderExists: (p) => cmd.folderExists(p).catch(() => false),
    isPushed: (id) => registry.isPushed(id),
    isOwnMove: (p) => registry.isOwnMove(p),
    consumeMaterialized: (p) => registry.consumeMaterialized(p),
    isAttachmentPath: (p) => !isNotePath(p),
    forgetHeldRefusal: (p) => registry.forgetHeldRefusal(p),
    noteExists: (p) => cmd.noteExists(p, epoch),
    vaultRootState: () => cmd.vaultRootState(epoch),
    docText: (id) => storedText(id, epoch),
    sha256Text,
    fileSha: async (p) => sha256Text(await cmd.readNote(p, epoch)),
    renameOnServer: (a, b) => registry.renamePath(a, b),
    rebind: (p, id) => cmd.rebindNoteId(p, id, epoch),
    deleteOnServer: (paths) => registry.deletePaths(paths),
    restoreRefusedDelete: async (p) => void (await cmd.writeNoteIfMissing(p, '', epoch)),
    recordFailure: (p, id, reason) => void registry.recordFailure({ kind: 'inbound', path: p, docId: id, reason, code: null }),
    queueSend: (id) => {
      const p = registry.pathForDocId(id);
      if (p) content.changedPaths([p]);
    },
    forgetDoc: () => {},
    pathChanged: () => {},
    pull: (reason) => c.handleRegistryChanged(reason),
    log: (text, level) => c.addLog(level ?? 'info', 'structure', text),
    showError: (text) => c.addLog('error', 'structure', text),
    notice: () => {
      const held = local?.pendingDeleteDecision().length ?? 0;
      syncListeners.structureNotice({ rootMissing: !!local?.isVaultRootMissing(), pendingDelete: held ? { count: held } : null });
    },
  });
  const store = new VaultDocStore({
    resolvePath: (id) => registry.pathForDocId(id),
    io: vaultBridgeIo(),
    onConverged: (id) => registry.markPushed(id),
    // a teammate's update met an edit made outside the app: the merged text is owed to the server
    onExternalMerge: (id) => {
      const p = registry.pathForDocId(id);
      if (!p || !scope.current()) return;
      content.bulk?.serverBehind.add(id);
      c.addLog('info', 'external-merge', 'Merged an edit made outside ORLA Quill — sending the result', { docId: id, path: p });
      content.changedPaths([p], { local: true });
    },
    createDeferred: async (id, path, update) => (await content.bulk?.createDeferred(id, path, update)) ?? null,
  });
  let engine: VaultSyncEngine | null = null;
  const downloads = new DownloadPhase({
    sink: () => content.progress,
    counts: () => engine?.inboundProgress ?? null,
    settled: () => !engine || engine.backfillSettled,
    busy: () => content.running,
    channelSynced: () => c.channelState() === 'synced',
    ended: () => {
      content.heldForChannel = false;
      content.schedule(0);
    },
    stalled: () => c.finishRun(0, { error: true }),
  });
  content.backfillPending = () => !!engine && !engine.backfillSettled;
  content.onHeldForChannel = () => void downloads.begin();
  const published = publisher(registry, scope);
  const brake = new SyncBrake({
    log: (level, text) => c.addLog(level === 'warn' ? 'warn' : 'info', 'brake', text),
    onEnter: () => brake.state && syncListeners.syncPause({ since: brake.state.since, until: brake.state.until, count: brake.state.count ?? undefined }),
    onLift: () => syncListeners.syncPause(null),
  });
  const files = attachmentPartsFor({
    api,
    scope,
    registry,
    live: () => c.channelState() === 'synced',
    onServerChanged: () => c.handleRegistryChanged('attachments'),
    features: () => basis.features,
    folderMovePending: () => !!local?.folderMovePending(),
  });
  if (basis.bulkRoutes) content.bulk = makeBulk(api, registry, store, content, scope, c);
  content.pullFirst = () => c.handleRegistryChanged('reauth');
  // the open note's session asks for a fresh token when permissions change, so its access follows at once
  let openSession: NoteSession | null = null;
  const openNote = new EditorNote({
    docIdOf: (p) => (scope.current() && registry.vaultId ? (registry.getMapping(p)?.docId ?? null) : null),
    store,
    connect: (docId, doc, onStatus) =>
      (openSession = new NoteSession({
        api,
        vaultId: registry.vaultId ?? '',
        docId,
        doc,
        onStatus,
        onPending: (p) => syncListeners.activity(p),
        onReceived: () => syncListeners.received(),
        onAccess: (ro) => readOnlyNotices.access(docId, ro),
        onSessionRejected: () => syncListeners.sessionRejected(),
      })),
    user: me,
    hooks: {
      readFile: (p) => cmd.readNote(p, epoch),
      keepReadOnlyCopy: async (docId, p, text) => {
        let reason = 'edit could not be sent: no write access';
        try {
          reason += `; copy saved to ${await cmd.writeTrashCopy(p, cmd.trashStamp(), text, epoch)}`;
        } catch {
          reason += '; the local copy could not be saved either';
        }
        registry.recordFailure({ kind: 'inbound', path: p, docId, reason, code: null });
      },
      confirmed: (docId, sv, readOnly) => {
        if (!scope.current()) return;
        registry.markPushed(docId);
        if (!readOnly) registry.recordAck(docId, decodeStateVector(sv));
      },
      docState: (docId, st) => scope.current() && content.progress.doc(docId, st),
    },
    closed: (docId) => {
      openedAs = content.openDocId();
      if (scope.current()) content.noteClosed(docId);
    },
  });
  content.openDocId = () => {
    if (openNote.docId) return openNote.docId;
    const p = useAppStore.getState().openNotePath;
    return p ? (registry.getMapping(p)?.docId ?? null) : null;
  };
  openedAs = content.openDocId();
  // Once live, the notes whose file changed while the app was closed are compared with their documents once.
  let closedAppScanned = false;
  const closedAppEdits = () => {
    if (closedAppScanned || !c.isEnabled() || !scope.current() || c.channelState() !== 'synced') return;
    closedAppScanned = true;
    void pushClosedAppEdits({
      isLive: () => c.channelState() === 'synced' && c.isEnabled(),
      isCurrent: () => scope.current(),
      mappedNotes: () => registry.mappedNotes(),
      listDiskDrift: async (notes) =>
        (await cmd.listDiskDrift(notes.map((n) => ({ docId: n.docId, path: n.relPath })), epoch)).map((d) => ({ docId: d.docId, relPath: d.path, fileHash: d.sha256 })),
      openDocId: () => content.openDocId(),
      failedPermanently: (id) => !!content.bulk?.failures.get(id)?.permanent || content.holds.access.has(id),
      isReadOnlyPath: (p) => lockedForEditing(useAppStore.getState().lockMap, p),
      mayEdit: async (id) => {
        try {
          const t = (await api.syncToken(id)) as { readOnly?: unknown; permission?: unknown };
          return t.readOnly !== true && (t.permission === undefined || t.permission === 'edit');
        } catch {
          return false;
        }
      },
      docText: (id) => storedText(id, epoch),
      fileText: (p) => cmd.readNote(p, epoch),
      setDiskBase: async (id, hash) => void (await cmd.setDiskBase(id, hash, epoch)),
      sha256: sha256Text,
      enqueue: (items) => {
        const line = `Queued ${items.length} notes edited while closed`;
        c.addLog('info', 'closed-app', line);
        // the sync log lives in the page only; the console keeps it for a report
        console.info(`[sync] ${line}`);
        content.changedPaths(
          items.map((i) => i.relPath),
          { local: true },
        );
      },
      whenQueueDrained: () => content.whenIdle(),
      log: (line) => console.info(`[sync] ${line}`),
    }).catch((e) => console.warn('[sync] closed-app edit scan failed', e));
  };
  const bulkAfter = () => {
    // the channel was held to live updates while the download ran; now it takes its backfill
    if (engine?.isLiveOnly()) engine.reconnect({ liveOnly: false });
  };
  const voice = new VoiceLink((h, pcm) => engine?.sendVoice(h, pcm) ?? false);
  const presence = vaultPresenceFor(registry, (p) => engine?.setPresence(p));
  const guard = readOnlyGuardFor({ api, registry, store, content, epoch, log: (t) => c.addLog('info', 'read-only', t) });
  // a rebase refused while its note was open runs once the note closes; so does the release of an open loser
  const unwatchOpen = useAppStore.subscribe((s, prev) => {
    if (s.openNotePath === prev.openNotePath) return;
    openedAs = content.openDocId();
    losing.noteClosed();
    if (!guard.rebaseOnClose.size) return;
    void guard.noteClosed((id) => registry.pathForDocId(id)).catch((e) => console.warn('[sync] read-only rebase after close failed', e));
  });
  return {
    openNote,
    voice,
    registry,
    local,
    ...files,
    content: {
      started: () => {
        if (!registry.vaultId || engine) return;
        closedAppNotice(registry.lastPassFound, (text) => c.addLog('info', 'closed-app', text));
        bootMarkOnce('channel-start');
        engine = new VaultSyncEngine({
          api,
          vaultId: registry.vaultId,
          sink: store,
          fileDocIds: () => registry.fileDocIds(),
          heldNoteIds: () => registry.allDocIds(),
          liveOnly: !!content.bulk && registry.allDocIds().length >= BULK_THRESHOLD,
          onBootstrapRequired: () => {
            if (!content.bulk) return;
            content.bulk.downloadPending = true;
            c.handleRegistryChanged('reauth');
          },
          onStatus: (s) => {
            if (s !== 'synced') presence.clearRemote();
            // the server answers again: edits that failed while it was away go now, not after their wait
            if (content.holds.channelStatus(s)) content.schedule();
            // a channel that dropped mid-backfill no longer holds the run back
            if (content.heldForChannel && !content.backfillPending()) {
              content.heldForChannel = false;
              content.schedule(0);
            }
            // updates no longer come: what was left to them is written now
            if (s !== 'synced') void content.bulk?.flushArrivals().catch(() => {});
            c.setChannelStatus(s === 'idle' ? 'offline' : s);
            // after the status is published: the scan checks it and runs only once
            if (s === 'synced') closedAppEdits();
          },
          onRegistryChanged: (meta) => !meta && c.handleRegistryChanged('registry-frame'),
          onServerTombstones: (ids) => {
            registry.noteServerTombstones(ids);
            c.handleRegistryChanged('registry-frame');
          },
          onServerCovered: (pairs) => {
            for (const [id, b64] of pairs) {
              const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
              try {
                registry.recordAck(id, decodeStateVector(bytes));
              } catch {
                /* a vector that does not decode acknowledges nothing */
              }
            }
          },
          onActivityChanged: () => c.activityChanged(),
          onMemberJoined: (name) => syncListeners.memberJoined(name),
          onMemberRemoved: (m) => syncListeners.memberRemoved(m),
          onOrgChanged: (change) => syncListeners.orgChanged(scope.orgId ?? null, change),
          onAppearanceChanged: ({ orgId, settings }) => (!orgId || orgId === scope.orgId) && syncListeners.appearanceChanged(orgId ?? null, settings),
          onAclChanged: () => {
            permissionsChangedAt = Date.now();
            c.addLog('info', 'reauth', 'Permissions changed — re-checking access');
            content.holds.permissionChanged();
            registry.retryHeldRefusals();
            syncListeners.permissionChange();
            openSession?.refreshAccess();
            c.handleRegistryChanged('reauth');
            files.attachments.scheduleReconcile();
          },
          onServerRevoked: (ids) => {
            for (const id of ids) revoked.add(id);
            c.handleRegistryChanged('acl-revoked');
          },
          onBrake: (b) => brake.frame(b),
          onSessionRejected: () => syncListeners.sessionRejected(),
          onServerRejected: (docId, reason) => {
            const p = registry.pathForDocId(docId);
            if (reason !== 'read_only' || !p) return;
            void guard.handleRejected(docId, p).catch((e) => console.warn('[sync] read-only handling failed', e));
          },
          onVoice: (v) => voice.receive(v),
          onPresence: (p) => presence.remote(p),
          onInboundProgress: (_done, total) => downloads.progress(total),
          onInboundIdle: () => {
            if (downloads.running) downloads.idle();
            else if (content.heldForChannel) {
              content.heldForChannel = false;
              content.schedule(0);
            }
          },
          onVersionAvailable: (v) => updateHint(v),
          onServerDrop: (id) => revoked.add(id),
          onServerEmpty: (ids, truncated) => {
            if (!content.bulk) return content.schedule(0);
            void content.bulk.serverAskedFor(ids, truncated).finally(() => content.schedule(0));
          },
          onServerBehind: (ids) => {
            for (const id of ids) {
              content.bulk?.serverBehind.add(id);
              const p = registry.pathForDocId(id);
              if (p) content.changedPaths([p]);
            }
          },
        });
        content.refreshChannel = () => engine?.refresh();
        engine.start();
        presence.announce(true);
        if (content.bulk && registry.mappedNotes().length >= BULK_THRESHOLD) void content.runBulk(bulkAfter);
        else {
          void content.bulk?.materializeDeferred();
          content.schedule(0);
        }
      },
      pulled: () => {
        // updates that came before their note was mapped apply now; a note left to the channel gets its content from them
        void store.settleParked().then(() => store.refetchOverflowed(engine));
        if (content.bulk?.downloadPending && !content.running) {
          engine?.reconnect({ liveOnly: true });
          void content.runBulk(bulkAfter);
        } else content.schedule();
        files.attachments.scheduleReconcile();
        published.afterPull();
        presence.mappingChanged();
      },
      changed: (paths) => content.changedPaths(paths, { local: true }),
      stop: () => content.stop(),
      busy: () => content.running || downloads.running,
      forget: (id) => content.holds.retryDoc(id),
      retry: () => {
        // refusals are handled anew and the refused edits go out again
        guard.forget();
        content.holds.retryAll();
        registry.retryHeldRefusals();
      },
    },
    channel: {
      stop: () => {
        unwatchOpen();
        downloads.stop();
        presence.stop();
        losing.clear();
        brake.dispose();
        engine?.stop();
        void store.destroyAll();
      },
    },
  };
}

export const CONTENT_WAIT_TRIES = 120;
export const CONTENT_WAIT_MS = 500;

/** Read-only refusals from the channel: the local text is kept, then the note takes the server's copy. */
function readOnlyGuardFor(o: { api: ReturnType<typeof apiClient>; registry: VaultRegistry; store: VaultDocStore; content: ContentSync; epoch: number | null; log(text: string): void }) {
  const { api, registry, store, content, epoch } = o;
  const fetched = new Map<string, Uint8Array>();
  const pathOf = (id: string) => {
    const p = registry.pathForDocId(id);
    if (!p) throw new Error(`${id} is no longer mapped`);
    return p;
  };
  return new ReadOnlyGuard({
    isOpen: (id) => content.openDocId() === id,
    fileText: (id) => cmd.readNote(pathOf(id), epoch).catch(() => null),
    docText: (id) => storedText(id, epoch),
    userEdited: (id) => content.edited.has(id),
    fetchServerText: async (id) => {
      const r = await serverCopyOf(api, registry.vaultId ?? '', id);
      fetched.set(id, r.update);
      return r.text;
    },
    keepCopy: (id, text) => cmd.writeTrashCopy(pathOf(id), cmd.trashStamp(), text, epoch),
    replaceWithServer: async (id, text) => {
      const update = fetched.get(id);
      fetched.delete(id);
      if (!update) throw new Error(`no server copy of ${id}`);
      // a content run holding the note would write its old text back
      for (let i = 0; i < CONTENT_WAIT_TRIES && content.running; i++) await new Promise((ok) => setTimeout(ok, CONTENT_WAIT_MS));
      if (content.openDocId() === id) throw new Error('the note is open');
      const path = pathOf(id);
      store.drop(id);
      await cmd.clearYjsDoc(id, epoch);
      await cmd.writeNote(path, text, epoch, id);
      const b = await NoteBridge.open(vaultBridgeIo(), { docId: id, path, seedFromFile: false, exclusive: true });
      try {
        b.applyRemote(update);
        await b.flushEgest();
        await b.whenPersisted();
      } finally {
        b.destroy();
      }
      content.edited.delete(id);
      content.holds.access.delete(id);
      registry.markPushed(id);
      registry.recordAck(id, decodeStateVector(Y.encodeStateVectorFromUpdate(update)));
    },
    recordReview: (id, detail) => reconcileReport.record({ kind: 'keptLocally', path: registry.pathForDocId(id) ?? '', docId: id, detail }),
    showMessage: (text) => showNotice(text, 'error'),
    recordFailure: (id, reason) => void registry.recordFailure({ kind: 'inbound', path: registry.pathForDocId(id) ?? '', docId: id, reason, code: null }),
    sha256: sha256Text,
    log: (text) => {
      console.info(text);
      o.log(text);
    },
  });
}

/** A read-only note's file that differs: copied once per differing text, told once per note. */
const readOnlyNotices = new ReadOnlyNotices({ show: (t) => showNotice(t, 'error'), dismiss: dismissNotice });

function readOnlyEdits(epoch: number | null): ReadOnlyEditHandler {
  const hook = new ReadOnlyCopyHook({
    sha256: sha256Text,
    writeTrashCopy: (p, text) => cmd.writeTrashCopy(p, cmd.trashStamp(), text, epoch),
    log: (t) => console.info(t),
  });
  const told = new Set<string>();
  return async (docId, path, text) => {
    try {
      const copy = await hook.fileDiffers(docId, path, text);
      if (copy && !told.has(docId)) {
        told.add(docId);
        reconcileReport.record({ kind: 'keptLocally', path, docId, detail: readOnlyDetail(copy) });
        readOnlyNotices.say(docId);
      }
      return true;
    } catch {
      // no copy, no rebase: the file keeps the text
      return false;
    }
  };
}

async function listNotesOf(api: ReturnType<typeof apiClient>, vaultId: string) {
  const d = (await api.listNotes(vaultId)) as unknown;
  const notes = Array.isArray(d) ? d : d && typeof d === 'object' && Array.isArray((d as { notes?: unknown }).notes) ? (d as { notes: unknown[] }).notes : [];
  return { notes: notes.filter((n): n is Record<string, unknown> => !!n && typeof n === 'object') };
}

/** Publishes the registry map and held refusals after each pull, when they changed. */
function publisher(reg: VaultRegistry, scope: CoordinatorScope) {
  let lastMap = '';
  let lastRefusals = '';
  let run = 0;
  return {
    afterPull() {
      if (!scope.current()) return;
      const notes = reg.mappedNotes();
      const sig = notes.map((n) => `${n.relPath}\u0000${n.docId}`).sort().join('\u0001');
      if (sig !== lastMap) {
        lastMap = sig;
        syncListeners.registryMap(new Map(notes.map((n) => [n.relPath, n.docId])));
        syncListeners.registryChanged();
      }
      const held = reg.heldRefusals();
      const key = held.map((f) => `${f.path}\u0000${f.code ?? ''}`).sort().join('\u0001');
      if (key === lastRefusals) return;
      lastRefusals = key;
      const summary = refusalSummary(held);
      setCreateRefusal(summary ? { ...summary, run: ++run } : null);
    },
  };
}

/** The open note closes first (its editor bridge with it), then the store lets the document go; answers whether it was open. */
async function releaseDocOf(docId: string, store: VaultDocStore): Promise<boolean> {
  const st = useAppStore.getState();
  const open = st.openNotePath;
  const closing = !!open && st.docIdByPath[open] === docId;
  if (closing) st.closeNote();
  await store.release(docId);
  return closing;
}

/** The user withdrew this access from the access screens within the last minute. */
function selfRevokedDoc(reg: VaultRegistry | null, orgId: string | null, docId: string, known?: string): boolean {
  const path = known ?? reg?.pathForDocId(docId) ?? null;
  const folderIds: string[] = [];
  if (path && reg) {
    const segs = path.split('/');
    for (let i = 1; i < segs.length; i++) {
      const id = reg.getFolderId(segs.slice(0, i).join('/'));
      if (id) folderIds.push(id);
    }
  }
  return isSelfRevoked({ docId, orgId, vaultId: reg?.vaultId ?? null, folderIds });
}

/** A note a teammate deleted while this device held edits: its stored state is offered to the server once. */
async function recoverDeleted(api: ReturnType<typeof apiClient>, vaultId: string | null, docId: string, epoch: number | null) {
  try {
    const f = await cmd.loadYjsState(docId, epoch);
    const parts = [...(f.snapshot ? [f.snapshot] : []), ...f.updates];
    if (!vaultId || !parts.length) return;
    const update = Y.mergeUpdates(parts);
    const [answer] = (await api.batchPushDocs(vaultId, [{ docId, update: bytesToBase64(update), expectEmpty: false }])) as unknown as PushAnswer[];
    console.info(`[sync] recovery push for deleted ${docId}: ${answer?.status ?? 'no answer'}${answer?.code ? ` (${answer.code})` : ''}`);
  } catch {
    console.info(`[sync] recovery push for deleted ${docId} refused — the local trash copy stands`);
  }
}

/** This device's presence in the vault: the open note and the chosen status, resent as they change. */
function vaultPresenceFor(reg: VaultRegistry, send: (p: PresenceFields) => void) {
  const who = me();
  const presence = new VaultPresence({
    me: { id: who?.id ?? '', name: who?.name ?? 'Someone' },
    send,
    publish: (list) => syncListeners.vaultPresence(list),
    docIdOf: (p) => reg.getMapping(p)?.docId ?? null,
    warn: (t) => console.warn(t),
  });
  const st = useAppStore.getState();
  presence.setStatus(st.activityStatus);
  presence.setViewing(st.openNotePath);
  const off = useAppStore.subscribe((s, prev) => {
    if (s.activityStatus !== prev.activityStatus) presence.setStatus(s.activityStatus);
    if (s.openNotePath !== prev.openNotePath) presence.setViewing(s.openNotePath);
  });
  // The roster can settle this user's colour after the first announcement.
  const offColors = subscribeAvatarCache(() => presence.announce());
  const stop = presence.stop.bind(presence);
  presence.stop = () => {
    off();
    offColors();
    stop();
  };
  return presence;
}

function me() {
  const u = useAppStore.getState().session?.user;
  const id = typeof u?.id === 'string' ? u.id : '';
  if (!id) return null;
  const name = (typeof u?.name === 'string' && u.name) || (typeof u?.email === 'string' && u.email) || 'Someone';
  return presenceIdentity({ id, name, status: useAppStore.getState().activityStatus, image: typeof u?.image === 'string' ? u.image : null });
}

let running: { coordinator: SyncCoordinatorImpl; epoch: number | null } | null = null;
let starts = 0;

async function syncBasis(api: ReturnType<typeof apiClient>, epoch: number | null): Promise<SyncBasis> {
  const [features, states] = await Promise.all([
    readServerFeatures(api.getBaseUrl(), () => api.getHealth()).catch(() => new Set<string>()),
    cmd.listYjsStateVectors(epoch).catch(() => []),
  ]);
  return { features, bulkRoutes: features.has('bootstrap-only'), localState: new Set(states.map((e) => e.docId)) };
}

/** Enables sync of the open vault; answers like the coordinator's enable. */
export async function startVaultSync(o: {
  orgId: string;
  userId: string;
  vault: { path: string; epoch: number | null; name: string };
  seedIfEmpty?: boolean;
}): Promise<{ ok: boolean; reason?: string; seeded?: boolean }> {
  watchIndex();
  stopVaultSync();
  scopes.ensure({ orgId: o.orgId, vaultPath: o.vault.path, vaultEpoch: o.vault.epoch });
  const api = apiClient();
  const mine = ++starts;
  const basis = await syncBasis(api, o.vault.epoch);
  // a later start (another vault) won while the server was asked
  if (mine !== starts) return { ok: false, reason: 'vault changed' };
  let registry: VaultRegistry | null = null;
  let local: LocalStructure | null = null;
  let openNote: EditorNote | null = null;
  const coordinator: SyncCoordinatorImpl & Pick<SyncCoordinator, 'retrySync' | 'releaseDeleteDecision' | 'setItemColor'> = new SyncCoordinatorImpl({
    serverHost: () => {
      try {
        return new URL(api.getBaseUrl()).host;
      } catch {
        return null;
      }
    },
    makeParts: (scope, c) => {
      const parts = makeParts(scope, c, o.userId, basis);
      registry = parts.registry as VaultRegistry;
      local = (parts.local as LocalStructure | undefined) ?? null;
      openNote = parts.openNote;
      return parts;
    },
    indexReady: () =>
      new Promise<void>((ok) => {
        const check = () => (o.vault.epoch == null || readyEpochs.has(o.vault.epoch) ? ok() : setTimeout(check, 500));
        check();
      }),
    // the index's notes stay too: a note not registered yet keeps its history
    sweepDeadDocs: (ids) =>
      sweepDeadDocs({
        registryIds: () => ids,
        noteIds: async () => (await cmd.listNoteTitles(o.vault.epoch)).map((t) => t.id),
        prune: (live) => cmd.pruneYjsDocs(live, o.vault.epoch),
      }),
    flushBridge: (path) => noteBridges().flush(path),
    readFile: (p) => cmd.readNote(p, o.vault.epoch),
    resetHistoryOnServer: async (docId, text) => {
      await api.resetNoteHistory(docId, text);
      return {};
    },
    clearDocState: (id) => cmd.clearYjsDoc(id, o.vault.epoch),
    onStatus: (s) => syncListeners.vaultStatus(s),
    onRegistryMap: (m) => syncListeners.registryMap(m),
    onProgress: (p) => syncListeners.progress(p as SyncProgress | null),
    onDocStates: (m) => syncListeners.docStates(Object.fromEntries(m)),
  });
  // however sync stops, the tree stops lending its changes to this registry
  const stop = coordinator.stop.bind(coordinator);
  let dashboards: (() => void) | null = null;
  let recoveries: (() => void) | null = null;
  coordinator.stop = () => {
    recoveries?.();
    recoveries = null;
    if (running?.coordinator === coordinator) running = null;
    setTreeRegistry(null);
    setServerPathResolver(null);
    dashboards?.();
    dashboards = null;
    setReadOnlyEditHandler(null);
    setCreateRefusal(null);
    stop();
  };
  coordinator.retrySync = () => {
    if (coordinator.retryNow()) syncListeners.progress({ phase: 'registering', done: 0, total: 0 });
  };
  coordinator.releaseDeleteDecision = (mode) => local?.releaseDeleteDecision(mode);
  // From the moment the registry is primed the editor opens mapped notes with their live session.
  const live = () => (running?.coordinator === coordinator && coordinator.isSyncable() ? openNote : null);
  coordinator.willSync = (path) => !!live()?.willSync(path);
  coordinator.prepareOpen = async (path) => {
    await live()?.prepare(path);
  };
  coordinator.openDoc = (bridge, path, onStatus) => {
    const n = live();
    if (n) return n.open(bridge, path, onStatus);
    return openUnsynced(bridge);
  };
  coordinator.closeCurrent = (closing) => openNote?.close(closing);
  coordinator.setItemColor = async (path, color) => {
    const r = registry as VaultRegistry | null;
    if (!r?.vaultId) throw new Error('Connect this vault first.');
    await r.setColor(path, color);
  };
  setCoordinator(coordinator);
  running = { coordinator, epoch: o.vault.epoch };
  const r = await coordinator.enable({ activeOrganizationId: o.orgId }, { path: o.vault.path, epoch: o.vault.epoch, name: o.vault.name, seedIfEmpty: o.seedIfEmpty });
  if (running?.coordinator !== coordinator) return { ok: false, reason: 'vault changed' };
  if (!r.ok || !registry) {
    stopVaultSync();
    return { ok: false, reason: r.ok ? 'vault changed' : r.reason };
  }
  const reg: VaultRegistry = registry;
  setTreeRegistry(treeRegistryFor(reg));
  setReadOnlyEditHandler(readOnlyEdits(o.vault.epoch));
  recoveries = onRecoveryReport((i) => {
    const docId = i.docId ?? reg.getMapping(i.path)?.docId ?? null;
    reconcileReport.record(recoveryReviewItem(i, docId, !!docId && readOnlyDocs.has(docId)));
  });
  if (reg.vaultId) dashboards = installDashboardSync({ vaultId: reg.vaultId, listNotes: (id) => listNotesOf(api, id) });
  setServerPathResolver((type, id) => (type === 'folder' || type === 'vault' ? null : reg.pathForDocId(id)));
  return { ok: true, seeded: r.seeded };
}

export function stopVaultSync() {
  starts++;
  if (!running) return;
  running = null;
  setCoordinator(null);
}
