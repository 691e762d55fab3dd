// Views ask for attachments they want to show and hear when one arrives; the
// embed downloader fetches what a teammate's note embeds; the deletion watcher
// turns binaries removed on disk into removals on the server, with a cap.
import { isAttachmentPath } from './fileTypes';
import { realTimers, type Timers } from './timers';

// ---- wants and arrivals

const wants = new Map<string, number>();
const wantListeners = new Set<(path: string) => void>();
const arrivalListeners = new Set<(path: string) => void>();

export function wantAttachment(path: string): () => void {
  wants.set(path, (wants.get(path) ?? 0) + 1);
  for (const l of [...wantListeners]) {
    try {
      l(path);
    } catch (e) {
      console.warn('[attachments] want listener failed', e);
    }
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const n = (wants.get(path) ?? 1) - 1;
    if (n <= 0) wants.delete(path);
    else wants.set(path, n);
  };
}
export const isWanted = (path: string) => (wants.get(path) ?? 0) > 0;
export function onAttachmentWanted(l: (path: string) => void): () => void {
  wantListeners.add(l);
  return () => wantListeners.delete(l);
}
export function onAttachmentArrived(l: (path: string) => void): () => void {
  arrivalListeners.add(l);
  return () => arrivalListeners.delete(l);
}
export function notifyAttachmentArrived(path: string) {
  for (const l of [...arrivalListeners]) {
    try {
      l(path);
    } catch (e) {
      console.warn('[attachments] arrival listener failed', e);
    }
  }
}

// ---- links of a note text

