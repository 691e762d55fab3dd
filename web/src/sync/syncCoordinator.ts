// The one object that runs the sync of the open vault: it owns the registry,
// the local structure handling, the attachment sync and the channel for one
// vault scope at a time, coalesces registry pulls, holds the status steady,
// keeps the sync log and tears everything down in one step.
import { bootMark } from './bootMarks';
import type { FileChange } from '../ipc';
import type { ActivityFailure, SyncCoordinator as Facade, SyncStatus } from './coordinatorFacade';
import { onAttachmentArrived, wantAttachment } from './arrivals';
import { isNotePath } from './fileTypes';
import type { DiskEvent } from './localStructure';
import { noopProgress, SyncProgressReporter, type DocSyncState, type ProgressSink, type ProgressSnapshot } from './progressReporter';
import { realTimers, type Timers } from './timers';
import { setVoiceListener, type VoiceStop } from './voiceLink';

export const PULL_DELAY_MS = 250;
export const PULL_BURST_MS = 1_000;
export const STATUS_HOLD_MS = 400;
export const SWEEP_SPACING_MS = 5_000;
export const SYNC_LOG_MAX = 200;
export const PULL_STREAK_COUNT = 3;
export const PULL_STREAK_MS = 5 * 60_000;
const ACTIVE_PHASES = new Set(['registering', 'removing', 'uploading', 'downloading']);

export type ChannelStatus = 'synced' | 'read-only' | 'connecting' | 'offline' | 'no-access' | 'deleted' | 'too-large' | 'error';

export interface SyncLogEntry {
  level: 'info' | 'warn' | 'error';
  event: string;
  message: string;
  docId: string | null;
  path: string | null;
  at: number;
  count: number;
}

export interface CoordinatorScope {
  orgId: string;
  vaultPath: string;
  vaultEpoch: number | null;
  serverVaultId: string | null;
  current(): boolean;
}

export interface CoordinatorParts {
  registry: {
    primeLocal(orgId: string): Promise<boolean>;
    reconcile(o: { organizationId: string; vaultName: string; seedIfEmpty?: boolean }): Promise<{ changed: boolean; seeded?: boolean } | null>;
    pull(): Promise<{ changed: boolean } | null>;
    allDocIds(): string[];
    pathForDocId(docId: string): string | null;
    unmarkPushed(docId: string): void;
    isPushed?(docId: string): boolean;
    heldRefusals?(): ReadonlyArray<unknown>;
    /** When the next item held after a failed create may go again, or null. */
    nextHoldDue?(): number | null;
    failures?(): ReadonlyArray<{ kind: string; path: string; docId: string | null; reason: string }>;
    reset(): void;
    readonly vaultId: string | null;
  };
  local?: { handleLocalFilesChanged(e: readonly DiskEvent[]): void; checkVaultRoot(): Promise<boolean>; isVaultRootMissing(): boolean; dispose(): void };
  attachments?: {
    reconcile(): Promise<unknown>;
    scheduleReconcile(): void;
    stop(): void;
    handleFilesIndexed?(paths: string[]): void;
    retryFiles?(paths: string[]): Promise<unknown>;
    failedPaths?(): string[];
    recheckEmbedUploads?(): void;
    forgetTextRefusals?(): void;
  };
  binaryDeletes?: { noteChanged(path: string): void; stop(): void };
  embeds?: { nudge(): unknown; stop(): void };
  channel?: { stop(): void };
  /** `busy`: a bulk phase, content run or download runs and owns the progress record. */
  /** `forget`: a note's retry waits end; `retry`: "Sync now" for every note. */
  content?: { started(): void; pulled(): void; changed(paths: string[]): void; stop(): void; busy?(): boolean; retry?(): void; forget?(docId: string): void };
  voice?: { startBroadcast(): Promise<VoiceStop>; stop(): void };
}

