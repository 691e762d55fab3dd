// Ties the files of an open vault to the server's records: note paths to
// document ids, folder paths to folder ids, binaries to file ids. Registers
// what is new here, carries the server's structure to the disk and keeps a
// checkpoint in the vault config so the next start can work before the
// server answers.
import type { TreeNode } from '../ipc';
import { bytesToBase64, readLastEdit, type LastEdit } from '../server';
import { bootMark } from './bootMarks';
import { applyInboundPlan, OWN_DELETE_MS, type InboundDeps, type ReviewKind } from './inbound';
import {
  NOT_CREATOR,
  classifyCreated,
  errorBodyCode,
  errorText,
  seedGrouper,
  is4xx,
  isSafeNotePath,
  isSafeServerPath,
  materializeFailure,
  mergeStateVectors,
  partialTreeError,
  pathKey,
  planReconcile,
  publishAccessSnapshot,
  seedable,
  svFromBase64,
  svToBase64,
  type StateVector,
} from './planner';
import type { FailureRecord } from './registryTypes';
import { STARTER_NOTES } from './starterNotes';
import { BULK_THRESHOLD, CheckpointWriter, noopProgress, runPool, withRetry, type ProgressSink, type Timers, realTimers } from './support';
import { baseName as nameOf, EMPTY_SHA256 as EMPTY_SHA, parentOf } from '../files';

type Json = Record<string, unknown>;

export const REGISTRY = {
  pageSize: 5_000,
  concurrency: 6,
  ownMoveMs: 120_000,
  ownDeleteMs: OWN_DELETE_MS,
  inFlightWaitMs: 15_000,
  reportedFailures: 20,
  materializedCap: 20_000,
  heldBaseMs: 10 * 60_000,
  heldCapMs: 360 * 60_000,
  transientBaseMs: 60_000,
  transientCapMs: 60 * 60_000,
  noteBatch: 200,
  folderBatch: 500,
  materializeBatch: 200,
  stateBuilders: 4,
} as const;
/** Notes are created together with their first state. */
export const ONE_STEP_CREATES = 'notes-with-state';
const HELD_CODES = new Set(['no_write_access', 'root_frozen']);
const HELD_NOTE_CODES = new Set(['path_folder_mismatch', 'doc_id_conflict', 'invalid_state', 'too_large', 'note_too_large']);

export const holdDelayMs = (transient: boolean, attempts: number) =>
  transient
    ? Math.min(REGISTRY.transientBaseMs * 2 ** (attempts - 1), REGISTRY.transientCapMs)
    : Math.min(REGISTRY.heldBaseMs * 2 ** (attempts - 1), REGISTRY.heldCapMs);

export const DELETED_BY_MEMBER = 'deleted on the server by another member — kept on this device, no longer synced';
export const aliasReason = (path: string) => `already registered at ${path} — left on disk, not synced`;
export const NO_ID = 'the server registered this note without an id';
export const NO_PATH = 'the server answered without a path — left on disk, not synced';
export const REPEATED_ID = 'the server listed this note twice under different paths — left as it is';
export const UNSAFE_LISTED = 'unsafe path from server';
export const NOTE_REFUSED = 'the server refused this note';

export interface RegistryApi {
  listVaults(): Promise<unknown>;
  createVault(body: Json): Promise<unknown>;
  listFolderRegistry(vaultId: string): Promise<{ folders: Json[]; tombstones: unknown[] | null }>;
  listNoteRegistryPaged(vaultId: string, o: { limit?: number }): Promise<{ notes: Json[]; tombstones: unknown[] | null; hiddenContent?: boolean; canCreateRoot?: boolean }>;
  createFolder(body: Json): Promise<unknown>;
  updateFolder(id: string, patch: Json): Promise<unknown>;
  deleteFolder(id: string): Promise<unknown>;
  createNote(body: Json): Promise<Json>;
  batchCreateFolders?(vaultId: string, items: Json[]): Promise<Json[]>;
  batchCreateNotes?(vaultId: string, items: Json[]): Promise<Json[]>;
  updateNote(id: string, patch: Json): Promise<unknown>;
  deleteNote(id: string): Promise<unknown>;
  accessCheck?(vaultId: string, ids: string[]): Promise<string[]>;
}

export interface RegistryDisk {
  getVaultConfig(): Promise<string | null>;
  setVaultConfig(text: string): Promise<void>;
  listTree(): Promise<TreeNode>;
  listNoteTitles(): Promise<{ id: string; path: string; title: string }[]>;
  readNote(path: string): Promise<string>;
  sha256(path: string): Promise<string | null>;
  writeNoteIfMissing(path: string, content: string): Promise<boolean>;
  /** Empty notes written where nothing lies and bound to their ids, many in one call. */
  materializeNotesBatch?(items: { relPath: string; docId: string }[]): Promise<{ relPath: string; created: boolean; rebound: boolean; error: string | null }[]>;
  rebindNoteId(path: string, docId: string): Promise<unknown>;
  renamePath(from: string, to: string): Promise<unknown>;
  ensureFolder(path: string): Promise<unknown>;
  copyToTrash(path: string, stamp: string): Promise<string>;
  writeTrashCopy(path: string, stamp: string, content: string): Promise<string>;
  deleteFile(path: string): Promise<unknown>;
  deleteFilesBatch(items: { path: string; docId: string | null }[]): Promise<{ path: string; ok: boolean; error?: string | null }[]>;
  deleteFolderIfEmpty(path: string): Promise<boolean>;
  deletePath(path: string): Promise<unknown>;
  getDiskBase(docId: string): Promise<string | null>;
}

export interface RegistryHost {
  localUserId(): string | null;
  confirmVaultRoot(): Promise<boolean>;
  stale(): boolean;
  revocationAuthority(): boolean;
  authoritativeRevoked(): Set<string> | null;
  revocationRefused(ids: string[]): void;
  releaseDoc(docId: string): void | Promise<void>;
  notePathChanged(docId: string, from: string, to: string): void;
  noteRemoved(docId: string, path: string, copyPath: string | null, reason: 'deleted' | 'revoked', bulk: boolean): void;
  localText(docId: string): string | Promise<string>;
  localStateVector(docId: string): StateVector | null;
  recoverDeletedDoc(docId: string, path: string): void;
  materializeContent(docId: string, path: string): void;
  heldDocIds(): Set<string>;
  /** Whether a download will write this missing note with its content; `missing` counts the notes missing now. */
  bootstrapWillDeliver(docId: string, missing: number): boolean;
  fileRemoved(docId: string, path: string, copy: string | null): void;
  suppressBinaryDelete(path: string): void;
  recordReview(kind: ReviewKind | 'restoredFromServer' | 'renamedConflict', docId: string | null, path: string, detail: string): void;
  selfRevoked(docId: string): boolean;
  noteServerCreated?(ids: string[]): void;
  serverFeatures?(): ReadonlySet<string>;
  /** A note's first state for a create with content; `fresh` when built from the file alone. */
  buildNoteState?(docId: string, path: string): Promise<NoteSeed | null>;
  /** The file's text as a fresh first state, to be stored with others in one step; null leaves the note to `buildNoteState`. */
  readFreshSeed?(docId: string, path: string): Promise<FreshSeed | null>;
  /** Stores fresh first states as their notes' local state at once; answers the ids stored (not a note that holds state, nor one whose file changed). */
  storeFreshSeeds?(seeds: { docId: string; path: string; seed: FreshSeed }[]): Promise<Set<string>>;
  noteSeeded?(docId: string, sv: StateVector | null, seed: NoteSeed): void;
  /** Local and server states both matter; `losers` are local ids the server's ids replaced. */
  noteNeedsMerge?(ids: string[], losers: string[]): void;
}

export interface NoteSeed {
  state: Uint8Array;
  sha256: string;
  fresh: boolean;
}
/** A seed of the file's text alone, with that text. */
export interface FreshSeed extends NoteSeed {
  text: string;
}

/** A seed worth sending: not empty, not above the limit, not a fresh note of empty text. */
function usableSeed<S extends NoteSeed>(seed: S | null): S | null {
  if (!seed || !seedable(seed.state) || (seed.fresh && seed.sha256 === EMPTY_SHA)) return null;
  return seed;
}

interface CreatedNote {
  id: string;
  merge: boolean;
  seeded: boolean;
  loser: string | null;
}

