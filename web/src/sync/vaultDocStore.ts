// The vault's collaborative documents outside the editor: a few hot in memory,
// the rest cold (opened for one update and closed again), with a persisted
// manifest of state vectors so a hello needs no document loaded.
import * as Y from 'yjs';
import type { StateVectorEntry } from '../ipc';
import { NoteBridge, rewriteDelayMs, type BridgeIo } from '../bridge';
import { realTimers, type Timers } from './timers';

export const HOT_CAP = 100;
export const RECENT_CAP = 64;
export const SV_SAVE_DELAY_MS = 1_000;
export const PARK_MAX_DOCS = 256;
export const PARK_MAX_BYTES = 16 * 1_048_576;
export const PARK_MAX_AGE_MS = 300_000;

/** What the store needs of a note bridge. */
export interface StoreBridge {
  readonly doc: Y.Doc;
  applyRemote(update: Uint8Array): void;
  readonly awaitingPull: boolean;
  reconcileAfterPull(): Promise<boolean>;
  flushEgest(): Promise<void>;
  /** Whether the file's text was merged in since last asked. */
  takeDiskMerge?(): boolean;
  whenPersisted(): Promise<void>;
  /** Saves that failed since the last one that landed. */
  readonly pendingWriteFailures?: number;
  destroy(): void;
}

export interface Manifest {
  load(): Promise<StateVectorEntry[]>;
  save(entries: StateVectorEntry[]): Promise<void>;
}

export interface VaultDocStoreOptions {
  resolvePath(docId: string): string | null | undefined;
  io: BridgeIo;
  manifest?: Manifest;
  onExternalMerge?(docId: string): void;
  onConverged?(docId: string): void;
  createDeferred?(docId: string, path: string, update: Uint8Array): Promise<Uint8Array | null | undefined>;
  hotCap?: number;
  timers?: Timers;
  /** Opens a bridge; the default opens a note bridge over `io`. */
  openBridge?(io: BridgeIo, docId: string, path: string, seedFromFile: boolean): Promise<StoreBridge>;
}

interface Hot {
  path: string;
  bridge: StoreBridge;
  touch: number;
  pinned: boolean;
}
interface Parked {
  updates: Uint8Array[];
  bytes: number;
  seq: number;
  at: number;
}

const hasState = (d: Y.Doc) => d.store.clients.size > 0;
/** The update adds nothing to a state of that vector: no item past it and no deletion (those are never judged). */
function holdsNothingNew(update: Uint8Array, sv: Uint8Array): boolean {
  try {
    const rest = Y.diffUpdate(update, sv);
    return rest.length === 2 && rest[0] === 0 && rest[1] === 0;
  } catch {
    return false;
  }
}

export class VaultDocStore {
  private hot = new Map<string, Hot>();
  private vectors = new Map<string, Uint8Array>();
  private dirty = new Set<string>();
  private saveTimer: unknown = null;
  private recent: string[] = [];
  private cold = new Map<string, Promise<unknown>>();
  private holds = new Map<string, Promise<unknown>>();
  private promoting = new Map<string, Promise<StoreBridge>>();
  private parked = new Map<string, Parked>();
  private parkedBytes = 0;
  private parkSeq = 0;
  private overflowed = new Set<string>();
  private suppressed: string | null = null;
  private destroyed = false;
  private touchSeq = 0;
  /** Documents whose last persist failed: their vector must not be claimed. */
  private persistFailed = new Set<string>();
  /** Closed notes whose file lacks their state's text since a save failed: the write is tried again. */
  private rewrites = new Map<string, { timer: unknown; attempt: number }>();
  private readonly t: Timers;
  private readonly hotCap: number;
  private readonly io: BridgeIo;
  private readonly ready: Promise<void>;