export interface CoordinatorDeps {
  timers?: Timers;
  serverHost(): string | null;
  /** Builds the parts of one vault; the coordinator owns and stops them. */
  makeParts(scope: CoordinatorScope, c: SyncCoordinatorImpl): CoordinatorParts;
  /** Resolves once the vault's index reported that it is complete. */
  indexReady(scope: CoordinatorScope): Promise<void>;
  sweepDeadDocs(liveIds: string[]): Promise<unknown>;
  flushBridge(path: string): Promise<void>;
  readFile(path: string): Promise<string>;
  resetHistoryOnServer(docId: string, text: string): Promise<{ bytesFreed?: number; bytesBefore?: number }>;
  clearDocState(docId: string): Promise<unknown>;
  onStatus?(s: SyncStatus | ChannelStatus): void;
  onProgress?(p: ProgressSnapshot | null): void;
  onDocStates?(m: Map<string, DocSyncState>): void;
  onRegistryMap?(m: Map<string, string>): void;
}

export class SyncCoordinatorImpl implements Facade {
  private scope: (CoordinatorScope & { stop(): void }) | null = null;
  private parts: CoordinatorParts | null = null;
  private enabled = false;
  private primed = false;
  private pulledOnce = false;
  private indexIsReady = false;
  private channelStatus: ChannelStatus = 'connecting';
  private published: SyncStatus | ChannelStatus = 'local only';
  private holdTimer: unknown = null;
  private pullTimer: unknown = null;
  private heldTimer: unknown = null;
  private heldAt: number | null = null;
  private burstStart = 0;
  private pulling: Promise<void> | null = null;
  private pullAgain = false;
  /** The end of a run that came while a registry pass was in flight: told once the pass is over. */
  private runEndOwed: (() => void) | null = null;
  private pullFailures: { count: number; since: number; reason: string } | null = null;
  private lastSweep = -Infinity;
  private sweepTimer: unknown = null;
  private log: SyncLogEntry[] = [];
  private logListeners = new Set<(l: SyncLogEntry[]) => void>();
  private epoch = 0;
  private progress: SyncProgressReporter | null = null;
  private removal: SyncProgressReporter | null = null;
  private removing = false;
  private announced = false;
  private readonly t: Timers;
  /** Set once the registry is ready; unset, the note opens with local presence only. */
  openDoc?: Facade['openDoc'];
  willSync?: Facade['willSync'];
  prepareOpen?: Facade['prepareOpen'];
  closeCurrent?: Facade['closeCurrent'];

  constructor(private readonly d: CoordinatorDeps) {
    this.t = d.timers ?? realTimers;
  }

  // ---- enable / disable

  async enable(session: { activeOrganizationId: string | null }, vault: { orgId?: string; path: string; epoch: number | null; name: string; seedIfEmpty?: boolean }) {
    const orgId = session.activeOrganizationId;
    if (!orgId) {
      this.disable();
      return { ok: false as const, reason: 'no active organization' };
    }
    this.teardown();
    const mine = ++this.epoch;
    const scope = {
      orgId,
      vaultPath: vault.path,
      vaultEpoch: vault.epoch,
      serverVaultId: null as string | null,
      current: () => this.epoch === mine && this.scope === scope,
      stop: () => {},
    };
    this.scope = scope;
    const tracker = () => new SyncProgressReporter({ onProgress: (p) => p && this.d.onProgress?.(p), extras: (phase) => this.progressExtras(phase), onDocState: (m) => this.d.onDocStates?.(m), timers: this.t });
    this.progress = tracker();
    this.removal = tracker();
    const parts = this.d.makeParts(scope, this);
    this.parts = parts;
    void this.d.indexReady(scope).then(() => {
      if (!scope.current()) return;
      this.indexIsReady = true;
      this.requestSweep();
    });
    try {
      if (await parts.registry.primeLocal(orgId)) {
        if (!scope.current()) return { ok: false as const, reason: 'vault changed' };
        this.primed = true;
        bootMark('sync-primed');
      }
      const r = await parts.registry.reconcile({ organizationId: orgId, vaultName: vault.name, seedIfEmpty: vault.seedIfEmpty });
      if (!scope.current()) return { ok: false as const, reason: 'vault changed' };
      scope.serverVaultId = parts.registry.vaultId;
      this.enabled = true;
      this.primed = false;
      this.pulledOnce = r != null;
      this.armHeldRetry();
      this.requestSweep();
      parts.attachments?.reconcile().catch(() => console.warn('[attachments] initial reconcile failed'));
      parts.content?.started();
      return { ok: true as const, seeded: !!r?.seeded, scope };
    } catch (e) {
      if (scope.current()) this.disable();
      return { ok: false as const, reason: e instanceof Error ? e.message : String(e) };
    }
  }

