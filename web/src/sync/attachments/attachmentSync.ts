// Every non-note file of a synced vault syncs as a blob. A pass compares the
// disk with the server's blob list, uploads what the server lacks, downloads
// what the disk lacks and settles edits on both sides with a per-file base.
import { isLockOrTempName, isUnderAttachments, isValidVaultPath } from '../fileTypes';
import { pathKey } from '../planner';
import { ByteBudget } from '../byteBudget';
import { realTimers, type Timers } from '../timers';
import { runFirstThenPool } from '../workPool';
import type { AttachmentDeps, FileState } from './deps';
import { Downloads } from './downloads';
import { FileStates } from './fileStates';
import { RowMoves } from './moves';
import { planAttachments, type LocalFile, type ServerBlob } from './plan';
import { FileRows } from './rows';
import { ExtractedText } from './text';
import { Uploads } from './uploads';
import { TRANSFER_CONCURRENCY } from './wire';

const PASS_BYTE_BUDGET = 32 * 1024 * 1024;

export class AttachmentSync {
  private running = false;
  private rerun = false;
  private timer: unknown = null;
  private readonly states: FileStates;
  private readonly rows: FileRows;
  private readonly text: ExtractedText;
  private readonly uploads: Uploads;
  private readonly downloads: Downloads;
  private readonly moves: RowMoves;
  private readonly t: Timers;
  constructor(
    private readonly d: AttachmentDeps,
    o: { debounceMs?: number; timers?: Timers } = {},
  ) {
    this.t = o.timers ?? realTimers;
    this.debounceMs = o.debounceMs ?? 400;
    const native = { ok: true };
    this.states = new FileStates(d);
    this.rows = new FileRows(d);
    this.text = new ExtractedText(d, this.t);
    this.uploads = new Uploads(d, this.t, this.rows, this.text, native, () => this.scheduleReconcile());
    this.downloads = new Downloads(d, this.states, native);
    this.moves = new RowMoves(d, (path) => this.forgetFile(path));
  }
  private readonly debounceMs: number;