interface Created {
  ids: string[];
  /** Neither seeded nor to merge: announced as created. */
  plain: string[];
  merge: string[];
  losers: string[];
}

export interface Checkpoint {
  organizationId: string;
  serverVaultId: string;
  docs?: Record<string, string>;
  folders?: Record<string, string>;
  files?: Record<string, string>;
  filesConfirmed?: string[];
  fileBases?: Record<string, string>;
  revokedFolders?: Record<string, string>;
  pushed?: string[];
  ackedSv?: Record<string, string>;
  unhydratedPlaceholders?: string[];
  baseline?: Record<string, string>;
  authored?: { userId: string; docIds: string[] };
  bootstrap?: unknown;
}

/** Notes the server has not taken yet, by the checkpoint alone: not registered, or registered and never confirmed. */
export function notesNotOnServer(checkpoint: unknown, notePaths: readonly string[]): number {
  const cp = (checkpoint && typeof checkpoint === 'object' ? checkpoint : {}) as Checkpoint;
  const docs = cp.docs && typeof cp.docs === 'object' ? cp.docs : {};
  const pushed = new Set(Array.isArray(cp.pushed) ? cp.pushed : []);
  let n = 0;
  for (const p of notePaths) {
    const id = Object.hasOwn(docs, p) ? docs[p] : undefined;
    if (typeof id !== 'string' || !pushed.has(id)) n++;
  }
  return n;
}

interface Hold {
  failure: FailureRecord;
  at: number;
  attempts: number;
  baseMs: number;
}

