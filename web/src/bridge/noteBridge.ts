// Keeps a note file and its Yjs document in step: logs every update, merges
// outside file changes in as character diffs, writes the text back with the
// hash of the file it expects to replace.
import * as Y from 'yjs';
import DiffMatchPatch from 'diff-match-patch';
import type { DocReplica } from './replica';
import { insertAs } from './seedText';
import { EMPTY_SHA256 } from '../files';

export interface DocState {
  snapshot: Uint8Array | null;
  updates: Uint8Array[];
  updateCount: number;
  lastUpdateId?: number;
}

export interface BridgePersistence {
  /** With 'large' the state is expected to be large (its note's file is), which the IO may bring in another way. */
  loadState(docId: string, size?: 'large'): Promise<DocState>;
  appendUpdate(docId: string, update: Uint8Array): Promise<number>;
  saveSnapshot(docId: string, snapshot: Uint8Array, stateVector: Uint8Array, upTo: number): Promise<void>;
  loadDiskBase?(docId: string): Promise<string | null>;
  saveDiskBase?(docId: string, hash: string): Promise<void>;
}

// Below this size reading the note back after our own write costs less than asking for its stamp.
const OWN_STAMP_MIN = 256 * 1024;
// How many saves a flush follows a stale write with: each merges what another program wrote meanwhile.
const FLUSH_REWRITES = 3;

export type WriteOutcome = 'written' | 'stale';

export interface BridgeIo {
  readFile(path: string): Promise<string>;
  writeFileAtomic(path: string, text: string, docId: string, expectedHash: string | null): Promise<WriteOutcome>;
  /** As `writeFileAtomic`, with the text given as its JSON string. */
  writeFileJson?(path: string, json: Blob, docId: string, expectedHash: string | null): Promise<WriteOutcome>;
  sha256(text: string): Promise<string> | string;
  saveRecoveryCopy?(path: string, text: string): Promise<string>;
  onWriteFailed?(path: string, error: unknown, failures: number): void;
  onWriteRecovered?(path: string): void;
  reindex?(path: string): Promise<void> | void;
  /** Size and modification time of the note file, as one comparable text; null when unknown. */
  fileStamp?(path: string): Promise<string | null>;
  /** The document id of the note at `path` now; null when no note is there. */
  noteIdAt?(path: string): Promise<string | null>;
  onError?(error: unknown, where: string): void;
  /** Names the store this IO reaches, when one page holds several (turns are taken per store and document). */
  storeKey?: string;
  /** Which vault, and which opening of it, this IO reaches: a state loaded ahead through one IO is taken only by a bridge of the same. */
  scope?: string;
  /** A copy of a large document off the page's thread, which encodes its snapshots; null when none can be made. */
  replica?(): DocReplica | null;
  setTimeout?(fn: () => void, ms: number): unknown;
  clearTimeout?(handle: unknown): void;
  persistence: BridgePersistence;
}

export interface BridgeConfig {
  ingestDebounceMs: number;
  egestDebounceMs: number;
  compactThreshold: number;
  compactBytes: number;
  largeDiffRatio: number;
  maxIngestBytes: number;
  allowTruncateFromDisk: boolean;
  egestRetryBaseMs: number;
  egestRetryMaxMs: number;
  undoCaptureTimeoutMs: number;
  undoStackLimit: number;
  pullReconcileTimeoutMs: number;
}

export const defaultBridgeConfig: BridgeConfig = {
  ingestDebounceMs: 150,
  egestDebounceMs: 300,
  compactThreshold: 64,
  compactBytes: 1_048_576,
  largeDiffRatio: 0.6,
  maxIngestBytes: 10_485_760,
  allowTruncateFromDisk: false,
  egestRetryBaseMs: 1_000,
  egestRetryMaxMs: 30_000,
  undoCaptureTimeoutMs: 500,
  undoStackLimit: 500,
  pullReconcileTimeoutMs: 20_000,
};

export interface OpenOptions {
  docId: string;
  path: string;
  seedFromFile?: boolean;
  config?: Partial<BridgeConfig>;
  /**
   * Waits until the last exclusive bridge of the same document is gone. Each
   * bridge merges the file under its own client id from the state it loaded:
   * two at once would both insert one outside change.
   */
  exclusive?: boolean;
}

const docKey = (io: BridgeIo, docId: string) => (io.storeKey ? `${io.storeKey}\u0000${docId}` : docId);
const turns = new Map<string, Promise<void>>();
async function takeTurn(docId: string): Promise<() => void> {
  const prev = turns.get(docId) ?? Promise.resolve();
  let free!: () => void;
  const mine = new Promise<void>((r) => (free = r));
  const queued = prev.then(() => mine);
  turns.set(docId, queued);
  await prev;
  return () => {
    free();
    if (turns.get(docId) === queued) turns.delete(docId);
  };
}

const QUIET_ORIGINS = new Set<unknown>(['disk', 'remote', 'persistence']);

/** Documents that got a local change in this run. */
export const locallyEditedDocs = new Set<string>();
/** Documents the user may not change; their bridges never merge files in. */
export const readOnlyDocs = new Set<string>();

/** Keeps a read-only note's differing file; true when the file may take the note's text back. */
export type ReadOnlyEditHandler = (docId: string, path: string, fileText: string) => Promise<boolean>;
// The synced vault's handling, when one syncs; without it the file's text goes to a recovery copy.
let readOnlyEdits: () => ReadOnlyEditHandler | null = () => null;
/** The composition root hands in where the synced vault's handling is found, once at start-up. */
export function provideReadOnlyEdits(current: () => ReadOnlyEditHandler | null) {
  readOnlyEdits = current;
}

const dmp = new DiffMatchPatch();
const EMPTY_STATE = Y.encodeStateAsUpdate(new Y.Doc());

/** A read error that means the file is not there (rather than unreadable). */
export function isMissingFileError(e: unknown): boolean {
  const m = e instanceof Error ? e.message : String(e);
  return /\(os error 2\)|no such file|not found|does not exist/i.test(m);
}

const FRONT_MATTER = /^\uFEFF?---[ \t]*\r?\n(?:[\s\S]*?\r?\n)?(?:---|\.\.\.)[ \t]*(?:\r?\n|$)/;

/** The text after an optional leading front-matter block. */
export function bodyOf(text: string): string {
  const m = FRONT_MATTER.exec(text);
  return m ? text.slice(m[0].length) : text;
}

type Diff = [number, string];

/**
 * The base→file diff of a merge after a server pull, without what the pull
 * already brought: the file may hold text the server state holds too (an
 * earlier write of it), which must not be inserted a second time.
 */