  disable() {
    this.teardown();
  }
  isEnabled = () => this.enabled;
  isSyncable = () => this.enabled || this.primed;
  currentScope = () => this.scope;
  serverVaultId = () => (this.enabled ? this.scope?.serverVaultId ?? null : null);

  private teardown() {
    for (const h of [this.holdTimer, this.pullTimer, this.sweepTimer, this.heldTimer]) if (h != null) this.t.clearTimeout(h);
    this.holdTimer = this.pullTimer = this.sweepTimer = this.heldTimer = null;
    this.heldAt = null;
    const p = this.parts;
    this.parts = null;
    this.scope = null;
    this.epoch++;
    if (p) {
      p.content?.stop();
      p.channel?.stop();
      p.voice?.stop();
      p.attachments?.stop();
      p.binaryDeletes?.stop();
      p.embeds?.stop();
      p.local?.dispose();
      p.registry.reset();
      this.d.onRegistryMap?.(new Map());
      this.d.onProgress?.(null);
    }
    this.progress?.dispose();
    this.removal?.dispose();
    this.progress = this.removal = null;
    this.removing = this.announced = false;
    this.enabled = this.primed = this.pulledOnce = this.indexIsReady = false;
    this.pullFailures = null;
    this.pulling = null;
    this.pullAgain = false;
    this.runEndOwed = null;
    this.lastSweep = -Infinity;
    this.log = [];
    this.channelStatus = 'connecting';
    this.tellLog();
  }

  // ---- status

  status(): SyncStatus {
    if (!this.isSyncable()) return 'local only';
    const s = this.published;
    return s === 'synced' || s === 'read-only' ? 'idle' : s === 'connecting' ? 'syncing' : s === 'offline' ? 'offline' : s === 'local only' ? 'local only' : 'error';
  }
  channelState = () => this.published;

  setChannelStatus(s: ChannelStatus) {
    this.channelStatus = s;
    const next = s === 'synced' || s === 'connecting' || s === 'no-access' || s === 'error' ? s : s === 'read-only' ? 'read-only' : 'offline';
    if (next === this.published) {
      if (this.holdTimer != null) this.t.clearTimeout(this.holdTimer);
      this.holdTimer = null;
      return;
    }
    const leavingGood = this.published === 'synced' || this.published === 'read-only';
    if (!leavingGood) return this.publish(next);
    if (this.holdTimer != null) return;
    this.holdTimer = this.t.setTimeout(() => {
      this.holdTimer = null;
      const now = this.channelStatus === 'read-only' ? 'read-only' : this.channelStatus;
      if (now !== this.published) this.publish(now);
    }, STATUS_HOLD_MS);
  }

