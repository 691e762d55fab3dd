// The server's row of each tree file: registered before its bytes go, one at
// a time or in bulk, with what the server refused remembered by path.
import { isUnderAttachments, mimeOf } from '../fileTypes';
import { pathKey } from '../planner';
import type { AttachmentDeps } from './deps';
import type { LocalFile } from './plan';
import { codeOf, statusOf, str } from './wire';

const PREREGISTER_MIN = 25;
const PREREGISTER_BULK = 200;
const folderOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');

export class FileRows {
  // by path key
  readonly refused = new Set<string>();
  readonly unreadable = new Set<string>();
  readonly oneStepDeclined = new Set<string>();
  private indexIds: Map<string, string> | null = null;
  constructor(private readonly d: AttachmentDeps) {}

  /** A new pass reads the index's ids again and forgets unreadable files that left the disk or reached the server. */
  startPass(onDisk: Set<string>, onServer: Set<string>) {
    this.indexIds = null;
    for (const k of [...this.unreadable]) if (!onDisk.has(k) || onServer.has(k)) this.unreadable.delete(k);
  }
  /** Drops what is remembered of a path key; `all` also forgets a declined one-step registration. */
  forget(key: string, all: boolean) {
    this.refused.delete(key);
    this.unreadable.delete(key);
    if (all) this.oneStepDeclined.delete(key);
  }

  async indexId(path: string) {
    this.indexIds ??= (await this.d.localFileIds?.().catch(() => null)) ?? new Map();
    return this.indexIds.get(path) ?? undefined;
  }
  mayRegister(path: string) {
    const k = pathKey(path);
    return !isUnderAttachments(path) && !this.refused.has(k) && !this.unreadable.has(k);
  }

  /** The row of a tree file, registered now when it has none; null uploads without one. */
  async ensureRow(l: LocalFile): Promise<string | null> {
    const known = this.d.knownFileId(l.relPath);
    if (known || !this.d.registerFile || !this.mayRegister(l.relPath)) return known;
    try {
      const r = await this.d.registerFile({ relPath: l.relPath, id: await this.indexId(l.relPath) });
      const id = str(r.docId) ?? str(r.id);
      if (id) this.d.rememberFileId(l.relPath, id, { authored: r.status !== 'adopted' });
      return id;
    } catch (e) {
      const status = statusOf(e);
      const code = codeOf(e);
      if (code === 'not_readable') {
        this.unreadable.add(pathKey(l.relPath));
        return null;
      }
      const refuse = status >= 400 && status < 500 && status !== 400;
      if (refuse) this.refused.add(pathKey(l.relPath));
      console.warn(`[attachments] ${l.relPath} — no files row (${status} ${code})${refuse ? '; uploading without a doc_id' : '; retrying next pass'}`);
      return null;
    }
  }

  /** Many tree files without a row get theirs in bulk before their bytes go. */
  async preRegister(files: LocalFile[]) {
    if (!this.d.registerFiles) return;
    const need = files.filter((l) => this.mayRegister(l.relPath) && !this.d.knownFileId(l.relPath));
    if (need.length < PREREGISTER_MIN) return;
    for (let i = 0; i < need.length && this.d.isCurrent(); i += PREREGISTER_BULK) {
      const bulk = need.slice(i, i + PREREGISTER_BULK);
      const rows = [];
      for (const l of bulk)
        rows.push({ fileId: await this.indexId(l.relPath), relPath: l.relPath, folderPath: folderOf(l.relPath), sha256: l.sha256, size: l.size, mime: mimeOf(l.relPath) });
      let results: Record<string, unknown>[];
      try {
        results = await this.d.registerFiles(rows);
      } catch (e) {
        const status = statusOf(e);
        const code = codeOf(e);
        if (status === 402) return console.warn(`[attachments] files/batch stopped — ${code}`);
        const refuse = status >= 400 && status < 500 && status !== 400;
        if (refuse) for (const l of bulk) this.refused.add(pathKey(l.relPath));
        console.warn(`[attachments] files/batch failed (${status} ${code}); ${refuse ? 'uploading without doc_ids' : 'retrying next pass'}`);
        continue;
      }
      if (!this.d.isCurrent()) return;
      for (const r of results) {
        const relPath = str(r.relPath);
        if (!relPath) continue;
        const id = str(r.id);
        const code = str(r.code) ?? str(r.status);
        if ((r.status === 'created' || r.status === 'adopted') && id) this.d.rememberFileId(relPath, id, { authored: true });
        else if (code === 'path_folder_mismatch') continue;
        else if (code === 'not_readable') this.unreadable.add(pathKey(relPath));
        else {
          this.refused.add(pathKey(relPath));
          console.warn(`[attachments] ${relPath} — no files row (${code}); uploading without a doc_id`);
        }
      }
    }
  }
}
