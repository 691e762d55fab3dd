// Turns what happens to the vault folder on this device into server changes
// without losing anybody's work: deletes go out only for confirmed content
// and only while live, a note that reappears elsewhere with the same bytes is
// a rename, many notes vanishing at once are held, and a missing vault folder
// pauses everything.
import { isNotePath } from './fileTypes';
import { realTimers, type Timers } from './timers';

export const DELETE_DRAIN_MS = 2_500;
export const FOLDER_CANDIDATE_MS = 10_000;
export const diskDeleteCap = (mapped: number) => Math.max(5, Math.ceil(0.2 * mapped));

export const ROOT_MISSING_LOG = 'The vault folder is missing — restore it here or locate where it moved';
export const NOT_CREATOR_LOWER = 'only the person who created this, or an admin, can delete it';
export const refusedBulkMessage = (n: number) =>
  `${n} notes disappeared from disk at once — they were NOT removed from the server. If the folder was unmounted or checked out, reopening the vault restores them.`;

export interface DiskEvent {
  path: string;
  kind: 'modified' | 'removed' | string;
  unchanged?: boolean;
  isFile?: boolean;
}

export interface LocalStructureDeps {
  live(): boolean;
  mappedDocId(path: string): string | null;
  mappedCount(): number;
  isMappedFolder(path: string): boolean;
  /** Mapped notes at or under a folder. */
  mappedUnder(folder: string): { docId: string; relPath: string }[];
  folderExists(path: string): Promise<boolean>;
  isPushed(docId: string): boolean;
  isOwnMove(path: string): boolean;
  consumeMaterialized(path: string): boolean;
  isAttachmentPath(path: string): boolean;
  forgetHeldRefusal(path: string): void;
  noteExists(path: string): Promise<boolean>;
  vaultRootState(): Promise<string>;
  docText(docId: string): string | Promise<string>;
  sha256Text(text: string): Promise<string>;
  fileSha(path: string): Promise<string | null>;
  renameOnServer(from: string, to: string): Promise<boolean>;
  rebind(path: string, docId: string): Promise<unknown>;
  deleteOnServer(paths: string[]): Promise<{ path: string; status: string; reason?: string }[]>;
  restoreRefusedDelete(path: string, docId: string): Promise<void>;
  recordFailure(path: string, docId: string | null, reason: string): void;
  queueSend(docId: string, entry: string): void;
  /** A note changed on disk while closed: what held its next send back (a failure, its backoff, an empty or placeholder mark) goes. */
  forgetSendHolds?(docId: string): void;
  forgetDoc(docId: string): void;
  pathChanged(docId: string, from: string, to: string): void;
  pull(reason: string): void;
  log(text: string, level?: 'info' | 'warn' | 'error'): void;
  showError(text: string): void;
  notice(): void;
}

export class LocalStructure {
  private pendingDeletes = new Map<string, { relPath: string; seenAt: number }>();
  private renameCandidates = new Map<string, number>();
  private goneFolders = new Map<string, number>();
  private folderCandidates = new Map<string, number>();
  private decision: { docId: string; relPath: string }[] = [];
  private rootMissing = false;
  private deliberate = 0;
  private pullOwed = false;
  private timer: unknown = null;
  private draining: Promise<void> | null = null;
  private readonly t: Timers;

  constructor(private readonly d: LocalStructureDeps, o: { timers?: Timers } = {}) {
    this.t = o.timers ?? realTimers;
  }

  isVaultRootMissing = () => this.rootMissing;
  structurePaused = () => this.rootMissing;
  pendingDeleteDecision = () => [...this.decision];
  heldDocIds = () => new Set(this.decision.map((x) => x.docId));

  async withDeliberateRootChange<T>(work: () => Promise<T>): Promise<T> {
    this.deliberate++;
    try {
      return await work();
    } finally {
      this.deliberate--;
    }
  }

