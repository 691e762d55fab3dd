// The text the index extracted from a file goes to the server beside its
// blob, debounced, each blob's once; refusals wait for a change of access.
import { runFirstThenPool } from '../workPool';
import type { Timers } from '../timers';
import type { AttachmentDeps } from './deps';
import { TRANSFER_CONCURRENCY, codeOf, statusOf } from './wire';

const TEXT_DEBOUNCE_MS = 800;
const TEXT_MAX_UNITS = 1_000_000;

/** At most `max` UTF-16 code units of `text`, never ending inside a surrogate pair. */
export function cutText(text: string, max = TEXT_MAX_UNITS) {
  if (text.length <= max) return text;
  const c = text.charCodeAt(max - 1);
  return text.slice(0, c >= 0xd800 && c <= 0xdbff ? max - 1 : max);
}

export class ExtractedText {
  private blobBySha = new Map<string, string>();
  private textOk = true;
  private textDone = new Set<string>();
  private textQueue = new Set<string>();
  private textTimer: unknown = null;
  private textRefused = new Map<string, string>();
  constructor(
    private readonly d: AttachmentDeps,
    private readonly t: Timers,
  ) {}

  /** The server's blobs: their ids by content. */
  learnBlob(sha: string, blobId: string) {
    this.blobBySha.set(sha, blobId);
  }
  /** A blob id became known for `sha`; its file's text goes to the server soon. */
  noteBlob(sha: string, blobId: string, path?: string) {
    this.blobBySha.set(sha, blobId);
    if (path) this.queue([path]);
  }
  /** These paths' text goes to the server once reports pause. */
  queue(paths: string[]) {
    if (!this.textOk || !this.d.fileText || !this.d.uploadText || !paths.length) return;
    for (const p of paths) this.textQueue.add(p);
    if (this.textTimer != null) this.t.clearTimeout(this.textTimer);
    this.textTimer = this.t.setTimeout(() => {
      this.textTimer = null;
      void this.flushText();
    }, TEXT_DEBOUNCE_MS);
  }
  private async flushText() {
    const paths = [...this.textQueue];
    this.textQueue.clear();
    await runFirstThenPool(paths, (p) => this.sendText(p), { concurrency: TRANSFER_CONCURRENCY, shouldStop: () => !this.textOk || !this.d.isCurrent() });
  }
  private async sendText(path: string) {
    if (!this.d.isCurrent()) return;
    const ft = await this.d.fileText!(path).catch(() => null);
    if (!ft || ft.status !== 'ok' || !(ft.chars > 0) || !ft.sha256 || !this.d.isCurrent()) return;
    const blobId = this.blobBySha.get(ft.sha256);
    if (!blobId || this.textDone.has(blobId) || this.d.refusals.has(`text:${blobId}`)) return;
    const content = cutText(ft.text);
    try {
      await this.d.uploadText!(blobId, { chars: content === ft.text ? ft.chars : [...content].length, content, source: 'client', docId: this.d.knownFileId(path), sha256: ft.sha256 });
      this.textDone.add(blobId);
    } catch (e) {
      const status = statusOf(e);
      if (status === 404) {
        this.textOk = false;
        this.textQueue.clear();
        console.info('[attachments] server takes no extracted text — stopping for this session');
      } else if (status === 403) {
        this.d.refusals.add(`text:${blobId}`);
        this.textRefused.set(blobId, path);
        console.warn(`[attachments] ${path} text refused (403) — not retrying until access changes`);
      } else if (status === 413 || status === 409) {
        this.textDone.add(blobId);
        console.warn(`[attachments] ${path} text not taken (${status} ${codeOf(e)})`);
      } else console.warn(`[attachments] ${path} text upload failed`, e);
    }
  }
  /** Access may have changed: refused extracted text is sent again. */
  forgetRefusals() {
    this.d.refusals.deletePrefix('text:');
    const paths = [...this.textRefused.values()];
    this.textRefused.clear();
    this.queue(paths);
  }
  stop() {
    if (this.textTimer != null) this.t.clearTimeout(this.textTimer);
    this.textTimer = null;
    this.textQueue.clear();
  }
}