const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
const objOf = (m: Map<string, string>) => (m.size ? Object.fromEntries([...m].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : undefined);
const listOf = (s: Set<string>) => (s.size ? [...s].sort() : undefined);
const mapOf = (o: unknown) => new Map(Object.entries(o && typeof o === 'object' ? (o as Record<string, unknown>) : {}).filter((e): e is [string, string] => typeof e[1] === 'string'));
const setOf = (v: unknown) => new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export class VaultRegistry {
  byPath = new Map<string, string>();
  byDocId = new Map<string, string>();
  folderByPath = new Map<string, string>();
  revokedFolders = new Map<string, string>();
  fileByPath = new Map<string, string>();
  filesConfirmed = new Set<string>();
  fileBases = new Map<string, string>();
  pushed = new Set<string>();
  ackedSvs = new Map<string, string>();
  baselineDocs = new Map<string, string>();
  baselineVaultId: string | null = null;
  authored = new Set<string>();
  authoredBy: string | null = null;
  unhydrated = new Set<string>();
  bootstrap: unknown = null;
  serverVaultId: string | null = null;
  orgId: string | null = null;

  private failuresList: FailureRecord[] = [];
  private holds = new Map<string, Hold>();
  private deletedNotified = new Set<string>();
  private hidden = new Set<string>();
  private aliases = new Set<string>();
  private materialized = new Set<string>();
  private ownMoves = new Map<string, number>();
  private ownDeletes = new Map<string, number>();
  private tombstoned = new Set<string>();
  private restored = new Set<string>();
  private lastWritten: string | null = null;
  private chain: Promise<unknown> = Promise.resolve();
  private inFlight = new Set<Promise<unknown>>();
  private readonly writer: CheckpointWriter<string | null>;
  private readonly t: Timers;
  onFailure: ((f: FailureRecord) => void) | null = null;
  onPushed: ((docId: string) => void) | null = null;
  private progress: ProgressSink = noopProgress;
  private colorListener: ((colors: Record<string, string>) => void) | null = null;
  private noteMetaListener: ((meta: Record<string, LastEdit>) => void) | null = null;
  /** Hears the server's item colours (path to colour) after every pass. */
  setColorListener(l: ((colors: Record<string, string>) => void) | null) {
    this.colorListener = l;
  }
  /** Hears each note's last edit (document id to who and when) after every pass. */
  setNoteMetaListener(l: ((meta: Record<string, LastEdit>) => void) | null) {
    this.noteMetaListener = l;
  }
  /** Sets a folder's or note's colour on the server; null clears it. */
  async setColor(path: string, color: string | null) {
    const folderId = this.getFolderId(path);
    const docId = folderId ? null : this.getMappingCi(path)?.docId ?? null;
    if (folderId) await this.api.updateFolder(folderId, { color });
    else if (docId) await this.api.updateNote(docId, { color });
    else throw new Error(`${path} is not on the server yet`);
  }
  private publishMetaAndColors(L: { meta: Map<string, Json>; server: Map<string, string>; folderColors: Map<string, string> }) {
    const meta: Record<string, LastEdit> = {};
    const colors: Record<string, string> = Object.fromEntries(L.folderColors);
    for (const [id, n] of L.meta) {
      const e = readLastEdit(n);
      if (e) meta[id] = e;
      const c = str(n.color);
      const p = L.server.get(id);
      if (c && p) colors[p] = c;
    }
    this.noteMetaListener?.(meta);
    this.colorListener?.(colors);
  }

  constructor(
    private readonly api: RegistryApi,
    private readonly disk: RegistryDisk,
    private readonly host: RegistryHost,
    o: { timers?: Timers } = {},
  ) {
    this.t = o.timers ?? realTimers;
    this.writer = new CheckpointWriter<string | null>({
      snapshot: () => this.checkpointText(),
      write: (text) => this.writeCheckpoint(text),
      everyItems: 25,
      timers: this.t,
    });
  }

  // ---- lookups

  get vaultId() {
    return this.serverVaultId;
  }
  getMapping(path: string) {
    const docId = this.byPath.get(path);
    return docId && this.serverVaultId ? { vaultId: this.serverVaultId, docId } : null;
  }
  getMappingCi(path: string) {
    const exact = this.getMapping(path);
    if (exact) return exact;
    const k = pathKey(path);
    for (const [p, docId] of this.byPath) if (pathKey(p) === k) return { vaultId: this.serverVaultId!, docId };
    return null;
  }
  pathForDocId = (docId: string) => this.byDocId.get(docId) ?? null;
  mappedNotes = () => [...this.byPath].map(([relPath, docId]) => ({ docId, relPath }));
  allDocIds = () => [...this.byDocId.keys()];
  getFolderId = (path: string) => this.folderByPath.get(path) ?? null;
  getFileId = (path: string) => this.fileByPath.get(path) ?? null;
  /** File ids whose bytes this device confirmed on the server. */
  fileDocIds = () => [...this.filesConfirmed];
  getFileBase = (fileId: string) => this.fileBases.get(fileId) ?? null;
  isPushed = (docId: string) => this.pushed.has(docId);
  ackedSvOf = (docId: string) => svFromBase64(this.ackedSvs.get(docId));
  isServerTombstoned = (docId: string) => this.tombstoned.has(docId);
  isUnhydratedPlaceholder = (docId: string) => this.unhydrated.has(docId);
  failures = () => [...this.failuresList];
  hasFailures = () => this.failuresList.length > 0;
  heldRefusals = () => [...this.holds.values()].filter((h) => HELD_CODES.has(h.failure.code ?? '')).map((h) => h.failure);
  isOwnMove = (path: string) => this.recent(this.ownMoves, path, REGISTRY.ownMoveMs);
  isOwnDelete(path: string) {
    const now = this.t.now();
    const k = pathKey(path);
    for (const [p, at] of this.ownDeletes) {
      if (now - at > REGISTRY.ownDeleteMs) this.ownDeletes.delete(p);
      else if (k === p || k.startsWith(`${p}/`)) return true;
    }
    return false;
  }
  private recent(m: Map<string, number>, path: string, ms: number) {
    const at = m.get(pathKey(path));
    return at != null && this.t.now() - at <= ms;
  }
  healthInventory() {
    return {
      hasServerVault: this.serverVaultId != null,
      notePaths: [...this.byPath.keys()].sort(),
      folderPaths: [...this.folderByPath.keys()].sort(),
      filePaths: [...this.fileByPath.keys()].sort(),
    };
  }

  // ---- changes

  private map(path: string, docId: string) {
    // a mapped path has nothing left to retry
    if (this.holds.size) this.holds.delete(pathKey(path));
    if (this.byPath.get(path) === docId && this.byDocId.get(docId) === path) return;
    const old = this.byDocId.get(docId);
    if (old != null && old !== path) this.byPath.delete(old);
    const prev = this.byPath.get(path);
    if (prev != null && prev !== docId) this.byDocId.delete(prev);
    this.byPath.set(path, docId);
    this.byDocId.set(docId, path);
    // the spacing follows the vault as a first sync maps it
    if (this.inBulk && this.byPath.size % 50 === 0) this.writer.setEveryItems(Math.max(25, this.byPath.size / 50));
    this.writer.touch();
  }
  private unmap(path: string) {
    const docId = this.byPath.get(path);
    if (docId == null) return;
    this.byPath.delete(path);
    if (this.byDocId.get(docId) === path) this.byDocId.delete(docId);
    this.writer.touch();
  }
  markPushed(docId: string) {
    this.onPushed?.(docId);
    this.pushed.add(docId);
    this.writer.touch();
  }
  unmarkPushed(docId: string) {
    this.pushed.delete(docId);
    this.ackedSvs.delete(docId);
    this.writer.touch();
  }
  recordAck(docId: string, sv: StateVector) {
    if ([...sv.values()].every((k) => k <= 0)) return;
    const old = this.ackedSvOf(docId);
    this.ackedSvs.set(docId, svToBase64(old ? mergeStateVectors(old, sv) : sv));
    this.writer.touch();
  }
  markMaterialized(path: string) {
    if (this.materialized.size > REGISTRY.materializedCap) this.materialized.clear();
    this.materialized.add(pathKey(path));
  }
  consumeMaterialized(path: string) {
    return this.materialized.delete(pathKey(path));
  }
  markUnhydratedPlaceholder = (docId: string) => void this.unhydrated.add(docId);
  clearUnhydratedPlaceholder = (docId: string) => void this.unhydrated.delete(docId);
  setFileId(path: string, id: string, o: { authored?: boolean } = {}) {
    this.fileByPath.set(path, id);
    if (o.authored) this.authored.add(id);
    this.writer.touch();
  }
  forgetFileId(path: string) {
    const id = this.fileByPath.get(path);
    this.fileByPath.delete(path);
    if (id) {
      this.filesConfirmed.delete(id);
      this.fileBases.delete(id);
    }
    this.writer.touch();
  }
  moveFileId(from: string, to: string) {
    const id = this.fileByPath.get(from);
    if (id == null) return;
    this.fileByPath.delete(from);
    this.fileByPath.set(to, id);
    this.writer.touch();
  }
  setFileBase(fileId: string, sha: string) {
    this.fileBases.set(fileId, sha);
    this.writer.touch();
  }
  confirmFileBytes(path: string) {
    const id = this.fileByPath.get(path);
    if (id) this.filesConfirmed.add(id);
    this.writer.touch();
  }
  noteServerTombstones(ids: string[]) {
    for (const id of ids) this.tombstoned.add(id);
  }
  setBootstrapResume(r: unknown) {
    this.bootstrap = r;
    this.writer.touch();
  }
  bootstrapResume = () => this.bootstrap;
  private bulkPasses = 0;
  private get inBulk() {
    return this.bulkPasses > 0;
  }
  /** While a bulk pass runs the checkpoint is written less often, scaled to the vault; passes may overlap. */
  bulkPass(on: boolean) {
    this.bulkPasses = Math.max(0, this.bulkPasses + (on ? 1 : -1));
    this.writer.setBulk(this.inBulk);
    this.writer.setEveryItems(Math.max(25, Math.floor(this.byPath.size / 50)));
  }
  flushCheckpoint = () => this.writer.flush();
  forgetHeldRefusal = (path: string) => void this.holds.delete(pathKey(path));
  retryHeldRefusals() {
    for (const h of this.holds.values()) h.at = -Infinity;
  }
  private holdEnds = (h: Hold) => h.at + holdDelayMs(h.baseMs === REGISTRY.transientBaseMs, h.attempts);
  private holdActive(path: string) {
    const h = this.holds.get(pathKey(path));
    return !!h && this.t.now() < this.holdEnds(h);
  }
  /** When the last pass weighed the holds: what it passed over waits from then. */
  private holdsWeighedAt = -Infinity;
  /** When an item the last pass passed over may go again; null when none waits. A pass must follow then: nothing else asks for one. */
  nextHoldDue(): number | null {
    let next: number | null = null;
    for (const h of this.holds.values()) {
      const end = this.holdEnds(h);
      if (end > this.holdsWeighedAt && (next == null || end < next)) next = end;
    }
    return next;
  }

  recordFailure(f: FailureRecord, o: { holdTransient?: boolean } = {}): 'ok' | 'failed' {
    if (f.code === 'not_readable' && (f.kind === 'note' || f.kind === 'folder')) {
      this.hidden.add(pathKey(f.path));
      return 'ok';
    }
    if (f.code === 'note_deleted' && f.kind === 'note') {
      if (this.deletedNotified.has(pathKey(f.path))) return 'ok';
      this.deletedNotified.add(pathKey(f.path));
      f = { ...f, reason: DELETED_BY_MEMBER };
    }
    const held = (f.kind === 'note' || f.kind === 'folder') && (HELD_CODES.has(f.code ?? '') || (f.kind === 'note' && HELD_NOTE_CODES.has(f.code ?? '')));
    if (held || o.holdTransient) {
      const k = pathKey(f.path);
      const h = this.holds.get(k);
      if (h) {
        h.failure = f;
        h.attempts++;
        h.at = this.t.now();
        return 'failed';
      }
      this.holds.set(k, { failure: f, at: this.t.now(), attempts: 1, baseMs: held ? REGISTRY.heldBaseMs : REGISTRY.transientBaseMs });
    }
    this.failuresList.push(f);
    if (this.failuresList.length <= REGISTRY.reportedFailures) {
      console.warn(`[registry] ${f.kind} ${f.path} failed — ${f.reason}`);
      this.onFailure?.(f);
    }
    return 'failed';
  }

  // ---- checkpoint

  checkpointText(): string | null {
    if (!this.serverVaultId || !this.orgId) return null;
    const cp: Checkpoint = {
      organizationId: this.orgId,
      serverVaultId: this.serverVaultId,
      docs: objOf(this.byPath),
      folders: objOf(this.folderByPath),
      files: objOf(this.fileByPath),
      filesConfirmed: listOf(this.filesConfirmed),
      fileBases: objOf(this.fileBases),
      revokedFolders: objOf(this.revokedFolders),
      pushed: listOf(this.pushed),
      ackedSv: objOf(this.ackedSvs),
      unhydratedPlaceholders: listOf(this.unhydrated),
      baseline: this.baselineVaultId === this.serverVaultId ? objOf(this.baselineDocs) : undefined,
      authored: this.authoredBy && this.authored.size ? { userId: this.authoredBy, docIds: [...this.authored].sort() } : undefined,
      bootstrap: this.bootstrap ?? undefined,
    };
    return JSON.stringify(cp);
  }
  private async writeCheckpoint(text: string | null) {
    if (text == null || text === this.lastWritten || this.host.stale()) return;
    await this.disk.setVaultConfig(text);
    this.lastWritten = text;
  }
  private async readCheckpoint(): Promise<Checkpoint | null> {
    try {
      const text = await this.disk.getVaultConfig();
      if (!text) return null;
      const cp = JSON.parse(text) as Checkpoint;
      if (!cp || typeof cp !== 'object' || !str(cp.serverVaultId)) return null;
      this.lastWritten = text;
      return cp;
    } catch {
      return null;
    }
  }
  private adopt(cp: Checkpoint) {
    this.serverVaultId = cp.serverVaultId;
    for (const [p, id] of mapOf(cp.docs)) this.map(p, id);
    for (const [p, id] of mapOf(cp.folders)) this.folderByPath.set(p, id);
    for (const [p, id] of mapOf(cp.files)) this.fileByPath.set(p, id);
    for (const [p, id] of mapOf(cp.revokedFolders)) this.revokedFolders.set(p, id);
    for (const id of setOf(cp.filesConfirmed)) this.filesConfirmed.add(id);
    for (const [id, sha] of mapOf(cp.fileBases)) this.fileBases.set(id, sha);
    for (const id of setOf(cp.pushed)) this.pushed.add(id);
    for (const [id, sv] of mapOf(cp.ackedSv)) {
      const a = svFromBase64(sv);
      if (a) this.recordAck(id, a);
    }
    for (const id of setOf(cp.unhydratedPlaceholders)) this.unhydrated.add(id);
    this.baselineDocs = mapOf(cp.baseline);
    this.baselineVaultId = cp.serverVaultId;
    const me = this.host.localUserId();
    if (cp.authored && me && cp.authored.userId === me) {
      this.authoredBy = me;
      for (const id of setOf(cp.authored.docIds)) this.authored.add(id);
    }
    if (cp.bootstrap) this.bootstrap = cp.bootstrap;
  }

  async primeLocal(orgId: string): Promise<boolean> {
    this.orgId = orgId;
    const cp = await this.readCheckpoint();
    if (this.host.stale() || !cp || cp.organizationId !== orgId) return false;
    this.adopt(cp);
    return true;
  }

  // ---- passes

  private track<T>(p: Promise<T>): Promise<T> {
    this.inFlight.add(p);
    void p.finally(() => this.inFlight.delete(p)).catch(() => {});
    return p;
  }

  reconcile(o: { organizationId: string; vaultName: string; seedIfEmpty?: boolean }): Promise<{ changed: boolean; seeded?: boolean } | null> {
    return this.track(this.serial(() => this.doReconcile(o)));
  }
  /** What the last structure pass found on disk: mapped notes gone and new local notes. */
  lastPassFound: { missing: number; appeared: number } | null = null;
  pull(): Promise<{ changed: boolean } | null> {
    return this.serial(async () => {
      if (!(await this.host.confirmVaultRoot()) || this.host.stale() || !this.serverVaultId) return null;
      return this.structurePass(this.serverVaultId);
    });
  }
  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.chain.then(fn, fn);
    this.chain = run.catch(() => {});
    return run;
  }

  private async doReconcile(o: { organizationId: string; vaultName: string; seedIfEmpty?: boolean }) {
    if (!(await this.host.confirmVaultRoot()) || this.host.stale()) return null;
    this.orgId = o.organizationId;
    const cp = await this.readCheckpoint();
    if (this.host.stale()) return null;
    const vaults = ((await this.api.listVaults()) as Json[]).filter((v) => !v.organizationId || v.organizationId === o.organizationId);
    if (this.host.stale()) return null;
    let vault = (cp && cp.organizationId === o.organizationId && vaults.find((v) => v.id === cp.serverVaultId)) || vaults[0];
    if (!vault) {
      try {
        vault = (await this.api.createVault({ name: o.vaultName, organizationId: o.organizationId })) as Json;
      } catch (e) {
        throw new Error(`No accessible note collection in this vault yet. ${errorText(e)}`);
      }
    }
    const vid = String(vault.id);
    if (cp && cp.serverVaultId === vid && cp.organizationId === o.organizationId) this.adopt(cp);
    else if (this.serverVaultId !== vid) this.clearMappings();
    this.serverVaultId = vid;
    const seeded = !!o.seedIfEmpty && (await this.seedIfEmpty(vid));
    if (this.host.stale()) return null;
    const r = await this.structurePass(vid);
    if (r) bootMark('reconcile-done');
    return r && { ...r, seeded };
  }

  /** Both sides empty: the starter notes go into the vault folder and register like any other note. */
  private async seedIfEmpty(vid: string): Promise<boolean> {
    const tree = await this.readTree();
    if (tree.notes.length || tree.folders.length) return false;
    const listed = await this.api.listNoteRegistryPaged(vid, { limit: 1 });
    if (listed.notes.length || this.host.stale()) return false;
    for (const n of STARTER_NOTES) {
      try {
        await this.disk.writeNoteIfMissing(n.path, n.content);
      } catch (e) {
        console.warn('[seed] failed to write starter content', e);
        break;
      }
    }
    return true;
  }

  private clearMappings() {
    this.byPath.clear();
    this.byDocId.clear();
    this.folderByPath.clear();
    this.fileByPath.clear();
    this.baselineDocs.clear();
    this.baselineVaultId = null;
  }

  private async readTree() {
    const root = await this.disk.listTree();
    const nodes = root.children ?? [];
    const err = partialTreeError(nodes);
    if (err) throw err;
    const folders: string[] = [];
    const notes: string[] = [];
    const walk = (ns: readonly TreeNode[]) => {
      for (const n of ns) {
        if (n.isDir) {
          folders.push(n.path);
          walk(n.children ?? []);
        } else if (isSafeNotePath(n.path)) notes.push(n.path);
      }
    };
    walk(nodes);
    folders.sort((a, b) => a.split('/').length - b.split('/').length);
    return { folders, notes };
  }

  private async listings(vid: string) {
    const [fr, nr] = await Promise.all([this.api.listFolderRegistry(vid), this.api.listNoteRegistryPaged(vid, { limit: REGISTRY.pageSize })]);
    const server = new Map<string, string>();
    const meta = new Map<string, Json>();
    const refused = new Set<string>();
    for (const n of nr.notes) {
      const id = str(n.id) ?? str(n.docId);
      const p = n.relPath ?? n.path;
      if (!id) continue;
      if (!isSafeNotePath(p)) {
        refused.add(id);
        this.recordFailure({ kind: 'inbound-blocked', path: String(p ?? ''), docId: id, reason: UNSAFE_LISTED, code: null });
        continue;
      }
      const prev = server.get(id);
      if (prev != null && prev !== p) {
        refused.add(id);
        this.recordFailure({ kind: 'inbound-blocked', path: p, docId: id, reason: REPEATED_ID, code: null });
        continue;
      }
      server.set(id, p);
      meta.set(id, n);
    }
    for (const id of refused) server.delete(id);
    const folders = new Map<string, string>();
    const folderColors = new Map<string, string>();
    for (const f of fr.folders) {
      const id = str(f.id);
      const p = f.path;
      if (id && typeof p === 'string') folders.set(id, p);
      const c = str(f.color);
      if (id && typeof p === 'string' && c) folderColors.set(p, c);
    }
    const idsOf = (t: unknown[] | null) => (t ? new Set(t.map((x) => (typeof x === 'string' ? x : str((x as Json)?.id) ?? '')).filter(Boolean)) : null);
    return {
      server,
      meta,
      refused,
      tombstones: idsOf(nr.tombstones),
      folderIds: folders,
      folderColors,
      folderTombstones: idsOf(fr.tombstones),
      hiddenContent: nr.hiddenContent === true,
      canCreateRoot: nr.canCreateRoot !== false,
    };
  }

  private async structurePass(vid: string): Promise<{ changed: boolean } | null> {
    // a pass that fails before it weighs the holds leaves the due ones to the next pass, not to a retry at once
    this.holdsWeighedAt = this.t.now();
    this.failuresList = [];
    this.writer.setEveryItems(Math.max(25, Math.floor(this.byPath.size / 50)));
    let changed = false;
    let L = await this.listings(vid);
    if (this.host.stale()) return null;
    publishAccessSnapshot({
      vaultId: vid,
      readableItems: [...L.folderIds.keys(), ...L.server.keys()],
      hiddenContent: L.hiddenContent,
      canCreateRoot: L.canCreateRoot,
    });
    let tree = await this.readTree();
    const titles = await this.disk.listNoteTitles().catch(() => []);
    if (this.host.stale()) return null;
    const me = this.host.localUserId();
    if (me && this.authoredBy !== me) {
      this.authoredBy = me;
      this.authored.clear();
    }
    for (const [id, n] of L.meta) if (me && (n.createdBy === me || n.userId === me)) this.authored.add(id);

    // inbound changes, against the baseline of this server vault
    if (this.baselineVaultId === vid) {
      const onDisk = new Set(tree.notes.map(pathKey));
      const local = new Map<string, string>();
      for (const [p, id] of this.byPath) if (onDisk.has(pathKey(p))) local.set(id, p);
      for (const t of titles) if (!this.byPath.has(t.path) && !local.has(t.id)) local.set(t.id, t.path);
      const localFolderIds = new Map<string, string>([...this.revokedFolders, ...this.folderByPath]);
      const localFiles = new Map<string, string>();
      for (const [p, id] of this.fileByPath) localFiles.set(id, p);
      const plan = planReconcile({
        server: L.server,
        tombstones: L.tombstones ? new Set([...L.tombstones, ...this.tombstoned]) : null,
        baseline: new Map([...this.baselineDocs].filter(([id]) => !L.refused.has(id))),
        local: new Map([...local].filter(([id]) => !L.refused.has(id))),
        serverFolders: new Set(L.folderIds.values()),
        serverFolderIds: L.folderIds,
        localFolders: new Set(tree.folders),
        localFolderIds,
        folderTombstones: L.folderTombstones ?? undefined,
        authoritative: this.host.revocationAuthority(),
        authoritativeRevoked: this.host.authoritativeRevoked(),
        localFiles,
      });
      const res = await applyInboundPlan(this.inboundDeps(vid, titles, L.folderTombstones), plan);
      if (this.host.stale()) return null;
      for (const p of plan.suppress) this.suppressed.add(pathKey(p));
      for (const r of plan.renames) if (!this.failuresList.some((f) => f.docId === r.docId && f.kind === 'inbound')) this.map(r.to, r.docId);
      for (const p of res.removed) this.unmap(p);
      if (res.changed) {
        changed = true;
        tree = await this.readTree();
        L = await this.listings(vid);
        if (this.host.stale()) return null;
      }
    }

    this.publishMetaAndColors(L);

    // folders
    const listedFolders = new Map<string, string>();
    for (const [id, p] of L.folderIds) listedFolders.set(pathKey(p), id);
    const localFolderByKey = new Map(tree.folders.map((p) => [pathKey(p), p]));
    for (const [p, id] of [...this.folderByPath]) {
      if (listedFolders.get(pathKey(p)) === id) continue;
      this.folderByPath.delete(p);
      if (!L.folderIds.has(id) && !L.folderTombstones?.has(id) && localFolderByKey.has(pathKey(p))) this.revokedFolders.set(p, id);
    }
    for (const [p, id] of [...this.revokedFolders])
      if (L.folderIds.has(id) || L.folderTombstones?.has(id) || !localFolderByKey.has(pathKey(p))) this.revokedFolders.delete(p);
    for (const [k, id] of listedFolders) {
      const lp = localFolderByKey.get(k);
      if (lp && !this.isOwnDelete(lp)) {
        this.folderByPath.set(lp, id);
        this.holds.delete(k);
      }
    }
    this.holdsWeighedAt = this.t.now();
    const folderKeys = new Set([...this.folderByPath.keys()].map(pathKey));
    const newFolders = tree.folders.filter(
      (p) => !folderKeys.has(pathKey(p)) && !this.hidden.has(pathKey(p)) && !this.isOwnDelete(p) && !this.holdActive(p) && isSafeServerPath(p),
    );

    // notes
    const before = new Map(this.byPath);
    const confirmed = new Set<string>();
    // a refused listing entry keeps what we had, untouched
    for (const id of L.refused) {
      const p = this.byDocId.get(id);
      if (p != null) confirmed.add(p);
    }
    const localByKey = new Map(tree.notes.map((p) => [pathKey(p), p]));
    for (const [id, sp] of L.server) {
      const lp = localByKey.get(pathKey(sp));
      const mapped = this.byDocId.get(id);
      if (lp != null) {
        const owner = this.byPath.get(lp);
        if (owner != null && owner !== id) continue;
        this.map(lp, id);
        confirmed.add(lp);
      } else if (mapped != null) confirmed.add(mapped);
      else {
        this.map(sp, id);
        confirmed.add(sp);
      }
    }
    const mappedKeys = new Set([...this.byPath.keys()].map(pathKey));
    const titleId = new Map(titles.map((t) => [t.path, t]));
    let newNotes = tree.notes.filter(
      (p) =>
        !mappedKeys.has(pathKey(p)) &&
        !this.suppressed.has(pathKey(p)) &&
        !this.aliases.has(pathKey(p)) &&
        !this.hidden.has(pathKey(p)) &&
        !this.isOwnDelete(p) &&
        !this.holdActive(p),
    );

    // renames made while the app was closed: same bytes, never just the same name
    const onDiskKeys = new Set(tree.notes.map(pathKey));
    const held = this.host.heldDocIds();
    const vanished = [...before].filter(([p, id]) => !onDiskKeys.has(pathKey(p)) && !this.isOwnDelete(p) && !held.has(id) && L.server.has(id));
    this.lastPassFound = { missing: vanished.length, appeared: newNotes.length };
    if (vanished.length && newNotes.length) {
      const paired = await this.pairRenames(vanished, newNotes, titleId);
      if (this.host.stale()) return null;
      for (const [from, to, id] of paired) {
        try {
          await this.api.updateNote(id, { relPath: to, folderId: this.folderByPath.get(parentOf(to)) ?? null });
          await this.disk.rebindNoteId(to, id);
          this.unmap(from);
          this.map(to, id);
          confirmed.add(to);
          L.server.set(id, to);
          newNotes = newNotes.filter((p) => p !== to);
          console.info(`[registry] ${from} → ${to} (renamed while the app was closed; keeping doc ${id})`);
        } catch (e) {
          this.recordFailure({ kind: 'rename', path: to, docId: id, reason: errorText(e), code: errorBodyCode(e) });
        }
      }
    }

    // register: folders first, then notes
    const total = newFolders.length + newNotes.length;
    this.prog().phase('registering', total);
    const bulk = total >= BULK_THRESHOLD;
    if (bulk) this.bulkPass(true);
    try {
      await this.registerFolders(vid, newFolders);
      if (this.host.stale()) return null;
      const made = await this.registerNotes(vid, newNotes, titleId);
      if (this.host.stale()) return null;
      for (const id of made.ids) confirmed.add(this.byDocId.get(id)!);
      if (made.ids.length) {
        changed = true;
        if (made.plain.length) this.host.noteServerCreated?.(made.plain);
      }
      if (made.merge.length || made.losers.length) this.host.noteNeedsMerge?.(made.merge, made.losers);
    } finally {
      if (bulk) this.bulkPass(false);
    }

    // unmap what the server did not confirm; missing notes come back from the server
    for (const p of [...this.byPath.keys()]) if (!confirmed.has(p)) this.unmap(p);
    for (const id of [...this.pushed]) if (!this.byDocId.has(id) && !this.baselineDocs.has(id)) this.pushed.delete(id);
    for (const id of [...this.ackedSvs.keys()]) if (!this.byDocId.has(id) && !this.baselineDocs.has(id)) this.ackedSvs.delete(id);
    const missing = [...this.byPath].filter(([p, id]) => !onDiskKeys.has(pathKey(p)) && !this.isOwnDelete(p) && !held.has(id));
    const fresh = missing.filter(([p]) => !before.has(p)).length;
    const due = missing.filter(([p, id]) => before.has(p) || !this.host.bootstrapWillDeliver(id, fresh));
    await this.materializeAll(due.map(([p, id]) => ({ path: p, docId: id, restore: before.has(p) })));
    if (this.host.stale()) return null;

    this.baselineDocs = new Map([...this.byPath].map(([p, id]) => [id, p]));
    this.baselineVaultId = vid;
    this.suppressed.clear();
    this.writer.touch();
    await this.writer.flush();
    return { changed };
  }

  private suppressed = new Set<string>();

  private async pairRenames(vanished: [string, string][], fresh: string[], titles: Map<string, { id: string }>): Promise<[string, string, string][]> {
    const want = new Map<string, string[]>();
    for (const [p, id] of vanished) {
      const text = await this.host.localText(id);
      if (text === '') continue;
      const sha = await sha256Text(text);
      want.set(sha, [...(want.get(sha) ?? []), p]);
    }
    const have = new Map<string, string[]>();
    for (const p of fresh) {
      const sha = await this.disk.sha256(p).catch(() => null);
      if (!sha || sha === EMPTY_SHA) continue;
      have.set(sha, [...(have.get(sha) ?? []), p]);
    }
    const out: [string, string, string][] = [];
    for (const [sha, froms] of want) {
      const tos = have.get(sha);
      if (froms.length !== 1 || !tos || tos.length !== 1) continue;
      const id = this.byPath.get(froms[0])!;
      const t = titles.get(tos[0]);
      if (t && t.id !== id && this.byDocId.has(t.id)) continue;
      out.push([froms[0], tos[0], id]);
    }
    return out;
  }

  // ---- registration

  private prog(): ProgressSink {
    return this.host.stale() ? noopProgress : this.progress;
  }
  setProgressSink(p: ProgressSink | null) {
    this.progress = p ?? noopProgress;
  }
  private oneStep() {
    return !!this.api.batchCreateNotes && !!this.host.serverFeatures?.().has(ONE_STEP_CREATES);
  }
  private retried<T>(fn: () => Promise<T>) {
    return withRetry(fn, { isTerminal: is4xx, shouldStop: () => this.host.stale(), sleep: (ms) => new Promise((r) => this.t.setTimeout(r, ms)) });
  }
  /** A single create, retried like a batch; throws the last error. */
  private async once<T>(fn: () => Promise<T>): Promise<T> {
    const r = await this.retried(fn);
    if (!r.ok) throw r.error;
    return r.value;
  }
  private itemDone(ok: boolean) {
    this.prog().item(ok ? 'ok' : 'failed');
  }

  private async registerFolders(vid: string, folders: string[]) {
    const byDepth = [...folders].sort((a, b) => a.split('/').length - b.split('/').length);
    if (folders.length >= BULK_THRESHOLD && this.api.batchCreateFolders) {
      for (let i = 0; i < byDepth.length && !this.host.stale(); i += REGISTRY.folderBatch) {
        const part = byDepth.slice(i, i + REGISTRY.folderBatch);
        const r = await this.retried(() => this.api.batchCreateFolders!(vid, part.map((path) => ({ path, name: nameOf(path) }))));
        if (this.host.stale()) return;
        part.forEach((path, k) => {
          const a = r.ok ? r.value[k] : undefined;
          const id = a && (a.status === 'created' || a.status === 'adopted') ? str(a.id) : null;
          if (id) {
            this.folderByPath.set(path, id);
            this.holds.delete(pathKey(path));
            this.writer.touch();
          } else if (!r.ok) this.recordFailure({ kind: 'folder', path, docId: null, reason: errorText(r.error), code: errorBodyCode(r.error) }, { holdTransient: !is4xx(r.error) });
          else this.recordFailure({ kind: 'folder', path, docId: null, reason: str(a?.error) ?? str(a?.code) ?? 'the server refused this folder', code: str(a?.code) }, { holdTransient: !a });
          this.itemDone(!!id);
        });
      }
      return;
    }
    const levels = new Map<number, string[]>();
    for (const f of byDepth) levels.set(f.split('/').length, [...(levels.get(f.split('/').length) ?? []), f]);
    for (const d of [...levels.keys()].sort((a, b) => a - b)) {
      await runPool(levels.get(d)!, async (f) => this.itemDone(await this.createFolderOn(vid, f)), { concurrency: REGISTRY.concurrency, shouldStop: () => this.host.stale() });
      if (this.host.stale()) return;
    }
  }

  private async createFolderOn(vid: string, path: string): Promise<boolean> {
    try {
      const parent = parentOf(path);
      const r = (await this.once(() => this.api.createFolder({ vaultId: vid, name: nameOf(path), path, parentId: parent ? (this.folderByPath.get(parent) ?? null) : null }))) as Json;
      const id = str(r?.id);
      if (!id) throw new Error('the server created the folder without an id');
      this.folderByPath.set(path, id);
      this.holds.delete(pathKey(path));
      this.writer.touch();
      return true;
    } catch (e) {
      this.recordFailure({ kind: 'folder', path, docId: null, reason: errorText(e), code: errorBodyCode(e) });
      return false;
    }
  }

  private titleOf = (path: string, t: { title: string } | undefined) => t?.title || nameOf(path).replace(/\.[^.]+$/, '');

  /** A note's state goes along unless it is empty, above 10 MiB, or a fresh note of empty text. */
  private async seedFor(docId: string | undefined, path: string): Promise<NoteSeed | null> {
    if (!docId || !this.host.buildNoteState) return null;
    const seed = await this.host.buildNoteState(docId, path).catch(() => null);
    return usableSeed(seed);
  }
  /** A fresh seed from the file alone when the host can store it with others; else the note's own state. */
  private async quickSeedFor(docId: string | undefined, path: string): Promise<NoteSeed | null> {
    if (!docId || !this.host.readFreshSeed || !this.host.storeFreshSeeds) return this.seedFor(docId, path);
    const seed = await this.host.readFreshSeed(docId, path).catch(() => null);
    return seed ? usableSeed(seed) : this.seedFor(docId, path);
  }
  /**
   * The group's fresh seeds become their notes' local state in one step before
   * they go out; a note that holds state of its own, or whose file changed
   * since it was read, is built again from that state.
   */
  private async storeSeeds<T extends { path: string; docId?: string; state?: Uint8Array | null; seed: NoteSeed | null }>(g: T[]): Promise<T[][]> {
    const fresh = g.flatMap((it) => (it.docId && it.seed?.fresh && typeof (it.seed as FreshSeed).text === 'string' ? [{ it, docId: it.docId, seed: it.seed as FreshSeed }] : []));
    if (!fresh.length || !this.host.storeFreshSeeds) return [g];
    const stored = await this.host.storeFreshSeeds(fresh.map(({ docId, it, seed }) => ({ docId, path: it.path, seed }))).catch(() => new Set<string>());
    if (this.host.stale()) return [];
    const again = fresh.filter((f) => !stored.has(f.docId)).map((f) => f.it);
    // a stored seed is the note's own state now: nothing is left to book after the create
    for (const { it, docId, seed } of fresh) if (stored.has(docId)) it.seed = { state: seed.state, sha256: seed.sha256, fresh: false };
    if (!again.length) return [g];
    await runPool(
      again,
      async (it) => {
        it.seed = await this.seedFor(it.docId, it.path);
        it.state = it.seed?.state ?? null;
      },
      { concurrency: REGISTRY.stateBuilders, shouldStop: () => this.host.stale() },
    );
    // a state built again may be larger: the group keeps within its byte cap
    const groups = seedGrouper<T>();
    const out: T[][] = [];
    for (const it of g) {
      const done = groups.add(it);
      if (done) out.push(done);
    }
    const last = groups.end();
    if (last) out.push(last);
    return out;
  }

  private async registerNotes(vid: string, paths: string[], titles: Map<string, { id: string; title: string }>): Promise<Created> {
    const out: Created = { ids: [], plain: [], merge: [], losers: [] };
    const oneStep = this.oneStep();
    if (!this.api.batchCreateNotes || (!oneStep && paths.length < BULK_THRESHOLD)) {
      await runPool(
        paths,
        async (p) => {
          const t = titles.get(p);
          const r = await this.createNoteOn(vid, p, t, null);
          this.itemDone(!!r);
          if (r) this.collect(out, r);
        },
        { concurrency: REGISTRY.concurrency, shouldStop: () => this.host.stale() },
      );
      return out;
    }
    type Item = { path: string; docId?: string; state?: Uint8Array | null; seed: NoteSeed | null };
    const items: Item[] = paths.map((path) => ({ path, docId: titles.get(path)?.id, seed: null }));
    /** Sends one group and settles its answers; false once the pass went stale. */
    const send = async (g: Item[]): Promise<boolean> => {
      if (this.host.stale()) return false;
      const body = g.map((it) => {
        const b: Json = { relPath: it.path, title: this.titleOf(it.path, titles.get(it.path)), folderPath: parentOf(it.path) || null };
        if (it.docId) b.docId = it.docId;
        if (it.seed) Object.assign(b, { state: bytesToBase64(it.seed.state), textSha256: it.seed.sha256 });
        return b;
      });
      const r = await this.retried(() => this.api.batchCreateNotes!(vid, body));
      if (this.host.stale()) return false;
      for (let k = 0; k < g.length; k++) {
        const it = g[k];
        const a = r.ok ? r.value[k] : undefined;
        let got: CreatedNote | null = null;
        if (!r.ok) this.recordFailure({ kind: 'note', path: it.path, docId: it.docId ?? null, reason: errorText(r.error), code: errorBodyCode(r.error) }, { holdTransient: !is4xx(r.error) });
        else if (!a || typeof a !== 'object') this.recordFailure({ kind: 'note', path: it.path, docId: it.docId ?? null, reason: NOTE_REFUSED, code: null }, { holdTransient: true });
        else if (a.status !== 'created' && a.status !== 'adopted') {
          this.recordFailure({ kind: 'note', path: it.path, docId: it.docId ?? null, reason: str(a.error) ?? str(a.code) ?? NOTE_REFUSED, code: str(a.code) }, { holdTransient: true });
          if (a.code === 'path_folder_mismatch') this.folderByPath.delete(parentOf(it.path));
        }
        else got = await this.settleCreated(it.path, a, it.docId ?? null, it.seed);
        this.itemDone(!!got);
        if (got) this.collect(out, got);
      }
      return true;
    };
    if (!oneStep) {
      for (let i = 0; i < items.length; i += REGISTRY.noteBatch) if (!(await send(items.slice(i, i + REGISTRY.noteBatch)))) break;
      return out;
    }
    // States are built 4 at a time; a group goes out as soon as its notes are
    // built, while the next ones are built: the same requests in the same order.
    const groups = seedGrouper<Item>();
    let chain: Promise<boolean> = Promise.resolve(true);
    const queue = (g: Item[] | null) => {
      if (!g) return;
      // the group's seeds are stored while the group before it is sent
      const ready = this.storeSeeds(g);
      ready.catch(() => {});
      chain = chain.then(async (going) => {
        if (!going) return false;
        for (const part of await ready) if (!(await send(part))) return false;
        return !this.host.stale();
      });
      // a failure surfaces where the chain is awaited below
      chain.catch(() => {});
    };
    const built = new Array<boolean>(items.length).fill(false);
    let next = 0;
    await runPool(
      items,
      async (it, i) => {
        try {
          it.seed = await this.quickSeedFor(it.docId, it.path);
          it.state = it.seed?.state ?? null;
        } finally {
          built[i] = true;
          while (next < items.length && built[next]) queue(groups.add(items[next++]));
        }
      },
      { concurrency: REGISTRY.stateBuilders, shouldStop: () => this.host.stale() },
    );
    if (!this.host.stale()) queue(groups.end());
    await chain;
    return out;
  }

  private collect(out: Created, r: CreatedNote) {
    out.ids.push(r.id);
    if (!r.merge && !r.seeded) out.plain.push(r.id);
    if (r.merge) out.merge.push(r.id);
    if (r.loser) out.losers.push(r.loser);
  }

  /** Maps a note the server created or adopted, and applies what became of its sent state. */
  private async settleCreated(path: string, a: Json, sentId: string | null, seed: NoteSeed | null): Promise<CreatedNote | null> {
    const id = str(a.id) ?? str(a.docId);
    const at = str(a.relPath) ?? str(a.path);
    if (!id) return this.recordFailure({ kind: 'note', path, docId: null, reason: NO_ID, code: null }), null;
    if (!at) return this.recordFailure({ kind: 'note', path, docId: id, reason: NO_PATH, code: null }), null;
    if (pathKey(at) !== pathKey(path)) {
      this.aliases.add(pathKey(path));
      this.recordFailure({ kind: 'note', path, docId: id, reason: aliasReason(at), code: null });
      return null;
    }
    this.map(path, id);
    this.authored.add(id);
    this.holds.delete(pathKey(path));
    if (sentId && sentId !== id) await this.disk.rebindNoteId(path, id).catch(() => {});
    const v = classifyCreated(a, sentId ?? '', !!seed);
    if (v.kind === 'seeded' && seed) {
      if (this.host.noteSeeded) this.host.noteSeeded(id, v.sv, seed);
      else {
        this.markPushed(id);
        if (v.sv) this.recordAck(id, v.sv);
      }
    }
    const merge = v.kind === 'merge';
    return { id, merge, seeded: v.kind === 'seeded' && !!seed, loser: merge && sentId && sentId !== id ? sentId : null };
  }

  private async createNoteOn(vid: string, path: string, title: { id: string; title: string } | undefined, seed: NoteSeed | null): Promise<CreatedNote | null> {
    try {
      const body: Json = { vaultId: vid, relPath: path, title: this.titleOf(path, title), folderId: this.folderByPath.get(parentOf(path)) ?? null, docId: title?.id ?? null };
      if (seed) body.state = bytesToBase64(seed.state);
      return await this.settleCreated(path, await this.once(() => this.api.createNote(body)), title?.id ?? null, seed);
    } catch (e) {
      const code = errorBodyCode(e);
      this.recordFailure({ kind: 'note', path, docId: title?.id ?? null, reason: errorText(e), code });
      if (code === 'path_folder_mismatch') this.folderByPath.delete(parentOf(path));
      return null;
    }
  }

  /** Mapped notes left for a download that did not come are written empty now. */
  async materializeMissing(docIds: string[]) {
    const items = docIds.flatMap((docId) => {
      const path = this.byDocId.get(docId);
      return path == null ? [] : [{ path, docId, restore: false }];
    });
    await this.materializeAll(items);
  }

  /** From the bulk threshold on, missing notes are written in batches; below it one by one. */
  private async materializeAll(items: { path: string; docId: string; restore: boolean }[]) {
    const batch = this.disk.materializeNotesBatch;
    if (items.length < BULK_THRESHOLD || !batch) {
      for (const it of items) {
        if (this.host.stale()) return;
        await this.materialize(it.path, it.docId, it.restore);
      }
      return;
    }
    for (let i = 0; i < items.length && !this.host.stale(); i += REGISTRY.materializeBatch) {
      const part = items.slice(i, i + REGISTRY.materializeBatch);
      let out: Awaited<ReturnType<typeof batch>>;
      try {
        out = await batch.call(this.disk, part.map((it) => ({ relPath: it.path, docId: it.docId })));
      } catch (e) {
        for (const it of part) this.materializeFailed(it.path, it.docId, e);
        continue;
      }
      if (this.host.stale()) return;
      part.forEach((it, k) => {
        const o = out[k];
        if (!o) return this.materializeFailed(it.path, it.docId, new Error('no answer for this note'));
        if (o.error) return this.materializeFailed(it.path, it.docId, new Error(o.error));
        if (o.created) this.settleMaterialized(it.path, it.docId, it.restore);
      });
    }
  }

  private settleMaterialized(path: string, docId: string, restore: boolean) {
    this.markMaterialized(path);
    if (restore && !this.restored.has(docId)) {
      this.restored.add(docId);
      this.host.recordReview('restoredFromServer', docId, path, 'removed on this device without reaching the team; restored from the server');
    }
    this.host.materializeContent(docId, path);
  }
  private materializeFailed(path: string, docId: string, e: unknown) {
    const f = materializeFailure(e);
    this.recordFailure({ kind: f.kind, path, docId, reason: f.reason, code: f.code ?? null });
  }

  private async materialize(path: string, docId: string, restore: boolean) {
    try {
      const made = await this.disk.writeNoteIfMissing(path, '');
      if (!made) return;
      this.markMaterialized(path);
      await this.disk.rebindNoteId(path, docId);
      this.settleMaterialized(path, docId, restore);
    } catch (e) {
      this.materializeFailed(path, docId, e);
    }
  }

  private inboundDeps(vid: string, titles: { id: string; path: string }[], folderTombstones: Set<string> | null): InboundDeps {
    const h = this.host;
    const titleAt = new Map(titles.map((t) => [pathKey(t.path), t.id]));
    return {
      accessCheck: async (ids) => (this.api.accessCheck ? this.api.accessCheck(vid, ids) : Promise.reject(new Error('no access check on this server'))),
      ensureFolder: (p) => this.disk.ensureFolder(p),
      renamePath: async (a, b) => {
        this.ownMoves.set(pathKey(a), this.t.now());
        this.ownMoves.set(pathKey(b), this.t.now());
        await this.disk.renamePath(a, b);
      },
      copyToTrash: (p, s) => this.disk.copyToTrash(p, s),
      writeTrashCopy: (p, s, c) => this.disk.writeTrashCopy(p, s, c),
      deleteFile: (p) => this.disk.deleteFile(p),
      deleteFilesBatch: (items) => this.disk.deleteFilesBatch(items),
      deleteFolderIfEmpty: (p) => this.disk.deleteFolderIfEmpty(p),
      deletePath: (p) => this.disk.deletePath(p),
      readText: (p) => this.disk.readNote(p).catch(() => null),
      sha256OfFile: (p) => this.disk.sha256(p),
      diskBase: (id) => this.disk.getDiskBase(id),
      indexIdAt: (p) => titleAt.get(pathKey(p)) ?? null,
      localStateVector: (id) => h.localStateVector(id),
      localText: (id) => h.localText(id),
      ackedSv: (id) => this.ackedSvOf(id),
      isOwnDelete: (p) => this.isOwnDelete(p),
      fileConfirmed: (id) => this.filesConfirmed.has(id),
      fileBase: (id) => this.fileBases.get(id) ?? null,
      forgetFile: (p) => this.forgetFileId(p),
      baseline: this.baselineDocs,
      dropAuthored: (id) => void this.authored.delete(id),
      markMaterialized: (p) => this.markMaterialized(p),
      recordFailure: (f) => void this.recordFailure(f),
      recordReview: (k, id, p, d) => h.recordReview(k, id, p, d),
      selfRevoked: (id) => h.selfRevoked(id),
      rememberRevokedFolder: (p) => {
        const id = this.folderByPath.get(p) ?? this.revokedFolders.get(p);
        if (!id) return;
        if (folderTombstones?.has(id)) h.recordReview('folderKept', null, p, 'deleted by a teammate, kept because it still holds notes created here');
        else this.revokedFolders.set(p, id);
      },
      unmapFolder: (p) => void this.folderByPath.delete(p),
      reRegister: (p) => this.unmap(p),
      releaseDoc: (id) => h.releaseDoc(id),
      notePathChanged: (id, a, b) => h.notePathChanged(id, a, b),
      noteRemoved: (id, p, c, r, b) => h.noteRemoved(id, p, c, r, b),
      recoverDeletedDoc: (id, p) => h.recoverDeletedDoc(id, p),
      revocationRefused: (ids) => h.revocationRefused(ids),
      suppressBinaryDelete: (p) => h.suppressBinaryDelete(p),
      fileRemoved: (id, p, c) => h.fileRemoved(id, p, c),
      stale: () => h.stale(),
      now: () => new Date(this.t.now()),
      progress: { phase: (n, total) => this.prog().phase(n, total), item: (o) => this.prog().item(o) },
    };
  }

  // ---- tree operations

  async registerNote(path: string, title: string, docId: string | null): Promise<string | null> {
    const m = this.getMappingCi(path);
    if (m) return m.docId;
    if (docId && this.tombstoned.has(docId)) return null;
    if (!this.serverVaultId) return null;
    const vid = this.serverVaultId;
    return this.track(
      (async () => {
        const seed = this.oneStep() ? await this.seedFor(docId ?? undefined, path) : null;
        const r = await this.createNoteOn(vid, path, docId ? { id: docId, title } : undefined, seed);
        if (!r) return null;
        if (r.merge || r.loser) this.host.noteNeedsMerge?.(r.merge ? [r.id] : [], r.loser ? [r.loser] : []);
        return r.id;
      })(),
    );
  }
  async registerFolder(path: string): Promise<void> {
    if (!this.serverVaultId || this.folderByPath.has(path)) return;
    await this.track(this.createFolderOn(this.serverVaultId, path));
  }

  async renamePath(from: string, to: string): Promise<boolean> {
    this.ownMoves.set(pathKey(from), this.t.now());
    this.ownMoves.set(pathKey(to), this.t.now());
    const folderId = this.folderByPath.get(from);
    try {
      if (folderId) {
        const parent = parentOf(to);
        await this.api.updateFolder(folderId, { name: nameOf(to), path: to, parentId: parent ? (this.folderByPath.get(parent) ?? null) : null });
        const re = (m: Map<string, string>, set: (p: string, v: string) => void) => {
          for (const [p, v] of [...m]) if (p === from || p.startsWith(`${from}/`)) (m.delete(p), set(to + p.slice(from.length), v));
        };
        re(this.folderByPath, (p, v) => this.folderByPath.set(p, v));
        re(this.fileByPath, (p, v) => this.fileByPath.set(p, v));
        for (const [p, id] of [...this.byPath]) if (p.startsWith(`${from}/`)) this.map(to + p.slice(from.length), id);
        return true;
      }
      const docId = this.byPath.get(from);
      if (!docId) return true;
      await this.api.updateNote(docId, { relPath: to, folderId: this.folderByPath.get(parentOf(to)) ?? null });
      this.map(to, docId);
      return true;
    } catch (e) {
      console.warn(folderId ? '[registry] updateFolder failed' : '[registry] updateNote failed', e);
      this.recordFailure({ kind: 'rename', path: to, docId: this.byPath.get(from) ?? null, reason: errorText(e), code: errorBodyCode(e) });
      return false;
    }
  }

  private async waitInFlight() {
    if (!this.inFlight.size) return;
    let timer: unknown;
    await Promise.race([
      Promise.allSettled([...this.inFlight]),
      new Promise<void>((r) => (timer = this.t.setTimeout(r, REGISTRY.inFlightWaitMs))),
    ]);
    this.t.clearTimeout(timer);
  }

  async deletePath(path: string): Promise<void> {
    const [r] = await this.deletePaths([path]);
    if (r.status !== 'deleted') throw new Error(r.reason ?? 'delete failed');
  }

  async deletePaths(paths: string[]): Promise<{ path: string; status: 'deleted' | 'failed' | 'denied'; reason?: string; code?: string | null }[]> {
    if (paths.some((p) => !this.byPath.has(p) && !this.folderByPath.has(p))) await this.waitInFlight();
    const out: { path: string; status: 'deleted' | 'failed' | 'denied'; reason?: string; code?: string | null }[] = [];
    for (const p of paths) {
      const k = pathKey(p);
      this.ownDeletes.set(k, this.t.now());
      const folderId = this.folderByPath.get(p);
      const docId = this.byPath.get(p);
      try {
        if (folderId) await this.deleteFolderOnServer(p, folderId);
        else if (docId) {
          try {
            await this.api.deleteNote(docId);
          } catch (e) {
            if ((e as { status?: number }).status !== 404 && errorBodyCode(e) !== 'unknown_note') throw e;
          }
          this.unmap(p);
          this.baselineDocs.delete(docId);
        }
        out.push({ path: p, status: 'deleted' });
      } catch (e) {
        this.ownDeletes.delete(k);
        const code = errorBodyCode(e);
        if (code === 'delete_not_creator' || code === 'folder_has_others_items') out.push({ path: p, status: 'denied', reason: NOT_CREATOR, code });
        else out.push({ path: p, status: 'failed', reason: errorText(e), code });
      }
    }
    return out;
  }

  private async deleteFolderOnServer(path: string, id: string) {
    try {
      await this.api.deleteFolder(id);
    } catch (e) {
      const status = (e as { status?: number }).status;
      if (status === 403 && !errorBodyCode(e)?.match(/^(delete_not_creator|folder_has_others_items)$/)) {
        // a narrow 403 counts as done only when nothing of ours is under it and the server shows nothing there
        const under = (p: string) => p === path || p.startsWith(`${path}/`);
        const localLeft = [...this.byPath.keys(), ...this.fileByPath.keys()].some(under);
        const listed = localLeft ? [] : (await this.api.listFolderRegistry(this.serverVaultId!)).folders.filter((f) => typeof f.path === 'string' && under(f.path as string));
        if (localLeft || listed.length) throw e;
      } else if (status !== 404) throw e;
    }
    for (const p of [...this.folderByPath.keys()]) if (p === path || p.startsWith(`${path}/`)) this.folderByPath.delete(p);
    for (const p of [...this.byPath.keys()]) if (p.startsWith(`${path}/`)) this.unmap(p);
    for (const p of [...this.fileByPath.keys()]) if (p.startsWith(`${path}/`)) this.fileByPath.delete(p);
  }

  isAuthoredByMe(path: string, isFolder: boolean): boolean {
    if (this.authoredBy == null || this.authoredBy !== this.host.localUserId()) return true;
    if (!isFolder) {
      const id = this.byPath.get(path) ?? this.fileByPath.get(path);
      return id == null || this.authored.has(id);
    }
    const under = (p: string) => p.startsWith(`${path}/`);
    return [...this.byPath].every(([p, id]) => !under(p) || this.authored.has(id)) && [...this.fileByPath].every(([p, id]) => !under(p) || this.authored.has(id));
  }

  reset() {
    this.writer.dispose();
    this.bulkPasses = 0;
    this.clearMappings();
    this.revokedFolders.clear();
    this.filesConfirmed.clear();
    this.fileBases.clear();
    this.pushed.clear();
    this.ackedSvs.clear();
    this.authored.clear();
    this.unhydrated.clear();
    this.holds.clear();
    this.failuresList = [];
    this.serverVaultId = null;
  }
}

export async function sha256Text(text: string): Promise<string> {
  const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('');
}