export function attachmentLinks(text: string): string[] {
  if (!text.includes('attachments/')) return [];
  const out = new Set<string>();
  const targets: string[] = [];
  for (const m of text.matchAll(/\]\(\s*<?([^)\s>]+)/g)) targets.push(m[1]);
  for (const m of text.matchAll(/src\s*=\s*(?:"([^"]*)"|'([^']*)')/g)) targets.push(m[1] ?? m[2]);
  for (let t of targets) {
    if (/^[a-z][a-z0-9+.-]*:/i.test(t)) continue;
    t = t.replace(/[?#].*$/, '').replace(/^(\.\/|\/)+/, '');
    try {
      t = decodeURIComponent(t);
    } catch {
      /* kept as written */
    }
    if (isAttachmentPath(t)) out.add(t);
  }
  return [...out];
}

// ---- embed downloader

export const EMBED_SCAN_MS = 250;
export const EMBED_RETRY_MS = [1_000, 2_000, 4_000, 8_000, 15_000, 30_000];

export class EmbedDownloader {
  private getText: (() => string) | null = null;
  private scan: unknown = null;
  private active = new Map<string, { tries: number; timer: unknown; due: boolean }>();
  private flushing: Promise<void> | null = null;
  private again = false;
  private stopped = false;
  private readonly t: Timers;
  constructor(
    private readonly d: { exists(path: string): Promise<boolean>; download(paths: string[]): Promise<unknown>; isWanted?(path: string): boolean },
    o: { timers?: Timers } = {},
  ) {
    this.t = o.timers ?? realTimers;
  }

  noteRemoteChange(getText: () => string) {
    this.getText = getText;
    if (this.scan != null || this.stopped) return;
    this.scan = this.t.setTimeout(() => {
      this.scan = null;
      const text = this.getText?.() ?? '';
      void this.request(attachmentLinks(text));
    }, EMBED_SCAN_MS);
  }

  async request(paths: string[]) {
    const fresh = paths.filter((p) => !this.active.has(p));
    for (const p of fresh) this.active.set(p, { tries: 0, timer: null, due: false });
    const missing: string[] = [];
    await Promise.all(fresh.map(async (p) => ((await this.d.exists(p).catch(() => true)) ? this.active.delete(p) : missing.push(p))));
    for (const p of missing) if (this.active.has(p)) this.active.get(p)!.due = true;
    if (missing.length) await this.flush();
  }

  nudge() {
    for (const e of this.active.values()) {
      if (e.timer != null) this.t.clearTimeout(e.timer);
      e.timer = null;
      e.tries = 0;
      e.due = true;
    }
    return this.flush();
  }

  flush(): Promise<void> {
    if (this.flushing) {
      this.again = true;
      return this.flushing;
    }
    this.flushing = (async () => {
      do {
        this.again = false;
        const due = [...this.active].filter(([, e]) => e.due).map(([p]) => p).sort();
        if (!due.length) break;
        for (const p of due) this.active.get(p)!.due = false;
        let ok = true;
        try {
          await this.d.download(due);
        } catch {
          ok = false;
        }
        for (const p of due) {
          if (ok || (await this.d.exists(p).catch(() => false))) this.active.delete(p);
          else this.retryLater(p);
        }
      } while (this.again && !this.stopped);
    })().finally(() => (this.flushing = null));
    return this.flushing;
  }

  private retryLater(p: string) {
    const e = this.active.get(p);
    if (!e || this.stopped) return;
    e.tries++;
    if (e.tries > EMBED_RETRY_MS.length && !(this.d.isWanted ?? isWanted)(p)) {
      this.active.delete(p);
      return;
    }
    const ms = EMBED_RETRY_MS[Math.min(e.tries, EMBED_RETRY_MS.length) - 1];
    e.timer = this.t.setTimeout(() => {
      e.timer = null;
      e.due = true;
      void this.flush();
    }, ms);
  }

  stop() {
    this.stopped = true;
    if (this.scan != null) this.t.clearTimeout(this.scan);
    for (const e of this.active.values()) if (e.timer != null) this.t.clearTimeout(e.timer);
    this.active.clear();
  }
}

// ---- deletions on disk

export const DELETE_GRACE_MS = 2_500;
export const binaryDeleteCap = (n: number) => Math.max(5, Math.ceil(0.2 * n));
export const massDeleteNotice = (n: number) =>
  `${n} files disappeared from disk at once — they were NOT removed from the server. If the folder was unmounted or checked out, reopening the vault restores them.`;

export interface BinaryDeleteDeps {
  isCurrent(): boolean;
  isLive(): boolean;
  exists(path: string): Promise<boolean>;
  listLocal(): Promise<{ relPath: string; sha256: string }[]>;
  listServer(): Promise<{ id: string; relPath: string; sha256: string }[]>;
  fileId(path: string): string | null;
  forgetFileId(path: string): void;
  moveFileId(from: string, to: string): void;
  deleteFile(fileId: string): Promise<unknown>;
  deleteBlob(blobId: string): Promise<unknown>;
  moveFile(a: { id: string; relPath: string }): Promise<unknown>;
  notify(text: string): void;
  onServerChanged(): void;
}

export class BinaryDeleteWatcher {
  private pending = new Map<string, number>();
  private suppressed = new Set<string>();
  private timer: unknown = null;
  private draining: Promise<void> | null = null;
  // paths that changed again while a drain ran: that drain must not clear them
  private renoted = new Set<string>();
  private readonly t: Timers;
  constructor(private readonly d: BinaryDeleteDeps, o: { timers?: Timers } = {}) {
    this.t = o.timers ?? realTimers;
  }
  noteChanged(path: string) {
    if (!this.d.isCurrent()) return;
    if (this.suppressed.delete(path)) return;
    if (!this.d.isLive()) return;
    this.pending.set(path, this.pending.get(path) ?? 0);
    if (this.draining) this.renoted.add(path);
    this.arm();
  }
  suppressNext(path: string) {
    if (this.suppressed.size > 20_000) this.suppressed.clear();
    this.suppressed.add(path);
    this.pending.delete(path);
  }
  isPending = (path: string) => this.pending.has(path);
  hasUnsettled = () => [...this.pending.values()].some((n) => n > 0);
  settled = () => this.draining ?? Promise.resolve();
  private arm() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = this.t.setTimeout(() => {
      this.timer = null;
      if (this.draining) return;
      this.renoted.clear();
      this.draining = this.drain().finally(() => {
        this.draining = null;
        // what changed during the drain gets a window of its own
        if (this.renoted.size && this.timer == null) this.arm();
      });
    }, DELETE_GRACE_MS);
  }

  private async drain() {
    const paths = [...this.pending.keys()];
    if (!this.d.isLive()) {
      this.pending.clear();
      return console.info(`[attachments] ${paths.length} binaries vanished before this session was live — left on the server`);
    }
    const gone: string[] = [];
    const targets: string[] = [];
    await Promise.all(paths.map(async (p) => ((await this.d.exists(p).catch(() => true)) ? targets.push(p) : gone.push(p))));
    let local: { relPath: string; sha256: string }[];
    let server: { id: string; relPath: string; sha256: string }[];
    try {
      [local, server] = await Promise.all([this.d.listLocal(), this.d.listServer()]);
    } catch {
      const keep = paths.filter((p) => (this.pending.get(p) ?? 0) < 2);
      for (const p of paths) if (!keep.includes(p)) this.pending.delete(p);
      for (const p of keep) this.pending.set(p, (this.pending.get(p) ?? 0) + 1);
      console.warn(`[attachments] delete drain: listing failed — leaving the server alone${keep.length ? `; retrying ${keep.length} in another window` : ''}`);
      if (keep.length) this.arm();
      return;
    }
    const onDisk = new Map(local.map((l) => [l.relPath, l.sha256]));
    const onServer = new Set(server.map((b) => b.relPath));
    const taken = new Set<string>();
    const candidates: { path: string; fileId: string | null; blobId: string | null }[] = [];
    let changed = false;
    for (const p of gone) {
      if (onDisk.has(p)) {
        console.info(`[attachments] ${p} failed its stat but is still listed on disk — not a delete`);
        continue;
      }
      const blob = server.find((b) => b.relPath === p);
      const id = this.d.fileId(p);
      if (!blob) {
        if (id) candidates.push({ path: p, fileId: id, blobId: null });
        else {
          console.info(`[attachments] ${p} was deleted on disk but the server holds no copy — nothing to propagate`);
          this.d.forgetFileId(p);
        }
        continue;
      }
      const to =
        targets.find((t) => onDisk.get(t) === blob.sha256 && !taken.has(t)) ??
        // on a busy machine the new name's change can come a window later: a file on disk with the
        // same bytes that the server has no row for is this file, moved
        local.find((l) => l.sha256 === blob.sha256 && !onServer.has(l.relPath) && !taken.has(l.relPath))?.relPath;
      if (to) {
        taken.add(to);
        try {
          if (id) await this.d.moveFile({ id, relPath: to });
          this.d.moveFileId(p, to);
          console.info(`[attachments] ${p} → ${to} (renamed on disk; ${id ? `keeping file ${id}` : 'no files row to move'})`);
          changed = true;
        } catch {
          console.warn(`[attachments] couldn't move the files row ${p} → ${to}`);
        }
        continue;
      }
      candidates.push({ path: p, fileId: id, blobId: blob.id });
    }
    const cap = binaryDeleteCap(local.length + candidates.length);
    if (candidates.length > cap) {
      console.warn(`[attachments] ${candidates.length} files disappeared from disk at once (cap ${cap}) — not removed from the server`, candidates.slice(0, 10).map((c) => c.path));
      this.d.notify(massDeleteNotice(candidates.length));
    } else
      for (const c of candidates) {
        try {
          if (c.fileId) await this.d.deleteFile(c.fileId);
          else if (c.blobId) await this.d.deleteBlob(c.blobId);
          this.d.forgetFileId(c.path);
          console.info(`[attachments] ${c.path} was deleted on this device — removed from the server`);
          changed = true;
        } catch (e) {
          if ((e as { status?: number }).status === 409) console.info(`[attachments] ${c.path} is still embedded in a note — keeping the server copy`);
          else console.warn(`[attachments] couldn't remove ${c.path} from the server`);
        }
      }
    for (const p of paths) if (!this.renoted.has(p)) this.pending.delete(p);
    if (changed) this.d.onServerChanged();
  }

  stop() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    this.pending.clear();
  }
}