  constructor(private readonly o: VaultDocStoreOptions) {
    this.t = o.timers ?? realTimers;
    this.hotCap = o.hotCap ?? HOT_CAP;
    const p = o.io.persistence;
    // Watches the bridges' persistence, so a vector is claimed only for state that reached the store.
    this.io = {
      ...o.io,
      persistence: {
        ...p,
        appendUpdate: async (docId, u) => {
          try {
            return await p.appendUpdate(docId, u);
          } catch (e) {
            this.persistFailed.add(docId);
            throw e;
          }
        },
        saveSnapshot: async (docId, snap, sv, upTo) => {
          try {
            await p.saveSnapshot(docId, snap, sv, upTo);
            this.persistFailed.delete(docId);
          } catch (e) {
            this.persistFailed.add(docId);
            throw e;
          }
        },
      },
    };
    this.ready = (async () => {
      try {
        const entries = (await o.manifest?.load()) ?? [];
        for (const e of entries) if (!this.vectors.has(e.docId)) this.vectors.set(e.docId, e.stateVector);
      } catch (e) {
        console.warn('[vaultDocStore] manifest load failed', e);
      }
    })();
  }

  whenReady() {
    return this.ready;
  }
  knownDocs() {
    return [...this.vectors.keys()];
  }
  stateVector(docId: string): Uint8Array | undefined {
    const h = this.hot.get(docId);
    if (h && !this.persistFailed.has(docId)) return Y.encodeStateVector(h.bridge.doc);
    return this.vectors.get(docId);
  }
  recentDocs() {
    return [...this.recent].reverse();
  }
  setSuppressedDoc(docId: string | null) {
    this.suppressed = docId;
  }
  suppressedDoc() {
    return this.suppressed;
  }
  get hotSize() {
    return this.hot.size;
  }
  peekResident(docId: string) {
    return this.hot.get(docId)?.bridge ?? null;
  }
  hotBridge(docId: string) {
    return this.peekResident(docId);
  }
  get parkMark() {
    return this.parkSeq;
  }
  parkedDocs() {
    return [...this.parked.keys()];
  }
  pendingColdDocs() {
    return [...this.cold.keys()];
  }

  private markRecent(docId: string) {
    const i = this.recent.indexOf(docId);
    if (i >= 0) this.recent.splice(i, 1);
    this.recent.push(docId);
    if (this.recent.length > RECENT_CAP) this.recent.shift();
  }

  private openBridge(docId: string, path: string, seed: boolean, exclusive = false): Promise<StoreBridge> {
    return this.o.openBridge
      ? this.o.openBridge(this.io, docId, path, seed)
      : NoteBridge.open(this.io, { docId, path, seedFromFile: seed, exclusive });
  }

  // ---- vectors

  private remember(docId: string, sv: Uint8Array) {
    this.vectors.set(docId, sv);
    if (this.destroyed) return;
    this.dirty.add(docId);
    if (this.saveTimer == null)
      this.saveTimer = this.t.setTimeout(() => {
        this.saveTimer = null;
        void this.flushStateVectors();
      }, SV_SAVE_DELAY_MS);
  }
  /** State written past the store (a bulk download) counts for the next hello, so the channel does not send it again. */
  noteStored(docId: string, sv: Uint8Array) {
    if (!this.hot.has(docId)) this.remember(docId, sv);
  }
  private forget(docId: string) {
    // The next hello then asks for the whole document.
    this.vectors.delete(docId);
    this.dirty.delete(docId);
  }
  /** Claims the bridge's vector once its state persisted; forgets it when persisting failed. */
  private async settleVector(docId: string, b: StoreBridge) {
    await b.whenPersisted();
    if (this.persistFailed.has(docId)) this.forget(docId);
    else this.remember(docId, Y.encodeStateVector(b.doc));
  }

  async flushStateVectors() {
    if (this.saveTimer != null) this.t.clearTimeout(this.saveTimer);
    this.saveTimer = null;
    const entries: StateVectorEntry[] = [];
    for (const id of this.dirty) {
      const sv = this.vectors.get(id);
      if (sv) entries.push({ docId: id, stateVector: sv });
    }
    this.dirty.clear();
    if (!entries.length || !this.o.manifest) return;
    try {
      await this.o.manifest.save(entries);
    } catch (e) {
      console.warn('[vaultDocStore] manifest save failed', e);
    }
  }