  private publish(s: ChannelStatus) {
    this.published = s;
    const host = this.d.serverHost() ?? 'the server';
    const texts: Partial<Record<ChannelStatus, [SyncLogEntry['level'], string]>> = {
      synced: ['info', `Connected to ${host}`],
      offline: ['warn', 'Connection lost — reconnecting'],
      'read-only': ['info', 'You have view-only access here — your edits stay on this device'],
      'no-access': ['error', 'The server refused access to this vault'],
      deleted: ['error', 'The open note no longer exists on the server'],
      'too-large': ['error', 'The open note is too large for the server to accept'],
      error: ['error', 'The server could not be reached — retrying'],
    };
    const t = texts[s];
    if (t) this.addLog(t[0], 'status', t[1]);
    this.d.onStatus?.(s);
    if (s === 'synced') this.handleRegistryChanged('channel-synced');
  }

  // ---- registry pulls

  /** "Sync now": refusals are released and a pull runs, unless a content run is busy; answers whether it ran. */
  retryNow(): boolean {
    if (!this.enabled || !this.scope?.current() || this.parts?.content?.busy?.()) return false;
    this.addLog('info', 'retry', 'Sync now requested');
    this.parts?.content?.retry?.();
    // files whose transfer failed go again, their refusals dropped
    const files = this.parts?.attachments;
    const failed = files?.failedPaths?.() ?? [];
    if (failed.length) void files?.retryFiles?.(failed).catch((e) => console.warn('[attachments] retry failed', e));
    this.handleRegistryChanged('manual-retry');
    return true;
  }

  // ---- activity

  private activityListeners = new Set<() => void>();
  private failureSeen = new Map<string, number>();

  onActivityChanged(listener: () => void): () => void {
    this.activityListeners.add(listener);
    return () => void this.activityListeners.delete(listener);
  }
  /** The server or the registry has something new for the activity feed. */
  activityChanged() {
    for (const l of [...this.activityListeners]) {
      try {
        l();
      } catch (e) {
        console.warn('[sync] activity listener failed', e);
      }
    }
  }
  /** Registry failures still standing; each keeps the time it was first seen. */
  activityFailures(): ActivityFailure[] {
    const list = this.enabled ? this.parts?.registry.failures?.() ?? [] : [];
    const now = Date.now();
    const keys = new Set<string>();
    const out = list.map((f) => {
      const key = `${f.kind}:${f.docId ?? f.path}`;
      keys.add(key);
      if (!this.failureSeen.has(key)) this.failureSeen.set(key, now);
      // a refusal the server keeps holding is not worth a retry button
      return { key, docId: f.docId, path: f.path, reason: f.reason, at: this.failureSeen.get(key)!, retryable: f.kind !== 'inbound-blocked' && !!f.docId };
    });
    for (const k of [...this.failureSeen.keys()]) if (!keys.has(k)) this.failureSeen.delete(k);
    return out;
  }
  /** Sends one note again; false when its failure has settled meanwhile. */
  retryDoc(docId: string): boolean {
    const path = this.enabled ? this.parts?.registry.failures?.().find((f) => f.docId === docId)?.path ?? this.parts?.registry.pathForDocId(docId) : null;
    if (!path || !this.parts?.registry.failures?.().some((f) => f.docId === docId)) return false;
    this.parts.content?.forget?.(docId);
    this.parts.registry.unmarkPushed(docId);
    this.parts.content?.changed([path]);
    this.handleRegistryChanged('retry-note');
    return true;
  }

  handleRegistryChanged(reason: string) {
    this.parts?.embeds?.nudge();
    // access may have changed: what the server refused a moment ago is offered again
    if (reason === 'reauth' || reason === 'acl-revoked' || reason === 'channel-synced') this.parts?.attachments?.recheckEmbedUploads?.();
    if (reason === 'reauth' || reason === 'acl-revoked') this.parts?.attachments?.forgetTextRefusals?.();
    console.info(`[sync] registry pull requested (${reason})`);
    if (!this.enabled || !this.scope?.current() || this.parts?.local?.isVaultRootMissing()) return;
    const now = this.t.now();
    if (this.pullTimer != null && now - this.burstStart >= PULL_BURST_MS) return;
    if (this.pullTimer == null) this.burstStart = now;
    else this.t.clearTimeout(this.pullTimer);
    this.pullTimer = this.t.setTimeout(() => {
      this.pullTimer = null;
      void this.runPull();
    }, PULL_DELAY_MS);
  }