export function pullFilter(base: string, local: string, file: string, diffs: Diff[]): Diff[] {
  if (!dmp.diff_main(local, file).some(([op]) => op === 1)) return diffs.filter(([op]) => op !== 1);
  const localIns = dmp.diff_main(base, local).filter(([op]) => op === 1).map(([, t]) => t);
  const used = localIns.map(() => false);
  const out: Diff[] = [];
  for (const [op, t] of diffs) {
    if (op !== 1) {
      out.push([op, t]);
      continue;
    }
    let rest = t;
    for (let i = 0; i < localIns.length && rest; i++) {
      const li = localIns[i];
      if (used[i] || !li) continue;
      // Short insertions occur by chance; only a whole match counts for them.
      if (li.length < 8) {
        if (rest === li) {
          rest = '';
          used[i] = true;
        }
        continue;
      }
      const at = rest.indexOf(li);
      if (at < 0) continue;
      rest = rest.slice(0, at) + rest.slice(at + li.length);
      used[i] = true;
    }
    if (rest) out.push([1, rest]);
  }
  return out;
}

/** A document state: its bytes, or how to make them when first asked. */
type StateRef = Uint8Array | (() => Uint8Array);
const stateBytes = (s: StateRef) => (typeof s === 'function' ? s() : s);
/** The state of an empty document that `client` filled with `text`: the same state however often made. */
function seededState(client: number, text: string): Uint8Array {
  const d = new Y.Doc();
  insertAs(d, client, text);
  const s = Y.encodeStateAsUpdate(d);
  d.destroy();
  return s;
}
/** How long after a large note's seeding its first snapshot waits: past the editor's first paint. */
const SEED_SNAPSHOT_DELAY_MS = 500;
/** Disk bases of seeded notes (and first snapshots of large ones) not stored yet, by store and document: the next opening waits for them. */
const pendingSeeds = new Map<string, Promise<void>>();
/** Bridges not settled yet (open, or closed with updates or a write still on their way), by store and document. */
const unsettled = new Map<string, number>();
/** A document's stored state and disk base, loaded while its note's text is still on its way; the next bridge made takes them or drops them. */
interface Ahead {
  key: string;
  scope: string | undefined;
  state: Promise<DocState>;
  base: Promise<string | null>;
}
let ahead: Ahead | null = null;
/** What a load ahead tells of the document: whether it has a stored state, and a disk base. */
export interface LoadedAhead {
  stored: Promise<boolean>;
  based: Promise<boolean>;
}
/** Updates kept after the last full encoding before the next capture encodes afresh. */
const JOURNAL_MAX = 512;
/** A document whose state since the last snapshot reaches this size gets a copy off the page's thread. */
const REPLICA_MIN_BYTES = 256 * 1024;

interface Observed {
  hash: string;
  state: StateRef | null;
}

export class NoteBridge {
  readonly docId: string;
  readonly doc = new Y.Doc();
  readonly text: Y.Text;
  readonly undo: Y.UndoManager;
  private readonly cfg: BridgeConfig;
  private readonly seedOnOpen: boolean;
  private readonly exclusive: boolean;
  private _path: string;

  private writtenHash: string | null = null;
  /** The text behind `lastWrittenHash` when this bridge's own write set it. */
  private lastWrittenText: string | null = null;
  private get lastWrittenHash() {
    return this.writtenHash;
  }
  private set lastWrittenHash(h: string | null) {
    this.writtenHash = h;
    this.lastWrittenText = null;
    this.hashTouched = true;
  }
  /** The hash of the text loaded at open, while it is being made; set before, `lastWrittenHash` is not overwritten by it. */
  private loadedHash: Promise<void> | null = null;
  private hashTouched = false;
  private diskBase: string | null = null;
  private observed: Observed | null = null;
  // From the empty document on: the state loaded at open and every update since make the first capture.
  private journalBase: StateRef | null = EMPTY_STATE;
  private journal: Uint8Array[] = [];
  private pendingMergedFileHash: string | null = null;
  private unagreedFile: { text: string; hash: string } | null = null;

  private logLength = 0;
  private logBytes = 0;
  private maxPersistedRow = 0;
  private observedUpdates = 0;
  private egestFailures = 0;

  private ingestDirty = false;
  private blindNextWrite = false;
  private compacting = false;
  private everHadContent = false;
  private oversizeReported = false;
  // Set while the file on disk is over the ingest limit: it was never merged, so it must not be overwritten.
  private oversizeBlocked = false;
  // Set after a read failed for another reason than a missing file: no write until a read succeeds.
  private readBlocked = false;
  private truncateReported = false;
  private diskMergedUnreported = false;
  private recoverySnapshotTaken = false;
  private snapshotForced = false;
  private destroyed = false;

  private persistQueue: Promise<unknown> = Promise.resolve();
  private mergeQueue: Promise<unknown> = Promise.resolve();
  private egestQueue: Promise<unknown> = Promise.resolve();
  private egestWaiting: Promise<void> | null = null;
  /** Settles once a write in flight has recorded what it wrote; merges wait for it. */
  private writeSettled: Promise<void> | null = null;
  private ingestTimer: unknown = null;
  private egestTimer: unknown = null;
  private retryTimer: unknown = null;
  private snapshotRetryTimer: unknown = null;
  /** Lets a large note's first snapshot go ahead (set while it waits). */
  private releaseSeed: (() => void) | null = null;
  private seedTimer: unknown = null;
  /** Settles once a large note's first snapshot is stored (or failed); null again after. */
  private seedStored: Promise<void> | null = null;
  /** Updates are handed to the store after this (kept once set, so they stay in their order). */
  private appendsAfter: Promise<void> | null = null;
  /** That snapshot, made on the page at a close that came before it was due. */
  private seedBytes: { snapshot: Uint8Array; stateVector: Uint8Array } | null = null;
  private readonly onDocUpdate = (update: Uint8Array, origin: unknown) => this.onUpdate(update, origin);
  private replica: DocReplica | null = null;
  /** The state since the last snapshot, kept until it is large enough for a copy; null once that is decided. */
  private replicaFeed: Uint8Array[] | null = [];
  private replicaFeedBytes = 0;
  /** The copy's feed starts again with the next snapshot made on the page. */
  private feedFromSnapshot = false;
  private prePull: Uint8Array | null = null;
  private egestDeferred = false;
  private pullTimer: unknown = null;
  private captureCopy: Y.Doc | null = null;
  /** The file's stamp right after our last write of a large text; cleared once the file is read. */
  private ownWriteStamp: string | null = null;
  private capturing = false;
  private freeTurn: (() => void) | null = null;

  private constructor(
    private readonly io: BridgeIo,
    opts: OpenOptions,
  ) {
    this.docId = opts.docId;
    this._path = opts.path;
    this.seedOnOpen = opts.seedFromFile !== false;
    this.exclusive = opts.exclusive === true;
    const key = docKey(io, opts.docId);
    unsettled.set(key, (unsettled.get(key) ?? 0) + 1);
    this.cfg = { ...defaultBridgeConfig, ...opts.config };
    this.text = this.doc.getText('content');
    this.undo = new Y.UndoManager(this.text, {
      trackedOrigins: new Set(['editor']),
      captureTimeout: this.cfg.undoCaptureTimeoutMs,
    });
    this.undo.on('stack-item-added', () => this.trimUndo());
    this.doc.on('beforeTransaction', () => {
      if (this.capturing && !this.captureCopy) {
        const copy = new Y.Doc();
        Y.applyUpdate(copy, Y.encodeStateAsUpdate(this.doc));
        this.captureCopy = copy;
      }
    });
  }

