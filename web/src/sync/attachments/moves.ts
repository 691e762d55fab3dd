// Deletes and renames a pass finds: a file whose row a teammate deleted is
// set aside, one renamed while the app was closed keeps its row.
import type { AttachmentDeps } from './deps';
import type { AttachmentPlan } from './plan';
import { str } from './wire';

export class RowMoves {
  constructor(
    private readonly d: AttachmentDeps,
    /** Drops what the sync remembers of a path. */
    private readonly forget: (path: string) => void,
  ) {}

  /** A file renamed while the app was closed keeps its row: the row moves to the new path. */
  async moveRow(m: AttachmentPlan['toMove'][number]) {
    if (!this.d.registerFile || this.d.isDeletePending(m.from) || this.d.isDeletePending(m.to)) return;
    if (this.d.isRenamePending?.(m.from) || this.d.isRenamePending?.(m.to)) return;
    try {
      const r = await this.d.registerFile({ relPath: m.to, id: m.docId });
      if ((str(r.docId) ?? str(r.id)) !== m.docId) return console.warn(`[attachments] ${m.from} → ${m.to}: server answered another row — left as it was`);
      if (this.d.knownFileId(m.from) === m.docId && this.d.moveFileId) this.d.moveFileId(m.from, m.to);
      else this.d.rememberFileId(m.to, m.docId);
      console.info(`[attachments] ${m.from} → ${m.to} (renamed while closed; keeping file ${m.docId})`);
    } catch {
      console.warn(`[attachments] couldn't move the files row ${m.from} → ${m.to}; leaving it`);
    }
  }

  async setAside(path: string, id: string) {
    if (!this.d.keepLocalCopy || !this.d.removeLocal) return console.info(`[attachments] ${path} was deleted on the server — not uploading it back`);
    try {
      const copy = await this.d.keepLocalCopy(path);
      await this.d.removeLocal(path);
      this.forget(path);
      console.info(`[attachments] ${path} (file ${id}) was deleted by a teammate — local copy moved to ${copy}`);
    } catch {
      console.warn(`[attachments] couldn't set aside deleted file ${path}; leaving it`);
    }
  }
}