  // ---- updates

  async applyUpdate(docId: string, update: Uint8Array): Promise<void> {
    if (docId === this.suppressed) return;
    const h = this.hot.get(docId);
    if (h) return this.applyHot(docId, h, update);
    return this.queueCold(docId, () => this.applyCold(docId, update));
  }

  /** Runs `job` after the note's earlier cold runs and holds, one at a time. */
  private async queueCold(docId: string, job: () => Promise<void>) {
    const prev = this.cold.get(docId) ?? Promise.resolve();
    const hold = this.holds.get(docId);
    const run = prev
      .catch(() => {})
      .then(() => hold?.catch(() => {}))
      .then(job);
    this.cold.set(docId, run);
    try {
      await run;
    } finally {
      if (this.cold.get(docId) === run) this.cold.delete(docId);
    }
  }

  private applyHot(docId: string, h: Hot, update: Uint8Array) {
    h.bridge.applyRemote(update);
    h.touch = ++this.touchSeq;
    // The drain need not wait for the disk; the vector is claimed once it persisted.
    void this.settleVector(docId, h.bridge).catch(() => {});
  }

  private async applyCold(docId: string, update: Uint8Array) {
    if (docId === this.suppressed || this.destroyed) return;
    const h = this.hot.get(docId);
    if (h) return this.applyHot(docId, h, update);
    const path = this.o.resolvePath(docId);
    if (!path) return this.park(docId, update);
    // what the stored state already holds (the echo of this device's own create, a backfill of what was just written) opens no bridge
    const known = this.vectors.get(docId);
    if (known && !this.persistFailed.has(docId) && holdsNothingNew(update, known)) return;
    if (this.o.createDeferred) {
      const sv = await this.o.createDeferred(docId, path, update);
      if (sv) return this.remember(docId, sv);
    }
    // a content run's bridge on this note finishes first
    const b = await this.openBridge(docId, path, false, true);
    try {
      const had = hasState(b.doc);
      b.applyRemote(update);
      const pulled = b.awaitingPull ? await b.reconcileAfterPull() : false;
      if (pulled) this.o.onExternalMerge?.(docId);
      const external = (await this.flushOwed(docId, b)) || pulled;
      this.noteWriteOutcome(docId, path, b);
      await this.settleVector(docId, b);
      if (!external && !had && !this.persistFailed.has(docId)) this.o.onConverged?.(docId);
    } finally {
      await b.whenPersisted().catch(() => {});
      b.destroy();
    }
  }

  /**
   * Saves the bridge before it closes. A save that found the file changed by another program
   * merges that edit in and writes it back, so the file no longer reads as changed: the edit is
   * owed to the server from here. Answers whether it was.
   */
  private async flushOwed(docId: string, b: StoreBridge): Promise<boolean> {
    await b.flushEgest();
    if (!b.takeDiskMerge?.()) return false;
    this.o.onExternalMerge?.(docId);
    return true;
  }

  // ---- saves that failed

  /** The bridge is about to close: a save of it that failed would not be tried again by it. */
  private noteWriteOutcome(docId: string, path: string, b: StoreBridge) {
    if ((b.pendingWriteFailures ?? 0) > 0) return this.rewriteLater(docId);
    if (!this.rewrites.has(docId)) return;
    this.cancelRewrite(docId);
    this.o.io.onWriteRecovered?.(path);
  }

  private rewriteLater(docId: string) {
    if (this.destroyed) return;
    const attempt = (this.rewrites.get(docId)?.attempt ?? 0) + 1;
    this.cancelRewrite(docId);
    const entry = { timer: null as unknown, attempt };
    entry.timer = this.t.setTimeout(() => {
      entry.timer = null;
      void this.queueCold(docId, () => this.rewrite(docId, entry)).catch((e) => console.error('[vaultDocStore] rewrite failed', e));
    }, rewriteDelayMs(attempt));
    this.rewrites.set(docId, entry);
  }