  private runPull(): Promise<void> {
    if (this.pulling) {
      this.pullAgain = true;
      return this.pulling;
    }
    const scope = this.scope;
    const parts = this.parts;
    if (!scope || !parts) return Promise.resolve();
    this.pulling = (async () => {
      do {
        this.pullAgain = false;
        try {
          const r = await parts.registry.pull();
          if (!scope.current()) return;
          if (r) {
            this.pulledOnce = true;
            this.pullFailures = null;
            if (r.changed) parts.attachments?.scheduleReconcile();
            parts.content?.pulled();
            this.requestSweep();
          }
        } catch (e) {
          if (!scope.current()) return;
          console.warn('[sync] registry pull failed', e);
          this.notePullFailure(e);
        }
      } while (this.pullAgain && scope.current());
    })().finally(() => {
      if (this.scope !== scope) return;
      this.pulling = null;
      const end = this.runEndOwed;
      this.runEndOwed = null;
      end?.();
      this.armHeldRetry();
    });
    return this.pulling;
  }
  /** Creates held after a failure (the server away, a refusal) are tried again when their wait ends, without a new change. */
  private armHeldRetry() {
    const at = this.parts?.registry.nextHoldDue?.() ?? null;
    if (at === this.heldAt) return;
    if (this.heldTimer != null) this.t.clearTimeout(this.heldTimer);
    this.heldTimer = null;
    this.heldAt = at;
    if (at == null) return;
    this.heldTimer = this.t.setTimeout(() => {
      this.heldTimer = null;
      this.heldAt = null;
      this.handleRegistryChanged('held-due');
    }, Math.max(0, at - this.t.now()));
  }
  /** Resolves when the pull in flight, if any, is done. */
  settled = () => this.pulling ?? Promise.resolve();

  private notePullFailure(e: unknown) {
    if (this.channelStatus !== 'synced') return;
    const status = (e as { status?: number })?.status;
    if (status === 401 || status === 426) return;
    const now = this.t.now();
    const msg = e instanceof Error ? e.message : String(e);
    const reason = /time(d)? ?out/i.test(msg) ? 'the server took too long to answer' : msg;
    const f = this.pullFailures ?? { count: 0, since: now, reason };
    f.count++;
    f.reason = reason;
    this.pullFailures = f;
  }
  pullFailing = () => !!this.pullFailures && (this.pullFailures.count >= PULL_STREAK_COUNT || this.t.now() - this.pullFailures.since >= PULL_STREAK_MS);

  // ---- garbage sweep: only once the index is complete and the first pull landed

  requestSweep() {
    if (!this.enabled || !this.pulledOnce || !this.indexIsReady || !this.scope?.current() || this.parts?.local?.isVaultRootMissing()) return;
    if (this.sweepTimer != null) return;
    const wait = Math.max(0, this.lastSweep + SWEEP_SPACING_MS - this.t.now());
    const scope = this.scope;
    this.sweepTimer = this.t.setTimeout(() => {
      this.sweepTimer = null;
      if (!scope.current() || !this.parts) return;
      this.lastSweep = this.t.now();
      console.info('[crdt-gc] idle sweep');
      void this.d.sweepDeadDocs(this.parts.registry.allDocIds()).catch(() => {});
    }, wait);
  }

  // ---- sync log

  // ---- progress

  /** The tracker the bulk phases, content runs and downloads feed. */
  progressSink(): ProgressSink {
    const to = () => this.progress ?? noopProgress;
    return {
      phase: (name, total) => {
        this.phaseLog(name);
        to().phase(name, total);
      },
      addTotal: (n) => to().addTotal(n),
      item: (o) => to().item(o),
      bytes: (d, t) => to().bytes(d, t),
      doc: (id, st) => to().doc(id, st),
      forgetDoc: (id) => to().forgetDoc(id),
      flush: () => to().flush(),
      dispose: () => {},
    };
  }

