// Server files onto the disk: through a download URL (natively where the
// bridge can) or the blob endpoint, and the server's version taking the
// place of a local file that lost to it.
import { notifyAttachmentArrived } from '../arrivals';
import { isUnderAttachments } from '../fileTypes';
import type { AttachmentDeps } from './deps';
import type { FileStates } from './fileStates';
import type { AttachmentPlan, ServerBlob } from './plan';
import { isUnknownCommand, statusOf, type NativeTransfers } from './wire';

const RESTORED_DETAIL = 'removed on this device without reaching the team; restored from the server';

const originOf = (u: string) => {
  try {
    return new URL(u).origin;
  } catch {
    return null;
  }
};

export class Downloads {
  private urlsOk = true;
  constructor(
    private readonly d: AttachmentDeps,
    private readonly states: FileStates,
    private readonly native: NativeTransfers,
  ) {}

  /** Headers for a download URL: none when direct; the bearer only on our own server's origin. */
  headersFor(url: string, direct: boolean): Record<string, string> {
    if (direct) return {};
    const own = originOf(this.d.baseUrl());
    return own && originOf(url) === own ? this.d.authHeaders() : {};
  }

  private async downloadOne(b: ServerBlob) {
    const tree = !isUnderAttachments(b.relPath);
    this.d.markMaterialized(b.relPath);
    if (this.urlsOk && this.d.downloadUrl) {
      let target: { url: string; direct?: boolean } | null = null;
      try {
        target = await this.d.downloadUrl(b.id);
      } catch (e) {
        if (statusOf(e) !== 404) throw e;
        this.urlsOk = false;
      }
      if (target) {
        const headers = this.headersFor(target.url, !!target.direct);
        if (this.native.ok && this.d.fetchToFile) {
          try {
            await this.d.fetchToFile(target.url, b.relPath, { headers, expectedSha256: b.sha256, tree });
            return notifyAttachmentArrived(b.relPath);
          } catch (e) {
            if (!isUnknownCommand(e, 'download_attachment')) throw e;
            this.native.ok = false;
            console.warn('[attachments] native transfers are unavailable here — fetching through the page');
          }
        }
        const bytes = await this.d.fetchBytes(target.url, headers);
        await (tree ? this.d.writeTreeLocal : this.d.writeLocal)(b.relPath, bytes);
        return notifyAttachmentArrived(b.relPath);
      }
    }
    const bytes = await this.d.downloadServer(b.id);
    await (tree ? this.d.writeTreeLocal : this.d.writeLocal)(b.relPath, bytes);
    notifyAttachmentArrived(b.relPath);
  }

  /** One missing server file onto the disk, its row and base remembered; false when it failed. */
  async fetchOne(b: ServerBlob) {
    this.states.set(b.relPath, 'syncing');
    try {
      await this.downloadOne(b);
    } catch (e) {
      console.warn('[attachments] download failed', e);
      this.states.set(b.relPath, 'error');
      throw e;
    }
    if (b.docId) {
      if (this.d.fileBase(b.docId)) this.d.recordReview?.(b.docId, b.relPath, RESTORED_DETAIL);
      this.d.rememberFileId(b.relPath, b.docId);
      this.d.confirmFileBytes(b.relPath);
      this.d.setFileBase(b.docId, b.sha256);
    }
    this.states.set(b.relPath, 'synced');
    return true;
  }

  /** The server's version replaces each local file that lost to it; a copy is kept first where asked. The number replaced. */
  async replace(list: AttachmentPlan['toReplace']) {
    let replaced = 0;
    const copies: string[] = [];
    for (const r of list) {
      if (!this.d.isCurrent()) break;
      if (this.d.isDeletePending(r.local.relPath)) continue;
      if (r.keepCopy && !this.d.keepLocalCopy) {
        console.warn(`[attachments] ${r.local.relPath} differs from the server's version and no recovery copy can be kept — leaving it alone`);
        continue;
      }
      try {
        if (r.keepCopy) {
          await this.d.keepLocalCopy!(r.local.relPath);
          copies.push(r.local.relPath);
        }
        await this.downloadOne(r.blob);
        const id = r.blob.docId ?? this.d.knownFileId(r.local.relPath);
        if (id) {
          this.d.rememberFileId(r.local.relPath, id);
          this.d.confirmFileBytes(r.local.relPath);
          this.d.setFileBase(id, r.blob.sha256);
        }
        replaced++;
      } catch (e) {
        console.warn('[attachments] download failed', e);
      }
    }
    if (copies.length === 1)
      this.d.notify(`A newer version of ${copies[0].slice(copies[0].lastIndexOf('/') + 1)} was synced from your team. Your local copy is saved in the vault's recovery folder.`, 'info');
    else if (copies.length > 1)
      this.d.notify(`Newer versions of ${copies.length} files were synced from your team. Your local copies are saved in the vault's recovery folder.`, 'info');
    return replaced;
  }
}