  static async open(io: BridgeIo, opts: OpenOptions): Promise<NoteBridge> {
    const free = opts.exclusive ? await takeTurn(docKey(io, opts.docId)) : null;
    const b = new NoteBridge(io, opts);
    b.freeTurn = free;
    try {
      await b.hydrate();
    } catch (e) {
      b.destroy();
      throw e;
    }
    return b;
  }

  /**
   * Starts loading what opening `docId` loads first, its stored state and disk base, while the
   * note's text is still on its way; the next bridge made takes them when it is of that document.
   * Nothing is loaded while a bridge of the document is not settled: its last updates could miss
   * the load. Answers, once known, whether the document has a stored state and whether it has a
   * disk base, which comes sooner (null when nothing is loaded).
   */
  static loadAhead(io: BridgeIo, docId: string, size?: 'large'): LoadedAhead | null {
    ahead = null;
    const key = docKey(io, docId);
    if (unsettled.has(key)) return null;
    const p = io.persistence;
    const seeded = pendingSeeds.get(key) ?? Promise.resolve();
    const state = seeded.then(() => p.loadState(docId, size));
    const base = p.loadDiskBase ? seeded.then(() => p.loadDiskBase!(docId)) : Promise.resolve(null);
    // Left unused, a failure is nobody's; taken, the opening reports it as its own.
    state.catch(() => {});
    base.catch(() => {});
    ahead = { key, scope: io.scope, state, base };
    return {
      stored: state.then((s) => !!s.snapshot || s.updates.length > 0, () => false),
      based: base.then((b) => b !== null, () => false),
    };
  }

  /**
   * The loads made ahead, when they are for this bridge: of its document, through the same store.
   * Whatever this bridge is, no later one takes them: a bridge made since may have changed the store.
   */
  private takeAhead(key: string): Ahead | null {
    const a = ahead;
    ahead = null;
    // An exclusive bridge opens after the document's writers settled, which may be after the load.
    if (!a || a.key !== key || a.scope !== this.io.scope || this.exclusive) return null;
    return a;
  }

  get path() {
    return this._path;
  }

  // ---- small helpers

  /**
   * Puts the file's text into the empty document as the content of a client of its own:
   * typed at the end of our own insert, every key would merge into the one huge item and
   * its update would copy all of it again.
   */
  private seed(text: string): number {
    // Inserted here under a client id taken for this once: building it in a document of its
    // own and applying that would encode and decode the whole text once more.
    const own = this.doc.clientID;
    let seeder = own;
    while (seeder === own) seeder = crypto.getRandomValues(new Uint32Array(1))[0];
    insertAs(this.doc, seeder, text, 'disk');
    return seeder;
  }

  /**
   * Seeds a large note without encoding its first state on the page while it opens: that state
   * is made again from the text when a merge needs it, and the copy off the page's thread seeds
   * itself the same way. Its snapshot is stored in the persist queue once the note is up (or at
   * once when the bridge is asked to persist or closes), and updates made meanwhile reach the
   * store only after it: the store never holds an update without the state it builds on, and the
   * next opening of the note waits for that snapshot.
   */
  private seedQuietly(text: string) {
    this.doc.off('update', this.onDocUpdate);
    let seeder: number;
    try {
      seeder = this.seed(text);
    } finally {
      this.doc.on('update', this.onDocUpdate);
    }
    this.observedUpdates++;
    let made: Uint8Array | null = null;
    this.journalBase = () => (made ??= seededState(seeder, text));
    this.journal = [];
    // Fed without this state, a copy would stand for a text without the file's.
    this.replicaFeed = null;
    const replica = this.io.replica?.() ?? null;
    if (replica?.seed) {
      replica.seed(text, seeder);
      this.replica = replica;
    } else {
      replica?.close();
      this.feedFromSnapshot = true;
    }
    const released = new Promise<void>((ok) => (this.releaseSeed = ok));
    this.seedTimer = this.timer(() => this.letSeedSnapshotGo(), SEED_SNAPSHOT_DELAY_MS);
    const stored = this.persistQueue
      .catch(() => {})
      .then(() => released)
      .then(() => this.saveSeedSnapshot());
    const settled = stored.then(
      () => {
        if (this.seedStored === settled) this.seedStored = null;
      },
      () => {},
    );
    this.seedStored = settled;
    this.appendsAfter = settled;
    this.persistQueue = stored;
  }

  private letSeedSnapshotGo() {
    this.clear(this.seedTimer);
    this.seedTimer = null;
    const go = this.releaseSeed;
    this.releaseSeed = null;
    go?.();
  }

  /** Stores a large note's first snapshot; the log it starts is kept (updates made meanwhile follow it). */
  private async saveSeedSnapshot() {
    try {
      const state = this.seedBytes ?? (await this.encodeForSnapshot(true));
      this.seedBytes = null;
      if (!state) throw new Error('the first state of the note could not be made');
      await this.io.persistence.saveSnapshot(this.docId, state.snapshot, state.stateVector, this.maxPersistedRow);
    } catch (e) {
      this.report(e, 'compact');
      // A snapshot made afresh covers it.
      this.snapshotForced = true;
      if (!this.destroyed) void this.compact();
    }
  }

  private report(error: unknown, where: string) {
    if (this.io.onError) {
      try {
        this.io.onError(error, where);
      } catch {
        /* a failing reporter must not break the bridge */
      }
    } else console.error(`[bridge:${where}]`, error);
  }
  private timer(fn: () => void, ms: number): unknown {
    return (this.io.setTimeout ?? ((f: () => void, m: number) => setTimeout(f, m)))(fn, ms);
  }
  private clear(h: unknown) {
    if (h == null) return;
    if (this.io.clearTimeout) this.io.clearTimeout(h);
    else clearTimeout(h as ReturnType<typeof setTimeout>);
  }
  private async hash(text: string) {
    return await this.io.sha256(text);
  }
  /** The hash of the document's text now (`text`); a large note's from its copy, without copying the text on the page. */
  private async textHash(text: string): Promise<string> {
    if (this.replica?.text) {
      try {
        return (await this.replicaText()).hash;
      } catch (e) {
        this.dropReplica(e);
      }
    }
    return await this.hash(text);
  }
  /** The copy's text with its hash and JSON; a copy that lost an update must not stand for the note. */
  private async replicaText() {
    const length = this.text.length;
    const t = await this.replica!.text!();
    if (t.length !== length) throw new Error(`the document copy holds ${t.length} chars, the note ${length}`);
    return t;
  }
  private overLimit(text: string) {
    return this.cfg.maxIngestBytes > 0 && text.length > this.cfg.maxIngestBytes;
  }
  private fullState() {
    const s = Y.encodeStateAsUpdate(this.doc);
    // Each full encoding is a new base for the cheap captures of `captureState`.
    this.journalBase = s;
    this.journal = [];
    return s;
  }
  /**
   * The document's state now, without encoding the whole document: the last
   * full encoding and the updates since, merged only when the state is used
   * (a save found stale). Encoding a large note on every save stalls typing.
   */
  private captureState(): StateRef {
    const base = this.journalBase;
    if (!base) return this.fullState();
    const tail = this.journal.slice();
    let bytes: Uint8Array | null = null;
    return () => (bytes ??= tail.length ? Y.mergeUpdates([stateBytes(base), ...tail]) : stateBytes(base));
  }
  private trimUndo() {
    const limit = this.cfg.undoStackLimit;
    if (limit <= 0) return;
    const stack = this.undo.undoStack;
    if (stack.length > limit) stack.splice(0, stack.length - limit);
  }