  /** The registry's phases: `removing` has its own tracker; the others wait while a run owns the record. */
  registryProgress(): ProgressSink {
    const main = this.progressSink();
    const quiet = () => !!this.parts?.content?.busy?.();
    const target = (): ProgressSink => (this.removing ? (this.removal ?? noopProgress) : quiet() ? noopProgress : main);
    return {
      phase: (name, total) => {
        if (name === 'removing') {
          this.removing = true;
          this.addLog('info', 'progress', 'Updating access — checking local copies');
          this.removal?.phase(name, total);
          return;
        }
        if (this.removing) {
          this.removing = false;
          this.removal?.flush();
          if (this.progress) this.d.onProgress?.(this.progress.snapshot);
        }
        if (!quiet()) main.phase(name, total);
      },
      addTotal: (n) => target().addTotal(n),
      item: (o) => target().item(o),
      bytes: (d, t) => target().bytes(d, t),
      doc: (id, st) => main.doc(id, st),
      forgetDoc: (id) => main.forgetDoc(id),
      flush: () => target().flush(),
      dispose: () => {},
    };
  }

  private progressExtras(phase: string): Partial<ProgressSnapshot> {
    if (phase === 'error') {
      const o: Partial<ProgressSnapshot> = { refused: this.parts?.registry.heldRefusals?.().length ?? 0 };
      if (this.pullFailing()) o.pullFailing = true;
      return o;
    }
    if (ACTIVE_PHASES.has(phase)) return { notUploaded: this.notUploadedCount() };
    return {};
  }
  notUploadedCount(): number {
    const r = this.parts?.registry;
    if (!r?.isPushed) return 0;
    let n = 0;
    for (const id of r.allDocIds()) if (!r.isPushed(id) && r.pathForDocId(id)) n++;
    return n;
  }

  /**
   * A content run ended: the run ends with it unless a registry pass is still
   * registering new notes, whose end it then waits for (the content run that
   * new files' changes start can end long before the pass registering them).
   */
  endRun(end: () => void) {
    if (this.pulling) this.runEndOwed = end;
    else end();
  }

  /** A run ended: `done` without failures, else `error`. */
  finishRun(failed: number, o: { error?: boolean } = {}) {
    const p = this.progress;
    if (!p) return;
    const snap = p.snapshot;
    // a run already done stays so
    if (!failed && !o.error && (snap.phase === 'done' || snap.phase === 'idle')) return;
    if (failed > 0 || o.error) {
      p.phase('error');
      this.addLog('warn', 'progress', failed ? `Sync finished with ${failed} notes not synced` : 'Sync could not finish — the app never reached the server');
    } else {
      p.phase('done');
      this.addLog('info', 'progress', `Sync finished — ${Math.max(0, snap.done - snap.failed)} notes confirmed`);
    }
    p.flush();
    this.announced = false;
  }

  private phaseLog(name: string) {
    if (this.announced || !['registering', 'uploading', 'downloading'].includes(name)) return;
    this.announced = true;
    this.addLog('info', 'progress', 'Checking every note against the server');
  }

  addLog(level: SyncLogEntry['level'], event: string, message: string, o: { docId?: string | null; path?: string | null } = {}) {
    const now = this.t.now();
    const docId = o.docId ?? null;
    const recent = this.log.slice(-12);
    const same = recent.find((e) => e.event === event && e.message === message && e.docId === docId && now - e.at <= 60_000);
    if (same) {
      this.log.splice(this.log.indexOf(same), 1);
      this.log.push({ ...same, at: now, count: same.count + 1, level });
    } else this.log.push({ level, event, message, docId, path: o.path ?? null, at: now, count: 1 });
    if (this.log.length > SYNC_LOG_MAX) this.log.splice(0, this.log.length - SYNC_LOG_MAX);
    this.tellLog();
  }
  syncLog = () => [...this.log];
  onSyncLog(l: (entries: SyncLogEntry[]) => void) {
    this.logListeners.add(l);
    return () => this.logListeners.delete(l);
  }
  private tellLog() {
    for (const l of [...this.logListeners]) {
      try {
        l(this.syncLog());
      } catch (e) {
        console.warn('[sync] sync-log listener threw', e);
      }
    }
  }