  async checkVaultRoot(): Promise<boolean> {
    if (this.deliberate > 0) return !this.rootMissing;
    let state: string;
    try {
      state = await this.d.vaultRootState();
    } catch {
      return !this.rootMissing;
    }
    if (state === 'dir') {
      if (this.rootMissing) {
        this.rootMissing = false;
        this.d.notice();
      }
      return true;
    }
    if (!this.rootMissing) {
      this.rootMissing = true;
      this.stopWork();
      this.decision = [];
      console.warn('[sync] the vault folder is gone (renamed, moved or unmounted) — structure sync paused');
      this.d.log(ROOT_MISSING_LOG, 'warn');
      this.d.notice();
    }
    return false;
  }
  confirmVaultRoot = () => this.checkVaultRoot();
  /** A mapped folder vanished and its drain has not decided yet whether it moved. */
  folderMovePending = () => this.goneFolders.size > 0 || (this.draining != null && this.folderCandidates.size > 0);

  private stopWork() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    this.pendingDeletes.clear();
    this.renameCandidates.clear();
    this.goneFolders.clear();
    this.folderCandidates.clear();
    this.pullOwed = false;
  }

  private armDrain() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = this.t.setTimeout(() => {
      this.timer = null;
      this.draining = this.drain().finally(() => (this.draining = null));
    }, DELETE_DRAIN_MS);
  }
  /** Resolves when a running drain is done (tests and teardown). */
  settled = () => this.draining ?? Promise.resolve();

  handleLocalFilesChanged(events: readonly DiskEvent[]) {
    if (this.rootMissing) return;
    const now = this.t.now();
    let structural = false;
    for (const e of events) {
      if (this.d.isAttachmentPath(e.path)) continue;
      if (e.kind === 'removed') {
        structural = true;
        this.d.forgetHeldRefusal(e.path);
        if (this.d.isMappedFolder(e.path)) {
          this.goneFolders.set(e.path, now);
          this.pullOwed = true;
          this.armDrain();
          continue;
        }
        const docId = this.d.mappedDocId(e.path);
        if (!docId) continue;
        if (!this.d.live() || this.d.isOwnMove(e.path)) continue;
        if (!this.d.isPushed(docId)) {
          console.info(`[sync] ${e.path} was deleted on disk but its content was never confirmed on the server — not propagating`);
          continue;
        }
        this.pendingDeletes.set(docId, { relPath: e.path, seenAt: now });
        this.pullOwed = true;
        this.armDrain();
        continue;
      }
      if (e.isFile === false) {
        if (!this.d.consumeMaterialized(e.path) && !this.d.isMappedFolder(e.path)) {
          this.folderCandidates.set(e.path, now);
          structural = true;
        }
        continue;
      }
      if (this.d.consumeMaterialized(e.path) && e.unchanged) continue;
      const docId = this.d.mappedDocId(e.path);
      if (docId) {
        this.pendingDeletes.delete(docId);
        this.decision = this.decision.filter((x) => x.docId !== docId);
        if (e.unchanged) continue;
        this.d.forgetSendHolds?.(docId);
        this.d.queueSend(docId, 'Changed on disk while closed — checking it against the server');
      } else if (isNotePath(e.path)) {
        structural = true;
        if (this.pendingDeletes.size || this.goneFolders.size) this.renameCandidates.set(e.path, now);
      }
    }
    if (structural && !this.pendingDeletes.size && !this.goneFolders.size) this.d.pull('watcher');
  }

  async drain(): Promise<void> {
    if (!(await this.checkVaultRoot())) return;
    const now = this.t.now();
    let deletes = [...this.pendingDeletes].map(([docId, v]) => ({ docId, relPath: v.relPath }));
    let candidates = [...this.renameCandidates.keys()];
    const gone = [...this.goneFolders.keys()];
    this.pendingDeletes.clear();
    this.renameCandidates.clear();
    this.goneFolders.clear();
    for (const [p, at] of this.folderCandidates) if (now - at > FOLDER_CANDIDATE_MS) this.folderCandidates.delete(p);
    if (gone.length && this.folderCandidates.size) {
      const moved = await this.pairFolderMoves(gone, [...this.folderCandidates.keys()]);
      if (this.rootMissing) return;
      for (const [from, to] of moved) {
        const under = (p: string, f: string) => p.startsWith(`${f}/`);
        deletes = deletes.filter((x) => !under(x.relPath, from));
        candidates = candidates.filter((c) => !under(c, to));
        this.folderCandidates.delete(to);
      }
    }

    // notes that came back before the drain are not deleted
    const stillGone: typeof deletes = [];
    for (const x of deletes) if (!(await this.d.noteExists(x.relPath).catch(() => true))) stillGone.push(x);
    deletes = stillGone;
    if (this.rootMissing) return;
    const cap = diskDeleteCap(this.d.mappedCount());

    if (!candidates.length && deletes.length > cap) return this.holdBulk(deletes, cap);
    if (candidates.length) deletes = await this.pairRenames(deletes, candidates);
    if (this.rootMissing) return;
    if (deletes.length > cap) return this.holdBulk(deletes, cap);
    if (deletes.length) await this.propagate(deletes);
    if (this.pullOwed) {
      this.pullOwed = false;
      this.d.pull('disk-delete-drain');
    }
  }

  /** A folder gone while a new one holds at least 80 % of its notes, byte for byte, is a move. */
  private async pairFolderMoves(gone: string[], fresh: string[]): Promise<[string, string][]> {
    const out: [string, string][] = [];
    const present: string[] = [];
    for (const f of fresh) if (await this.d.folderExists(f).catch(() => false)) present.push(f);
    const outer = present.filter((f) => !present.some((g) => g !== f && f.startsWith(`${g}/`)));
    const used = new Set<string>();
    for (const from of gone) {
      if (await this.d.folderExists(from).catch(() => true)) continue;
      const notes = this.d.mappedUnder(from);
      if (!notes.length) continue;
      const hashes = new Map<string, string>();
      for (const n of notes) hashes.set(n.relPath, await this.d.sha256Text(await this.d.docText(n.docId)));
      let best: { to: string; score: number } | null = null;
      for (const to of outer) {
        if (used.has(to)) continue;
        let score = 0;
        for (const n of notes) if ((await this.d.fileSha(to + n.relPath.slice(from.length)).catch(() => null)) === hashes.get(n.relPath)) score++;
        if (score >= Math.ceil(0.8 * notes.length) && (!best || score > best.score)) best = { to, score };
      }
      if (!best) continue;
      if (!(await this.d.renameOnServer(from, best.to))) {
        console.warn(`[sync] couldn't move the mapping ${from} → ${best.to}`);
        continue;
      }
      used.add(best.to);
      for (const n of notes) {
        const to = best.to + n.relPath.slice(from.length);
        await this.d.rebind(to, n.docId).catch(() => console.warn(`[sync] couldn't rebind ${to} to ${n.docId}`));
      }
      this.d.log(`${from} was moved to ${best.to} on this device — kept as a move for everyone`);
      this.d.pathChanged('', from, best.to);
      out.push([from, best.to]);
    }
    return out;
  }

  /** Pairs only by equal bytes, or the one emptied note with the one empty newcomer beside it. */
  private async pairRenames(deletes: { docId: string; relPath: string }[], candidates: string[]) {
    const left = [...deletes];
    const free = new Set(candidates);
    const shas = new Map<string, string | null>();
    for (const c of candidates) shas.set(c, await this.d.fileSha(c).catch(() => null));
    const texts = new Map<string, string>();
    for (const x of deletes) texts.set(x.docId, await this.d.docText(x.docId));
    const emptied = deletes.filter((x) => texts.get(x.docId) === '');
    const EMPTY = await this.d.sha256Text('');
    for (const x of [...left]) {
      let to: string | null = null;
      const text = texts.get(x.docId)!;
      if (text === '') {
        if (emptied.length !== 1) continue;
        const folder = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
        const name = (p: string) => p.slice(p.lastIndexOf('/') + 1);
        const empties = [...free].filter((c) => shas.get(c) === EMPTY && (folder(c) === folder(x.relPath) || name(c) === name(x.relPath)));
        if (empties.length === 1) to = empties[0];
      } else {
        const sha = await this.d.sha256Text(text);
        to = [...free].find((c) => shas.get(c) === sha) ?? null;
      }
      if (!to) continue;
      free.delete(to);
      const ok = await this.d.renameOnServer(x.relPath, to);
      if (!ok) {
        console.warn(`[sync] couldn't move the mapping ${x.relPath} → ${to}`);
        continue;
      }
      await this.d.rebind(to, x.docId).catch(() => console.warn(`[sync] couldn't rebind ${to} to ${x.docId}`));
      this.d.queueSend(x.docId, 'Renamed on disk — re-sending it under the new name');
      this.d.pathChanged(x.docId, x.relPath, to);
      console.info(`[sync] ${x.relPath} → ${to} (renamed on disk; keeping doc ${x.docId})`);
      left.splice(left.indexOf(x), 1);
    }
    return left;
  }

  private holdBulk(deletes: { docId: string; relPath: string }[], cap: number) {
    const n = deletes.length;
    if (!this.rootMissing && this.d.live()) {
      const known = new Set(this.decision.map((x) => x.docId));
      for (const x of deletes) if (!known.has(x.docId)) this.decision.push(x);
      console.warn(`[sync] ${n} notes removed from disk at once (cap ${cap}) — kept for the team, restoring here`);
      this.d.log(`${n} notes were removed from this folder at once — they stay for the team and will be restored here`, 'warn');
      this.d.notice();
      return;
    }
    this.d.showError(refusedBulkMessage(n));
    this.d.log(`${n} notes vanished from this folder at once — they were left on the server in case the folder was unmounted or checked out`, 'warn');
    for (const x of deletes) this.d.recordFailure(x.relPath, x.docId, `${n} notes vanished from disk in one window (cap ${cap}) — left on the server deliberately`);
  }

  releaseDeleteDecision(mode: 'restore' | 'dismiss') {
    const n = this.decision.length;
    this.decision = [];
    this.d.log(`Restoring ${n} notes from the server (${mode === 'restore' ? 'restore now' : 'dismissed'})`);
    this.d.pull('delete-restore');
  }

  private async propagate(deletes: { docId: string; relPath: string }[]) {
    const byPath = new Map(deletes.map((x) => [x.relPath, x.docId]));
    const results = await this.d.deleteOnServer(deletes.map((x) => x.relPath));
    const answered = new Set<string>();
    for (const r of results) {
      answered.add(r.path);
      const docId = byPath.get(r.path) ?? null;
      if (r.status === 'deleted') {
        this.d.log(`${r.path} was deleted on this device — removed from the server for everyone`);
        if (docId) this.d.forgetDoc(docId);
      } else if (r.status === 'denied' && docId) {
        await this.d.restoreRefusedDelete(r.path, docId);
        this.d.log(`${r.path} was put back: ${NOT_CREATOR_LOWER}`);
      } else this.d.recordFailure(r.path, docId, `deleted on disk, but the server refused to remove it (${r.reason ?? 'no reason'})`);
    }
    for (const x of deletes) if (!answered.has(x.relPath)) this.d.recordFailure(x.relPath, x.docId, 'the server did not answer for this note');
  }

  dispose() {
    this.stopWork();
    this.decision = [];
  }
}

/** The first pass of an enable found known notes gone and new files: moves made while closed were not applied. */
export function closedAppNotice(found: { missing: number; appeared: number } | null, log: (text: string) => void, raise: () => void) {
  if (!found || !found.missing || !found.appeared) return false;
  log(`Files changed while ORLA Quill was closed: ${found.missing} known notes were missing and ${found.appeared} new files appeared`);
  raise();
  return true;
}