  // ---- persistence

  private subscribe() {
    this.doc.on('update', this.onDocUpdate);
    this.text.observe((_e, tr) => {
      if (this.text.length > 0) this.everHadContent = true;
      const origin = tr.origin;
      if (origin === 'disk') return;
      // updates a live session applies arrive as non-local transactions: not this device's edits
      if (!QUIET_ORIGINS.has(origin) && tr.local) locallyEditedDocs.add(this.docId);
      this.scheduleEgest();
    });
  }

  private onUpdate(update: Uint8Array, _origin: unknown) {
    if (this.destroyed) return;
    // The first update of an empty document is all of its state. One past the byte limit (a large
    // note filled from its file) goes to the store as the snapshot that logging it would be
    // compacted into at once: logged, it would cross to the store, and be encoded and cross again.
    const whole =
      this.cfg.compactBytes > 0 && update.length > this.cfg.compactBytes && this.logLength === 0 && this.journalBase === EMPTY_STATE && !this.journal.length;
    if (this.journalBase) {
      this.journal.push(update);
      if (this.journal.length > JOURNAL_MAX) {
        this.journalBase = null;
        this.journal = [];
      }
    }
    this.feedReplica(update);
    this.observedUpdates++;
    if (whole) return this.persistWhole(update);
    this.logLength++;
    this.logBytes += update.length;
    const gate = this.appendsAfter;
    const p = gate ? gate.then(() => this.io.persistence.appendUpdate(this.docId, update)) : this.io.persistence.appendUpdate(this.docId, update);
    this.persistQueue = this.persistQueue
      .catch(() => {})
      .then(() => p)
      .then(
        (row) => {
          if (typeof row === 'number' && row > this.maxPersistedRow) this.maxPersistedRow = row;
          if (this.compactionDue()) void this.compact();
        },
        (e) => {
          // The store lacks this update now: a snapshot of the whole state covers it.
          this.report(e, 'appendUpdate');
          this.snapshotForced = true;
          void this.compact();
        },
      );
  }

  /** Stores `state`, the document's whole state, as its snapshot, in turn with the logged updates. */
  private persistWhole(state: Uint8Array) {
    const p = this.io.persistence.saveSnapshot(this.docId, state, Y.encodeStateVector(this.doc), this.maxPersistedRow);
    this.persistQueue = this.persistQueue
      .catch(() => {})
      .then(() => p)
      .catch((e) => {
        // The store lacks this state: a snapshot made afresh covers it.
        this.report(e, 'compact');
        this.snapshotForced = true;
        void this.compact();
      });
  }

  private compactionDue() {
    if (this.compacting || this.destroyed) return false;
    if (this.snapshotForced) return true;
    return (this.cfg.compactBytes > 0 && this.logBytes > this.cfg.compactBytes) || this.logLength > this.cfg.compactThreshold;
  }

  private async compact(): Promise<boolean> {
    if (!this.compactionDue()) return false;
    this.compacting = true;
    try {
      await this.persistQueue.catch(() => {});
      if (this.destroyed && !this.snapshotForced) return false;
      return await this.saveSnapshotNow();
    } finally {
      this.compacting = false;
    }
  }

  private feedReplica(update: Uint8Array) {
    if (this.replica) return this.replica.apply(update);
    const feed = this.replicaFeed;
    if (!feed || !this.io.replica) return;
    feed.push(update);
    this.replicaFeedBytes += update.length;
    if (this.replicaFeedBytes < REPLICA_MIN_BYTES) return;
    this.replicaFeed = null;
    this.replica = this.io.replica();
    if (this.replica) for (const u of feed) this.replica.apply(u);
  }

  /** The full state and its vector: from the copy off the page's thread when there is one. */
  private async encodeForSnapshot(seed = false): Promise<{ snapshot: Uint8Array; stateVector: Uint8Array } | null> {
    const replica = this.destroyed && !seed ? null : this.replica;
    if (replica) {
      const base = this.journalBase;
      const mark = this.journal.length;
      try {
        const s = await replica.encode();
        // The snapshot is the state the journal held so far: it becomes the journal's base.
        if (base && this.journalBase === base) {
          this.journalBase = s.snapshot;
          this.journal = this.journal.slice(mark);
        }
        return s;
      } catch (e) {
        this.report(e, 'compact');
        if (this.replica === replica) this.replica = null;
        replica.close();
      }
      if (this.destroyed && !seed) return null;
    }
    const snapshot = this.fullState();
    if (this.replicaFeed || this.feedFromSnapshot) {
      this.feedFromSnapshot = false;
      this.replicaFeed = [snapshot];
      this.replicaFeedBytes = snapshot.length;
    }
    return { snapshot, stateVector: Y.encodeStateVector(this.doc) };
  }

  /** Saves the full state, dropping the log up to the newest persisted row. */
  private async saveSnapshotNow(): Promise<boolean> {
    const row = this.maxPersistedRow;
    const len = this.logLength;
    const bytes = this.logBytes;
    const forced = this.snapshotForced;
    try {
      const state = await this.encodeForSnapshot();
      // A closed bridge's late snapshot could replace a newer one of the next bridge.
      if (!state || (this.destroyed && !forced)) return false;
      await this.io.persistence.saveSnapshot(this.docId, state.snapshot, state.stateVector, row);
      this.logLength = Math.max(0, this.logLength - len);
      this.logBytes = Math.max(0, this.logBytes - bytes);
      if (forced) this.snapshotForced = false;
      return true;
    } catch (e) {
      this.report(e, 'compact');
      if (forced && !this.destroyed && this.snapshotRetryTimer == null) {
        this.snapshotRetryTimer = this.timer(() => {
          this.snapshotRetryTimer = null;
          void this.compact();
        }, this.cfg.egestRetryBaseMs);
      }
      return false;
    }
  }

