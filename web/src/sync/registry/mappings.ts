// What the registry knows: note paths to document ids, folder paths to folder
// ids, binaries to file ids, and what the server confirmed of each. Every
// change marks the checkpoint for its next write.
import { mergeStateVectors, pathKey, svFromBase64, svToBase64, type StateVector } from '../planner';
import { CheckpointWriter } from '../checkpointWriter';
import type { Timers } from '../timers';
import { checkpointText } from './checkpoint';
import { FailureLedger } from './failures';
import { REGISTRY } from './registryLimits';

export class RegistryMappings {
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
  onPushed: ((docId: string) => void) | null = null;

  /** Paths a pass leaves unregistered until it ends. */
  readonly suppressed = new Set<string>();
  /** Notes the last pass left to a download or the channel because they were missing. */
  readonly awaited = new Set<string>();
  /** Paths the server holds a note for under another path. */
  readonly aliases = new Set<string>();
  /** Notes restored from the server once; told only the first time. */
  readonly restored = new Set<string>();
  readonly tombstoned = new Set<string>();
  readonly ownMoves = new Map<string, number>();
  readonly ownDeletes = new Map<string, number>();
  private materialized = new Set<string>();
  private bulkPasses = 0;

  readonly failureLedger: FailureLedger;
  protected readonly writer: CheckpointWriter<string | null>;

  constructor(
    protected readonly t: Timers,
    write: (text: string | null) => Promise<void>,
  ) {
    this.failureLedger = new FailureLedger(t);
    this.writer = new CheckpointWriter<string | null>({ snapshot: () => checkpointText(this), write, everyItems: 25, timers: t });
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

  /** Binds a note's path and id both ways, dropping what either was bound to. */
  mapNote(path: string, docId: string) {
    // a mapped path has nothing left to retry
    this.failureLedger.release(path);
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
  unmapNote(path: string) {
    const docId = this.byPath.get(path);
    if (docId == null) return;
    this.byPath.delete(path);
    if (this.byDocId.get(docId) === path) this.byDocId.delete(docId);
    this.writer.touch();
  }
  /** Binds a folder's path to the id the server gave it. */
  mapFolder(path: string, id: string) {
    this.folderByPath.set(path, id);
    this.failureLedger.release(path);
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

  // ---- checkpoint

  checkpointText = () => checkpointText(this);
  /** Marks the checkpoint for its next write. */
  touch = () => this.writer.touch();
  flushCheckpoint = () => this.writer.flush();
  private get inBulk() {
    return this.bulkPasses > 0;
  }
  /** While a bulk pass runs the checkpoint is written less often, scaled to the vault; passes may overlap. */
  bulkPass(on: boolean) {
    this.bulkPasses = Math.max(0, this.bulkPasses + (on ? 1 : -1));
    this.writer.setBulk(this.inBulk);
    this.spaceWrites();
  }
  /** A pass writes the checkpoint as often as the vault's size asks. */
  spaceWrites() {
    this.writer.setEveryItems(Math.max(25, Math.floor(this.byPath.size / 50)));
  }

  clearMappings() {
    this.byPath.clear();
    this.byDocId.clear();
    this.folderByPath.clear();
    this.fileByPath.clear();
    this.baselineDocs.clear();
    this.baselineVaultId = null;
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
    this.awaited.clear();
    this.unhydrated.clear();
    this.failureLedger.reset();
    this.serverVaultId = null;
  }
}