  scheduleReconcile() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = this.t.setTimeout(() => {
      this.timer = null;
      if (this.d.isCurrent()) this.reconcile().catch((e) => console.warn('[attachments] debounced reconcile failed', e));
    }, this.debounceMs);
  }

  async reconcile(): Promise<{ uploaded: number; downloaded: number }> {
    const total = { uploaded: 0, downloaded: 0 };
    if (!this.d.isCurrent()) return total;
    if (this.running) {
      this.rerun = true;
      return total;
    }
    this.running = true;
    try {
      do {
        this.rerun = false;
        const r = await this.pass();
        total.uploaded += r.uploaded;
        total.downloaded += r.downloaded;
      } while (this.rerun && this.d.isCurrent());
    } finally {
      this.running = false;
    }
    return total;
  }

  private async pass() {
    const out = { uploaded: 0, downloaded: 0 };
    let local: LocalFile[];
    let server: ServerBlob[];
    try {
      [local, server] = await Promise.all([this.d.listLocal(), this.d.listServer()]);
    } catch {
      console.warn('[attachments] listing failed — skipping this pass');
      return out;
    }
    if (!this.d.isCurrent()) return out;
    for (const b of server) this.text.learnBlob(b.sha256, b.id);
    this.rows.startPass(new Set(local.map((l) => pathKey(l.relPath))), new Set(server.map((b) => pathKey(b.relPath))));
    let tomb = new Set<string>();
    try {
      tomb = new Set((await this.d.listFileTombstones?.()) ?? []);
    } catch {
      console.warn('[attachments] file tombstones unavailable — no suppression this pass');
    }
    const plan = planAttachments(local, server, {
      docIdFor: (p) => this.d.knownFileId(p),
      baseFor: (id) => this.d.fileBase(id),
      isTombstoned: (id) => tomb.has(id),
    });
    for (const a of plan.agreed) if (a.docId) this.d.setFileBase(a.docId, a.sha256);
    for (const t of plan.toTrash) await this.moves.setAside(t.local.relPath, t.docId);
    for (const m of plan.toMove) if (this.d.isCurrent()) await this.moves.moveRow(m);

    const budget = new ByteBudget(PASS_BYTE_BUDGET);
    const uploads = plan.toUpload.filter((u) => u.local.size > 0 && !isLockOrTempName(u.local.relPath.slice(u.local.relPath.lastIndexOf('/') + 1)));
    const downloads = plan.toDownload.filter((b) => {
      if (!this.d.isDeletePending(b.relPath)) return true;
      console.info(`[attachments] ${b.relPath} has a delete pending — not downloading it back`);
      return false;
    });
    const busy = new Set([...uploads.map((u) => u.local), ...plan.toReplace.map((r) => r.local)].map((l) => pathKey(l.relPath)));
    const next = new Map<string, FileState>();
    for (const l of local) if (!isUnderAttachments(l.relPath)) next.set(l.relPath, this.refusedForGood(l) ? 'error' : busy.has(pathKey(l.relPath)) ? 'queued' : 'synced');
    for (const b of downloads) next.set(b.relPath, 'queued');
    this.states.publishAll(next);
    if (!this.d.filesWithBytes?.()) await this.rows.preRegister(uploads.map((u) => u.local));
    let aborted = false;
    await runFirstThenPool(
      uploads,
      async (u) => {
        if (aborted || !this.d.isCurrent()) return;
        const r = await budget.run(u.local.size, () => this.uploads.uploadOne(u.local, u.baseSha));
        if (r === 'ok' || r === 'refused') this.states.set(u.local.relPath, r === 'ok' ? 'synced' : 'error');
        if (r === 'ok') out.uploaded++;
        else if (r === 'abort') aborted = true;
        else if (r === 'stale') {
          const blob = (await this.d.listServer().catch(() => [])).find((b) => pathKey(b.relPath) === pathKey(u.local.relPath));
          if (blob) plan.toReplace.push({ local: u.local, blob, keepCopy: true, reason: 'stale-base' });
        }
      },
      { concurrency: TRANSFER_CONCURRENCY, shouldStop: () => aborted || !this.d.isCurrent() },
    );
    if (aborted || !this.d.isCurrent()) return out;

    await runFirstThenPool(
      downloads,
      async (b) => {
        if (await budget.run(b.size ?? 0, () => this.downloads.fetchOne(b).catch(() => false))) out.downloaded++;
      },
      { concurrency: TRANSFER_CONCURRENCY, shouldStop: () => !this.d.isCurrent() },
    );

    out.downloaded += await this.downloads.replace(plan.toReplace);
    return out;
  }

  private refusedForGood = (l: LocalFile) => this.d.refusals.has(`bytes:${l.sha256.toLowerCase()}`);

  /** The index stored the extracted text of these paths. */
  handleFilesIndexed(paths: string[]) {
    this.text.queue(paths);
  }

  /** Fetches the named server files now; every path that could not be fetched is one line of the error. */
  async downloadMissing(paths: string[]) {
    if (!this.d.isCurrent()) throw new Error('The open vault changed. Reopen Health and try again.');
    if (this.running) throw new Error('Files are syncing. Wait for this pass to finish, then try again.');
    this.running = true;
    const lines: string[] = [];
    try {
      const [local, server] = await Promise.all([this.d.listLocal(), this.d.listServer()]);
      if (!this.d.isCurrent()) throw new Error('The open vault changed.');
      const onDisk = new Set(local.map((l) => pathKey(l.relPath)));
      const wanted = [...new Set(paths)].filter((p) => !onDisk.has(pathKey(p)));
      const budget = new ByteBudget(PASS_BYTE_BUDGET);
      await runFirstThenPool(
        wanted,
        async (p) => {
          const b = server.find((x) => pathKey(x.relPath) === pathKey(p) && !!x.sha256 && isValidVaultPath(x.relPath));
          if (!b || this.d.isDeletePending(p)) return void lines.push(`${p}: no downloadable copy is available. Check access or ask the owner to upload it again.`);
          try {
            await budget.run(b.size ?? 0, () => this.downloads.fetchOne(b));
          } catch (e) {
            lines.push(`${p}: ${e instanceof Error ? e.message : String(e)}`);
          }
        },
        { concurrency: TRANSFER_CONCURRENCY, shouldStop: () => !this.d.isCurrent() },
      );
      if (!this.d.isCurrent()) throw new Error('The open vault changed.');
    } finally {
      this.running = false;
      // a pass asked for meanwhile runs now
      if (this.rerun) {
        this.rerun = false;
        this.scheduleReconcile();
      }
    }
    if (lines.length) throw new Error(lines.join('\n'));
  }

  /** Drops what this object remembers of a path. */
  forgetFile(path: string) {
    const k = pathKey(path);
    this.rows.forget(k, true);
    this.uploads.endWait(k);
    this.d.forgetFileId?.(path);
    this.states.set(path, null);
  }

  async retryFiles(paths: string[]) {
    const keys = new Set(paths.map(pathKey));
    for (const k of keys) {
      this.rows.forget(k, false);
      this.uploads.endWait(k);
    }
    for (const l of await this.d.listLocal().catch(() => [])) {
      if (!keys.has(pathKey(l.relPath))) continue;
      this.d.refusals.delete(`bytes:${l.sha256.toLowerCase()}`);
      this.uploads.forgetRefusal(`bytes:${l.sha256.toLowerCase()}`);
    }
    return this.reconcile();
  }
  /** Access may have changed: attachments refused for 60 seconds are offered again soon. */
  recheckEmbedUploads() {
    if (this.uploads.endWaits()) this.scheduleReconcile();
  }
  /** Access may have changed: refused extracted text is sent again. */
  forgetTextRefusals() {
    this.text.forgetRefusals();
  }
  /** Paths whose last upload or download failed. */
  failedPaths = () => this.states.failed();

  stop() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    this.text.stop();
    this.states.publishAll(new Map());
  }
}