  /** Resolves when every logged update has been handed to the store. */
  async whenPersisted(): Promise<void> {
    this.letSeedSnapshotGo();
    await this.persistQueue.catch(() => {});
    if (this.snapshotForced) await this.compact();
  }

  // ---- opening

  private async recordDiskBase(hash: string) {
    if (this.diskBase === hash) return;
    this.diskBase = hash;
    if (!this.io.persistence.saveDiskBase) return;
    try {
      await this.io.persistence.saveDiskBase(this.docId, hash);
    } catch (e) {
      this.report(e, 'saveDiskBase');
    }
  }

  private async hydrate() {
    const p = this.io.persistence;
    const key = docKey(this.io, this.docId);
    const early = this.takeAhead(key);
    // A bridge of this document closed before its disk base (or a large note's first snapshot) was stored.
    if (!early) await pendingSeeds.get(key);
    const [state, base] = await Promise.all([
      early?.state ?? p.loadState(this.docId),
      (early?.base ?? (p.loadDiskBase ? p.loadDiskBase(this.docId) : Promise.resolve(null))).catch((e) => {
        this.report(e, 'hydrate:loadDiskBase');
        return null;
      }),
    ]);
    if (base) {
      this.diskBase = base;
      this.observed = { hash: base, state: null };
    }
    if (state.snapshot || state.updates.length > 0) {
      this.doc.transact(() => {
        if (state.snapshot) Y.applyUpdate(this.doc, state.snapshot);
        for (const u of state.updates) Y.applyUpdate(this.doc, u);
      }, 'persistence');
      // Not logged again, but the state the journal and the snapshot copy start from.
      for (const u of state.snapshot ? [state.snapshot, ...state.updates] : state.updates) {
        this.journal.push(u);
        this.feedReplica(u);
      }
      this.logLength = state.updateCount;
      this.maxPersistedRow = state.lastUpdateId ?? 0;
      this.logBytes = state.updates.reduce((n, u) => n + u.length, 0);
      if (this.text.length > 0) this.everHadContent = true;
      const loaded = this.captureState();
      const loadedText = this.text.toString();
      this.subscribe();
      // The note opens meanwhile (a large note's hash takes a while); merges and saves wait for it.
      this.loadedHash = this.textHash(loadedText).then(
        (h) => {
          this.loadedHash = null;
          if (this.hashTouched) return;
          this.lastWrittenHash = h;
          // The file was last written from this state: it is the base a later outside change is
          // merged against. Without it the merge would diff against the live text and drop
          // whatever was typed since.
          if (this.diskBase === h && this.observed?.hash === h && !this.observed.state) this.observed = { hash: h, state: loaded };
        },
        (e) => {
          this.loadedHash = null;
          this.report(e, 'hydrate:hash');
        },
      );
      if (this.seedOnOpen) this.ingest();
      else if (this.text.length > 0) this.beginPull();
      void this.compact();
      return;
    }
    this.subscribe();
    let fileText = '';
    let readOk = true;
    try {
      fileText = await this.io.readFile(this._path);
    } catch (e) {
      readOk = false;
      this.report(e, 'seed:readFile');
      this.noteReadFailure(e);
    }
    if (readOk && this.overLimit(fileText)) {
      this.markOversize(fileText);
      return;
    }
    if (this.seedOnOpen && fileText.length > 0 && this.text.length === 0) {
      if (this.cfg.compactBytes > 0 && fileText.length > this.cfg.compactBytes) this.seedQuietly(fileText);
      else this.seed(fileText);
      this.everHadContent = true;
      // The document holds the file's text now. The note opens meanwhile: a large one's hash
      // comes from its copy, which has the text already; merges and saves wait for it.
      const seededState = this.captureState();
      this.hashTouched = false;
      this.loadedHash = this.textHash(fileText)
        .then(async (h) => {
          if (!this.hashTouched) this.lastWrittenHash = h;
          this.observed = { hash: h, state: seededState };
          await this.recordDiskBase(h);
        })
        .then(
          () => void (this.loadedHash = null),
          (e) => {
            this.loadedHash = null;
            this.report(e, 'hydrate:hash');
          },
        );
      // A bridge closed before either is stored would leave the next one a log without its
      // base, or a state without the file it agrees with (the file would read as a deletion).
      const key = docKey(this.io, this.docId);
      const both = Promise.all([this.seedStored, this.loadedHash]).then(() => {});
      pendingSeeds.set(key, both);
      void both.then(() => pendingSeeds.get(key) === both && pendingSeeds.delete(key));
      return;
    }
    const fileHash = await this.hash(fileText);
    if (!readOk) return;
    this.lastWrittenHash = fileHash;
    if (!this.seedOnOpen && fileText.trim().length > 0) {
      if (this.diskBase && this.diskBase !== fileHash) await this.recoveryCopy(fileText);
      else if (!this.diskBase) this.unagreedFile = { text: fileText, hash: fileHash };
    }
    const agrees = this.text.toString() === fileText;
    if (this.seedOnOpen && fileText.length > 0 && agrees) await this.recordDiskBase(fileHash);
    this.observed = { hash: fileHash, state: agrees ? this.captureState() : null };
  }

  private noteReadFailure(e: unknown) {
    if (isMissingFileError(e)) {
      // Re-create a missing file, but never over one that appeared meanwhile: expect empty
      // content, and merge a file that shows up against an empty base.
      this.readBlocked = false;
      this.observed = { hash: EMPTY_SHA256, state: EMPTY_STATE };
    } else {
      // Keep the last agreement as merge base, but write nothing until a read succeeds.
      this.readBlocked = true;
    }
  }

  private markOversize(fileText: string) {
    this.oversizeBlocked = true;
    if (this.oversizeReported) return;
    this.oversizeReported = true;
    const size = (fileText.length / 1_048_576).toFixed(1);
    const limit = Math.floor(this.cfg.maxIngestBytes / 1_048_576);
    this.report(new Error(`${this._path} is ${size} MB (> ${limit} MB): refusing to ingest it`), 'ingest:oversize');
  }

  private async recoveryCopy(text: string): Promise<boolean> {
    if (!this.io.saveRecoveryCopy) return false;
    try {
      await this.io.saveRecoveryCopy(this._path, text);
      return true;
    } catch (e) {
      this.report(e, 'saveRecoveryCopy');
      return false;
    }
  }

  // ---- editing

  edit(fn: (text: Y.Text) => void) {
    this.doc.transact(() => fn(this.text), 'editor');
  }
  applyRemote(update: Uint8Array) {
    Y.applyUpdate(this.doc, update, 'remote');
  }

  // ---- ingest

  ingest() {
    if (this.destroyed) return;
    this.ingestDirty = true;
    if (this.prePull) return;
    this.clear(this.ingestTimer);
    this.ingestTimer = this.timer(() => {
      this.ingestTimer = null;
      void this.runMerge();
    }, this.cfg.ingestDebounceMs);
  }