  private cancelRewrite(docId: string) {
    const e = this.rewrites.get(docId);
    if (!e) return;
    if (e.timer != null) this.t.clearTimeout(e.timer);
    this.rewrites.delete(docId);
  }

  /**
   * Opens the note again and saves it: the file still holds the text last written, which the
   * bridge takes for the base and writes the state over (or merges, when another program
   * changed it since).
   */
  private async rewrite(docId: string, entry: { attempt: number }) {
    if (this.destroyed || this.rewrites.get(docId) !== entry) return;
    const path = this.o.resolvePath(docId);
    // A bridge open on the note (the store's or the editor's) saves and retries for itself.
    if (!path || this.hot.has(docId) || docId === this.suppressed) return void this.rewrites.delete(docId);
    const b = await this.openBridge(docId, path, false, true);
    try {
      if (b.awaitingPull && (await b.reconcileAfterPull())) this.o.onExternalMerge?.(docId);
      await this.flushOwed(docId, b);
      if (this.rewrites.get(docId) === entry) this.noteWriteOutcome(docId, path, b);
    } finally {
      await b.whenPersisted().catch(() => {});
      b.destroy();
    }
  }

  holdUntil(docId: string, p: Promise<unknown>) {
    const all = Promise.all([this.holds.get(docId), p].map((x) => (x ?? Promise.resolve()).catch(() => {})));
    this.holds.set(docId, all);
    void all.then(() => {
      if (this.holds.get(docId) === all) this.holds.delete(docId);
    });
  }

  /**
   * This device is about to move the note's file: the store's work on it under way ends
   * first (a bridge opened at the old path writes while the file is still there), and what
   * comes later waits for `until`, by when the note resolves to where the file went.
   */
  async holdForMove(docId: string, until: Promise<unknown>) {
    const under = this.cold.get(docId);
    this.holdUntil(docId, until);
    await under?.catch(() => {});
    await this.demote(docId);
  }

  // ---- parking

  private discardParked(docId: string, overflow: boolean) {
    const e = this.parked.get(docId);
    if (!e) return;
    this.parked.delete(docId);
    this.parkedBytes -= e.bytes;
    // Whatever is thrown away must be fetched again.
    if (overflow) this.overflowed.add(docId);
  }

  private park(docId: string, update: Uint8Array) {
    if (this.destroyed) return;
    const now = this.t.now();
    // Entries are kept in the order they were parked, the oldest first: a burst
    // of unknown notes parks in constant time each.
    for (const [id, e] of this.parked) {
      if (now - e.at <= PARK_MAX_AGE_MS) break;
      this.discardParked(id, true);
    }
    if (update.length > PARK_MAX_BYTES) {
      this.discardParked(docId, true);
      this.overflowed.add(docId);
      return;
    }
    let e = this.parked.get(docId);
    if (!e) {
      e = { updates: [], bytes: 0, seq: ++this.parkSeq, at: now };
      this.parked.set(docId, e);
    }
    e.updates.push(update);
    e.bytes += update.length;
    this.parkedBytes += update.length;
    while (this.parked.size > PARK_MAX_DOCS || this.parkedBytes > PARK_MAX_BYTES) this.discardParked(this.parked.keys().next().value!, true);
  }

  async settleParked(mark?: number) {
    const now = this.t.now();
    const jobs: Promise<void>[] = [];
    for (const [id, e] of [...this.parked]) {
      if (this.o.resolvePath(id)) {
        this.discardParked(id, false);
        const u = e.updates.length === 1 ? e.updates[0] : Y.mergeUpdates(e.updates);
        jobs.push(this.applyUpdate(id, u).catch((err) => console.warn(`[vaultDocStore] parked update failed for ${id}`, err)));
      } else if ((mark !== undefined && e.seq <= mark) || now - e.at > PARK_MAX_AGE_MS) this.discardParked(id, true);
    }
    await Promise.all(jobs);
  }