  // ---- user actions

  async resetNoteHistory(docId: string): Promise<{ bytesFreed: number }> {
    const scope = this.scope;
    if (!this.enabled || !scope || !this.parts) throw new Error('sync is not enabled for this vault');
    const path = this.parts.registry.pathForDocId(docId);
    if (!path) throw new Error(`no note is mapped to ${docId}`);
    // the file must hold what the editor shows before it is sent
    await this.d.flushBridge(path);
    if (!scope.current()) throw new Error('vault changed');
    const text = await this.d.readFile(path);
    if (!scope.current()) throw new Error('vault changed');
    const r = await this.d.resetHistoryOnServer(docId, text);
    if (!scope.current()) throw new Error('vault changed');
    await this.d.clearDocState(docId);
    this.parts.registry.unmarkPushed(docId);
    const freed = r.bytesFreed ?? 0;
    this.addLog('info', 'reset-history', `Cleared the saved edit history for ${path} and re-sent it from the file`, { docId, path });
    console.info(`[sync] reset history for ${path}: ${((r.bytesBefore ?? freed) / 1_048_576).toFixed(1)} MB → ${(Math.max(0, (r.bytesBefore ?? freed) - freed) / 1024).toFixed(1)} KB`);
    return { bytesFreed: freed };
  }

  // ---- push to talk

  startBroadcast(): Promise<VoiceStop> {
    const v = this.enabled ? this.parts?.voice : undefined;
    return v ? v.startBroadcast() : Promise.reject(new Error('sync is not enabled for this vault'));
  }
  setVoiceListener = setVoiceListener;

  // ---- the shell's facade

  handleLocalChanges(changes: FileChange[]) {
    // the watcher's file flag is not reliable for notes; the name is
    const edited = changes.filter((c) => c.kind === 'modified' && !c.unchanged && isNotePath(c.path)).map((c) => c.path);
    if (edited.length) this.parts?.content?.changed(edited);
    this.parts?.local?.handleLocalFilesChanged(
      changes.map((c) => ({ path: c.path, kind: c.kind, unchanged: c.unchanged, isFile: isNotePath(c.path) ? true : (c.isFile as boolean | undefined) })),
    );
  }
  handleAttachmentChange(change: FileChange) {
    this.parts?.binaryDeletes?.noteChanged(change.path);
    this.parts?.attachments?.scheduleReconcile();
  }
  handleFilesIndexed(paths: string[]) {
    this.parts?.attachments?.handleFilesIndexed?.(paths);
    this.parts?.attachments?.scheduleReconcile();
  }

  checkVaultRoot() {
    void this.parts?.local?.checkVaultRoot();
  }
  /** Mapped notes whose content the server has not taken yet, by path. */
  unsyncedNotePaths(): string[] {
    const r = this.parts?.registry;
    if (!r?.isPushed) return [];
    return r
      .allDocIds()
      .filter((id) => !r.isPushed!(id))
      .map((id) => r.pathForDocId(id))
      .filter((p): p is string => !!p)
      .sort();
  }
  syncsAttachments = () => this.isSyncable() && !!this.parts?.attachments;
  wantAttachment = (path: string) => wantAttachment(path);
  onAttachmentArrived = (l: (path: string) => void) => onAttachmentArrived(l);
  stop() {
    this.teardown();
  }
}