  /** Merges the file now; true when the file changed the document. */
  async ingestNow(): Promise<boolean> {
    this.clear(this.ingestTimer);
    this.ingestTimer = null;
    this.ingestDirty = true;
    await this.runMerge();
    return this.takeDiskMerge();
  }

  /**
   * Whether text of the file was merged into the document since this was last asked; a save
   * that found the file changed merges it too. A bridge closed outside the editor owes that
   * text to the server: nothing else sends it, and the file written back holds it already.
   */
  takeDiskMerge(): boolean {
    const merged = this.diskMergedUnreported;
    this.diskMergedUnreported = false;
    return merged;
  }

  async seedFromFileIfEmpty(): Promise<boolean> {
    if (this.text.length > 0) return false;
    let fileText: string;
    try {
      fileText = await this.io.readFile(this._path);
    } catch {
      return false;
    }
    if (!fileText || this.text.length > 0 || this.destroyed || this.overLimit(fileText)) return false;
    this.seed(fileText);
    const h = await this.hash(fileText);
    this.lastWrittenHash = h;
    this.observed = { hash: h, state: this.fullState() };
    await this.recordDiskBase(h);
    return true;
  }

  private runMerge(baseState?: StateRef | null, pull = false): Promise<boolean> {
    const run = this.mergeQueue.catch(() => {}).then(() => this.merge(baseState ?? null, pull));
    this.mergeQueue = run;
    return run;
  }

  private async merge(baseState: StateRef | null, pull: boolean): Promise<boolean> {
    // A file read while our write is in flight would be judged against the
    // previous write's hash: an outside change landing right after our write
    // could pass for our own text and be lost.
    if (this.loadedHash) await this.loadedHash;
    if (this.writeSettled) await this.writeSettled;
    if (this.destroyed || !this.ingestDirty) return false;
    this.ingestDirty = false;
    // The change the watcher reports after our own write of a large note: the
    // file still has the stamp it had right after that write, so reading it
    // back would only find our text.
    const own = this.ownWriteStamp;
    if (own && !baseState && !pull && this.io.fileStamp) {
      const now = await this.io.fileStamp(this._path).catch(() => null);
      if (this.destroyed || (now === own && this.ownWriteStamp === own)) return false;
      this.ingestDirty = false;
    }
    this.ownWriteStamp = null;
    this.captureCopy = null;
    this.capturing = true;
    try {
      return await this.mergeInner(baseState, pull);
    } finally {
      this.capturing = false;
      this.captureCopy = null;
    }
  }

  private async mergeInner(baseState: StateRef | null, pull: boolean): Promise<boolean> {
    let fileText: string;
    try {
      fileText = await this.io.readFile(this._path);
    } catch (e) {
      this.report(e, 'ingest:readFile');
      this.noteReadFailure(e);
      return false;
    }
    this.readBlocked = false;
    if (this.overLimit(fileText)) {
      // Our own write of a document that grew past the limit is no outside change.
      const h = await this.hash(fileText);
      if (h === this.lastWrittenHash || h === this.pendingMergedFileHash) {
        this.oversizeBlocked = false;
        if (this.observed?.hash !== h) this.observed = { hash: h, state: this.text.toString() === fileText ? this.fullState() : null };
        return false;
      }
      this.markOversize(fileText);
      return false;
    }
    this.oversizeReported = false;
    const wasOversize = this.oversizeBlocked;
    this.oversizeBlocked = false;
    const fileHash = await this.hash(fileText);
    if (this.destroyed) return false;
    const liveText = this.text.toString();
    if (fileHash === this.lastWrittenHash || fileHash === this.pendingMergedFileHash) {
      // A state known to match this file stays its base; else the document's, when it holds the file's text.
      const known = this.observed?.hash === fileHash ? this.observed.state : null;
      this.observed = { hash: fileHash, state: known ?? (liveText === fileText ? this.captureState() : null) };
      if (wasOversize) this.scheduleEgest();
      return false;
    }
    if (liveText === fileText) {
      this.lastWrittenHash = fileHash;
      this.observed = { hash: fileHash, state: this.fullState() };
      await this.recordDiskBase(fileHash);
      return false;
    }
    if (fileHash === this.diskBase) {
      this.observed = { hash: fileHash, state: this.observed?.hash === fileHash ? this.observed.state : null };
      this.lastWrittenHash = fileHash;
      this.scheduleEgest();
      return false;
    }

    // The base: the state that last matched the file when known (a three-way merge keeps
    // what was typed since), else the document as it was when the read began.
    let base: Y.Doc;
    let baseIsLive = false;
    const knownState = baseState ?? this.observed?.state ?? null;
    if (knownState) {
      base = new Y.Doc();
      Y.applyUpdate(base, stateBytes(knownState));
    } else if (this.captureCopy) {
      base = this.captureCopy;
    } else {
      base = this.doc;
      baseIsLive = true;
    }
    const baseText = base.getText('content');
    const baseStr = baseText.toString();
    if (baseStr === fileText && !baseIsLive) {
      this.observed = { hash: fileHash, state: knownState ?? null };
      this.lastWrittenHash = fileHash;
      this.scheduleEgest();
      return false;
    }
    if (!this.cfg.allowTruncateFromDisk) {
      let refusal: string | null = null;
      if (fileText.length === 0 && baseStr.length > 0)
        refusal = `${this._path} is 0 bytes: refusing to clear a doc holding ${baseStr.length} chars`;
      else if (bodyOf(fileText).trim().length === 0 && bodyOf(baseStr).length >= 200)
        refusal = `${this._path} has no body: refusing to clear a doc holding ${baseStr.length} chars`;
      if (refusal) {
        if (!this.truncateReported) {
          this.truncateReported = true;
          this.report(new Error(refusal), 'ingest:truncate');
        }
        return false;
      }
    }
    this.truncateReported = false;
    if (readOnlyDocs.has(this.docId)) {
      if (baseStr.length === 0) return false;
      const handler = readOnlyEdits();
      const kept = handler ? await handler(this.docId, this._path, fileText).catch(() => false) : await this.recoveryCopy(fileText);
      if (kept && !this.destroyed) {
        this.lastWrittenHash = fileHash;
        this.observed = { hash: fileHash, state: null };
        this.scheduleEgest();
      }
      return false;
    }
    if (baseStr.length === 0 && !this.everHadContent && !this.seedOnOpen) return false;

    let diffs = dmp.diff_main(baseStr, fileText);
    if (pull) {
      diffs = pullFilter(baseStr, this.text.toString(), fileText, diffs);
      if (diffs.every(([op]) => op === 0)) {
        this.lastWrittenHash = fileHash;
        this.scheduleEgest();
        return false;
      }
    }
    let changed = 0;
    for (const [op, s] of diffs) if (op !== 0) changed += s.length;
    const total = baseStr.length + fileText.length;
    if (total > 0 && changed / total > this.cfg.largeDiffRatio) {
      await this.persistQueue.catch(() => {});
      if (!(await this.saveSnapshotNow())) this.report(new Error('recovery snapshot failed'), 'ingest:recoverySnapshot');
      else this.recoverySnapshotTaken = true;
    }
    if (this.destroyed) return false;
    if (this.text.toString() === fileText) {
      this.lastWrittenHash = fileHash;
      return false;
    }
    const before = Y.encodeStateVector(base);
    base.transact(() => {
      let pos = 0;
      for (const [op, s] of diffs) {
        if (op === 0) pos += s.length;
        else if (op === -1) baseText.delete(pos, s.length);
        else {
          baseText.insert(pos, s);
          pos += s.length;
        }
      }
    }, 'disk');
    if (!baseIsLive) {
      Y.applyUpdate(this.doc, Y.encodeStateAsUpdate(base, before), 'disk');
      if (this.text.toString() !== fileText) {
        this.pendingMergedFileHash = fileHash;
        this.scheduleEgest();
      }
    }
    this.observed = { hash: fileHash, state: baseText.toString() === fileText ? Y.encodeStateAsUpdate(base) : null };
    // The file now holds the merged-in text: a later return to what was written before it
    // must be written again, not taken as already on disk.
    this.lastWrittenHash = fileHash;
    this.diskMergedUnreported = true;
    this.unagreedFile = null;
    await this.recordDiskBase(fileHash);
    if (!baseIsLive) base.destroy();
    return true;
  }