  takeOverflowed(): string[] {
    const out = [...this.overflowed].filter((id) => this.o.resolvePath(id) && !this.vectors.has(id));
    this.overflowed.clear();
    return out;
  }
  /**
   * After a pull: updates thrown away while their notes were unknown come again
   * with a backfill. A channel that carries live updates only leaves them to the
   * bulk download, and they wait here until the channel backfills again.
   */
  refetchOverflowed(channel: { isLiveOnly(): boolean; reconnect(): void } | null): number {
    if (!channel || channel.isLiveOnly() || this.destroyed) return 0;
    const lost = this.takeOverflowed();
    if (!lost.length) return 0;
    console.info(`[sync] re-requesting ${lost.length} doc(s) whose early backfill overflowed the buffer`);
    channel.reconnect();
    return lost.length;
  }

  // ---- hot documents

  async promote(docId: string, path: string, o: { seedFromFile?: boolean; markRecent?: boolean; pin?: boolean } = {}): Promise<StoreBridge> {
    const markRecent = o.markRecent ?? true;
    const h = this.hot.get(docId);
    if (h) {
      h.touch = ++this.touchSeq;
      if (o.pin) h.pinned = true;
      if (markRecent) this.markRecent(docId);
      return h.bridge;
    }
    const inFlight = this.promoting.get(docId);
    if (inFlight) {
      await inFlight.catch(() => {});
      return this.promote(docId, path, o);
    }
    const p = (async () => {
      await this.cold.get(docId)?.catch(() => {});
      const b = await this.openBridge(docId, path, !!o.seedFromFile);
      this.hot.set(docId, { path, bridge: b, touch: ++this.touchSeq, pinned: !!o.pin });
      void this.settleVector(docId, b);
      if (markRecent) this.markRecent(docId);
      await this.evict();
      return b;
    })();
    this.promoting.set(docId, p);
    try {
      return await p;
    } finally {
      this.promoting.delete(docId);
    }
  }

  private async evict() {
    while (this.hot.size > this.hotCap) {
      let victim: [string, Hot] | null = null;
      for (const e of this.hot) if (!e[1].pinned && (!victim || e[1].touch < victim[1].touch)) victim = e;
      if (!victim) return;
      this.hot.delete(victim[0]);
      await this.retire(victim[0], victim[1].bridge);
    }
  }

  private async retire(docId: string, b: StoreBridge) {
    try {
      await this.flushOwed(docId, b);
      if ((b.pendingWriteFailures ?? 0) > 0) this.rewriteLater(docId);
    } catch (e) {
      console.error('[vaultDocStore] flush on retire failed', e);
    }
    await this.settleVector(docId, b).catch(() => {});
    b.destroy();
  }

  async demote(docId: string) {
    const h = this.hot.get(docId);
    if (!h) return;
    this.hot.delete(docId);
    await this.retire(docId, h.bridge);
  }

  async release(docId: string) {
    await this.cold.get(docId)?.catch(() => {});
    const h = this.hot.get(docId);
    const i = this.recent.indexOf(docId);
    if (i >= 0) this.recent.splice(i, 1);
    if (!h) return;
    this.hot.delete(docId);
    await this.retire(docId, h.bridge);
  }

  drop(docId: string) {
    const h = this.hot.get(docId);
    if (h) {
      this.hot.delete(docId);
      void this.retire(docId, h.bridge).catch(() => {});
    }
    this.vectors.delete(docId);
    this.dirty.delete(docId);
    this.cancelRewrite(docId);
    this.discardParked(docId, false);
    this.overflowed.delete(docId);
    const i = this.recent.indexOf(docId);
    if (i >= 0) this.recent.splice(i, 1);
  }

  async destroyAll() {
    this.destroyed = true;
    for (const id of [...this.rewrites.keys()]) this.cancelRewrite(id);
    const hot = [...this.hot];
    this.hot.clear();
    await Promise.all(hot.map(([id, h]) => this.retire(id, h.bridge).catch(() => {})));
    await Promise.all([...this.cold.values()].map((p) => p.catch(() => {})));
    this.cold.clear();
    this.parked.clear();
    this.parkedBytes = 0;
    this.recent = [];
    await this.flushStateVectors();
    this.vectors.clear();
  }
}