  // ---- pull mode: the server's state is on its way; file merges wait for it

  beginPull() {
    if (this.destroyed) return;
    this.prePull = this.fullState();
    this.ingestDirty = true;
    this.clear(this.ingestTimer);
    this.ingestTimer = null;
    if (this.egestTimer != null) {
      this.clear(this.egestTimer);
      this.egestTimer = null;
      this.egestDeferred = true;
    }
    this.clear(this.pullTimer);
    this.pullTimer =
      this.cfg.pullReconcileTimeoutMs > 0 ? this.timer(() => void this.settlePull(), this.cfg.pullReconcileTimeoutMs) : null;
  }

  get awaitingPull() {
    return this.prePull !== null;
  }

  private leavePull() {
    const base = this.prePull;
    this.prePull = null;
    this.clear(this.pullTimer);
    this.pullTimer = null;
    return base;
  }

  /** Merges the file against the state from before the pull. */
  async reconcileAfterPull(): Promise<boolean> {
    if (!this.prePull) return false;
    await this.settlePull();
    return this.takeDiskMerge();
  }

  // Ends the pull; what it merged is left for `takeDiskMerge`.
  private async settlePull() {
    if (!this.prePull) return;
    const base = this.leavePull();
    this.ingestDirty = true;
    await this.runMerge(base, true);
    if (this.egestDeferred) {
      this.egestDeferred = false;
      this.scheduleEgest();
    }
  }

  abandonPull(resumeEgest = true) {
    if (!this.prePull) return;
    this.leavePull();
    if (resumeEgest && this.egestDeferred) {
      this.egestDeferred = false;
      this.scheduleEgest();
    }
  }

  async hasUnmergedFileChange(): Promise<boolean> {
    if (this.diskMergedUnreported) return true;
    if (this.loadedHash) await this.loadedHash;
    try {
      const t = await this.io.readFile(this._path);
      const h = await this.hash(t);
      return h !== this.lastWrittenHash && h !== this.pendingMergedFileHash && t !== this.text.toString();
    } catch {
      return false;
    }
  }

  // ---- egest

  private scheduleEgest() {
    if (this.destroyed) return;
    if (this.prePull) {
      this.egestDeferred = true;
      return;
    }
    this.clear(this.egestTimer);
    this.egestTimer = this.timer(() => {
      this.egestTimer = null;
      void this.runEgest();
    }, this.cfg.egestDebounceMs);
  }

  // While a save runs, later calls share the one save waiting behind it,
  // which writes the text as it is when its turn comes: saves of a large
  // note never pile up behind a slow write, and the newest text wins.
  private runEgest(): Promise<void> {
    if (this.egestWaiting) return this.egestWaiting;
    const run = this.egestQueue.catch(() => {}).then(() => {
      this.egestWaiting = null;
      return this.egest();
    });
    this.egestWaiting = run;
    this.egestQueue = run;
    return run;
  }

  async flushEgest(): Promise<void> {
    if (this.prePull && this.egestDeferred) await this.settlePull();
    if (this.egestTimer != null || this.retryTimer != null) {
      this.clear(this.egestTimer);
      this.clear(this.retryTimer);
      this.egestTimer = this.retryTimer = null;
      await this.runEgest();
    } else await this.egestQueue.catch(() => {});
    // A stale write merges the file and leaves the merged text's save on a timer: a bridge
    // closed after this flush would drop it, and the file would lack what the state holds.
    for (let round = 0; round < FLUSH_REWRITES && this.egestTimer != null && !this.destroyed; round++) {
      this.clear(this.egestTimer);
      this.egestTimer = null;
      await this.runEgest();
    }
  }

  cancelEgest() {
    this.clear(this.egestTimer);
    this.egestTimer = null;
  }

  async writeThrough(): Promise<boolean> {
    this.leavePull();
    this.egestDeferred = false;
    this.cancelEgest();
    this.lastWrittenHash = null;
    this.blindNextWrite = true;
    await this.runEgest();
    return this.egestFailures === 0;
  }

  private armRetry() {
    if (this.destroyed) return;
    const delay = Math.min(this.cfg.egestRetryMaxMs, this.cfg.egestRetryBaseMs * 2 ** Math.max(0, this.egestFailures - 1));
    this.clear(this.retryTimer);
    this.retryTimer = this.timer(() => {
      this.retryTimer = null;
      void this.runEgest();
    }, delay);
  }

  /**
   * The text a save writes, as it is now. A large note's comes from its copy off the
   * page's thread, with its hash and JSON: on the page, handing a text of megabytes to
   * a worker or into a request copies all of it on every save.
   */
  private takeText(): { length: number; text: string | null; hash: Promise<string>; json: Promise<Blob> | null } {
    const replica = this.replica;
    if (replica?.text && this.io.writeFileJson && !this.unagreedFile) {
      const length = this.text.length;
      const made = this.replicaText();
      const json = made.then((t) => t.json);
      const hash = made.then((t) => t.hash);
      // A failure shows where the hash is awaited; a save that stops before leaves both unread.
      json.catch(() => {});
      hash.catch(() => {});
      return { length, text: null, hash, json };
    }
    const text = this.text.toString();
    return { length: text.length, text, hash: Promise.resolve(this.hash(text)), json: null };
  }

  private dropReplica(e: unknown) {
    const replica = this.replica;
    this.report(e, 'compact');
    if (!replica) return;
    this.replica = null;
    replica.close();
  }

  private async egest(): Promise<void> {
    if (this.loadedHash) await this.loadedHash;
    if (this.destroyed) return;
    const blind = this.blindNextWrite;
    // Without a known file hash (failed read, file over the limit) learn the file first.
    if (!blind && (this.readBlocked || this.oversizeBlocked || this.observed == null)) {
      this.ingestDirty = true;
      await this.runMerge();
      if (this.destroyed) return;
      if (this.readBlocked || this.observed == null) {
        this.armRetry();
        return;
      }
      if (this.oversizeBlocked) return;
    }
    const updatesAtText = this.observedUpdates;
    // The state that goes with the text written, taken with it: updates arriving while the
    // write is prepared are in neither, or a later merge against this state would drop them.
    const state = this.captureState();
    const taken = this.takeText();
    if (taken.length === 0 && (!this.everHadContent || readOnlyDocs.has(this.docId))) {
      let onDisk = '';
      try {
        onDisk = await this.io.readFile(this._path);
      } catch {
        onDisk = '';
      }
      if (onDisk.length > 0) {
        console.warn(`[bridge] refusing to egest empty over non-empty file: ${this._path} (doc ${this.docId})`);
        return;
      }
    }
    const text = taken.text;
    // A text known to differ from the last write goes out without waiting
    // for its hash, which is made meanwhile.
    const differs = text !== null && this.lastWrittenText !== null && text !== this.lastWrittenText;
    let early: string | null = null;
    try {
      early = differs ? null : await taken.hash;
    } catch (e) {
      if (text !== null) throw e;
      // The copy could not make the text: save from the page's own.
      this.dropReplica(e);
      return this.egest();
    }
    if (this.destroyed) return;
    if (early !== null && early === this.lastWrittenHash) {
      this.unagreedFile = null;
      this.clearFailures();
      return;
    }
    if (this.unagreedFile) {
      const u = this.unagreedFile;
      if (text === u.text) this.unagreedFile = null;
      else if (this.observed?.hash === u.hash) {
        if (!(await this.recoveryCopy(u.text))) return;
        if (this.observedUpdates !== updatesAtText && this.text.toString() !== text) return;
        this.unagreedFile = null;
      } else this.unagreedFile = null;
    }
    const expected = blind ? null : (this.observed?.hash ?? null);
    this.blindNextWrite = false;
    let settle!: () => void;
    const pending = new Promise<void>((r) => (settle = r));
    this.writeSettled = pending;
    const settled = () => {
      if (this.writeSettled === pending) this.writeSettled = null;
      settle();
    };
    let outcome: WriteOutcome;
    try {
      outcome = taken.json
        ? await this.io.writeFileJson!(this._path, await taken.json, this.docId, expected)
        : await this.io.writeFileAtomic(this._path, text!, this.docId, expected);
    } catch (e) {
      settled();
      this.egestFailures++;
      this.report(e, 'egest:write');
      try {
        this.io.onWriteFailed?.(this._path, e, this.egestFailures);
      } catch (e2) {
        this.report(e2, 'egest:onWriteFailed');
      }
      this.armRetry();
      return;
    }
    if (outcome === 'stale') {
      this.lastWrittenHash = null;
      this.ingestDirty = true;
      settled();
      try {
        await this.runMerge(this.observed?.state ?? null);
        // Write the merged text back (the merge only schedules a write when it sees a concurrent edit).
        // Without the text at hand the next save finds out by the hash whether there is anything to write.
        if (!this.destroyed && (text === null || this.text.toString() !== text)) this.scheduleEgest();
        else if (!this.destroyed && this.observed && (await this.hash(this.text.toString())) !== this.observed.hash) this.scheduleEgest();
      } catch (e) {
        this.report(e, 'egest:stale');
      }
      return;
    }
    try {
      const hash = early ?? (await taken.hash);
      this.lastWrittenHash = hash;
      this.lastWrittenText = text;
      this.ownWriteStamp = null;
      if (taken.length >= OWN_STAMP_MIN && this.io.fileStamp) {
        this.ownWriteStamp = await this.io.fileStamp(this._path).catch(() => null);
      }
      this.diskBase = hash;
      this.observed = { hash, state };
    } finally {
      settled();
    }
    // No update since the text was taken: it is still the document's (a large note's text costs a copy to build).
    if (this.observedUpdates === updatesAtText || (text !== null && this.text.toString() === text)) this.pendingMergedFileHash = null;
    this.clearFailures();
    if (this.io.reindex) {
      try {
        await this.io.reindex(this._path);
      } catch (e) {
        this.report(e, 'egest:reindex');
      }
    }
  }

  private clearFailures() {
    if (this.egestFailures === 0) return;
    this.egestFailures = 0;
    try {
      this.io.onWriteRecovered?.(this._path);
    } catch (e) {
      this.report(e, 'egest:onWriteRecovered');
    }
  }

  // ---- read-outs

  serialize() {
    return this.text.toString();
  }
  get updatesObserved() {
    return this.observedUpdates;
  }
  get pendingLogLength() {
    return this.logLength;
  }
  get pendingLogBytes() {
    return this.logBytes;
  }
  get hasRecoverySnapshot() {
    return this.recoverySnapshotTaken;
  }
  get lastHash() {
    return this.lastWrittenHash;
  }
  get pendingWriteFailures() {
    return this.egestFailures;
  }
  get undoDepth() {
    return this.undo.undoStack.length;
  }
  get isDestroyed() {
    return this.destroyed;
  }
  /** Whether writes wait because the file is over the limit or unreadable. */
  get writesHeld() {
    return this.oversizeBlocked || this.readBlocked;
  }

  destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    for (const t of [this.ingestTimer, this.egestTimer, this.retryTimer, this.snapshotRetryTimer, this.pullTimer]) this.clear(t);
    this.ingestTimer = this.egestTimer = this.retryTimer = this.snapshotRetryTimer = null;
    this.undo.destroy();
    const replica = this.replica;
    const seed = this.seedStored;
    if (seed) {
      // The first snapshot of a large note closed before it was stored is stored all the same,
      // from the copy, or made here while the document is still whole.
      if (!replica && this.releaseSeed) this.seedBytes = { snapshot: Y.encodeStateAsUpdate(this.doc), stateVector: Y.encodeStateVector(this.doc) };
      this.letSeedSnapshotGo();
      void seed.then(() => {
        // Unless a failed encoding dropped it already.
        if (!replica || this.replica !== replica) return;
        this.replica = null;
        replica.close();
      });
    } else {
      replica?.close();
      this.replica = null;
    }
    this.doc.destroy();
    // the next bridge loads what this one logged
    const free = this.freeTurn;
    this.freeTurn = null;
    if (free) void this.persistQueue.catch(() => {}).then(free);
    const key = docKey(this.io, this.docId);
    void Promise.all([this.persistQueue.catch(() => {}), this.egestQueue.catch(() => {})]).then(() => {
      const n = (unsettled.get(key) ?? 1) - 1;
      if (n > 0) unsettled.set(key, n);
      else unsettled.delete(key);
    });
  }
}
