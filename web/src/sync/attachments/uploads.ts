// One file's bytes to the server: an upload intent with a single PUT or
// parts, the old one-request upload where the server has no intents, and
// what each refusal means for the next pass.
import { isUnderAttachments, mimeOf } from '../fileTypes';
import { pathKey } from '../planner';
import type { Timers } from '../timers';
import type { AttachmentDeps } from './deps';
import type { LocalFile } from './plan';
import type { FileRows } from './rows';
import type { ExtractedText } from './text';
import { TransferError, codeOf, isUnknownCommand, statusOf, str, type NativeTransfers } from './wire';

const PART_CONCURRENCY = 4;
const ATTACHMENT_403_WAIT_MS = 60_000;
/** Intent refusals after which a path registers its row first instead of in one step. */
const ONE_STEP_DECLINES = new Set(['invalid_register', 'path_folder_mismatch', 'transient_file', 'no_write_access', 'root_frozen', 'not_readable']);

export const PERMISSION_NOTICE =
  "An image you added is only on this device: you don't have permission to add files to this vault. It will sync once an owner or admin gives you edit access.";

export type UploadResult = 'ok' | 'refused' | 'stale' | 'abort' | 'skipped';

export class Uploads {
  private intentsOk = true;
  private wait403 = new Map<string, number>();
  private noticed403 = false;
  private refusedThisRun = new Set<string>();
  private inFlight = new Map<string, Promise<boolean>>();
  constructor(
    private readonly d: AttachmentDeps,
    private readonly t: Timers,
    private readonly rows: FileRows,
    private readonly text: ExtractedText,
    private readonly native: NativeTransfers,
    /** Asks for another pass soon. */
    private readonly reschedule: () => void,
  ) {}

  /** Ends the 60 s wait of a path key. */
  endWait(key: string) {
    this.wait403.delete(key);
  }
  /** Ends every 60 s wait; false when none was running. */
  endWaits() {
    if (!this.wait403.size) return false;
    this.wait403.clear();
    return true;
  }
  /** Offers these bytes again although refused earlier in this run. */
  forgetRefusal(bytesKey: string) {
    this.refusedThisRun.delete(bytesKey);
  }

  async uploadOne(l: LocalFile, baseSha?: string): Promise<UploadResult> {
    const bytesKey = `bytes:${l.sha256.toLowerCase()}`;
    if (this.d.refusals.has(bytesKey) || this.refusedThisRun.has(bytesKey)) return 'skipped';
    const waitUntil = this.wait403.get(pathKey(l.relPath));
    if (waitUntil != null && this.t.now() < waitUntil) return 'skipped';
    if (this.rows.unreadable.has(pathKey(l.relPath))) return 'skipped';
    if (!isUnderAttachments(l.relPath) && !this.d.knownFileId(l.relPath) && this.d.isRenamePending?.(l.relPath)) {
      console.info(`[attachments] ${l.relPath} — a delete window is unsettled; leaving it queued`);
      return 'skipped';
    }
    const same = this.inFlight.get(l.sha256);
    if (same) {
      await same;
      return 'skipped';
    }
    let done!: (v: boolean) => void;
    this.inFlight.set(l.sha256, new Promise<boolean>((r) => (done = r)));
    try {
      const r = await this.uploadBody(l, baseSha);
      done(r === 'ok');
      return r;
    } catch (e) {
      done(false);
      return this.uploadFailure(l, e);
    } finally {
      this.inFlight.delete(l.sha256);
    }
  }

  private uploadFailure(l: LocalFile, e: unknown): 'refused' | 'stale' | 'abort' {
    const status = statusOf(e);
    const code = codeOf(e);
    if (status === 409 && code === 'stale_base') return 'stale';
    if (status === 402) {
      if (code !== 'account_read_only') console.warn('[attachments] pass aborted:', code);
      return 'abort';
    }
    const bytesKey = `bytes:${l.sha256.toLowerCase()}`;
    if (status === 403 && isUnderAttachments(l.relPath)) {
      this.wait403.set(pathKey(l.relPath), this.t.now() + ATTACHMENT_403_WAIT_MS);
      console.warn(`[attachments] ${l.relPath} refused (403) — no write access here; asking again in 60s`);
      if (!this.noticed403) {
        this.noticed403 = true;
        this.d.notify(PERMISSION_NOTICE, 'error');
      }
      this.t.setTimeout(() => this.reschedule(), ATTACHMENT_403_WAIT_MS);
      return 'refused';
    }
    if ([413, 415, 400, 403].includes(status)) {
      console.warn(`[attachments] ${l.relPath} refused permanently (${status} ${code}) — skipping`);
      if (status === 403) this.refusedThisRun.add(bytesKey);
      else this.d.refusals.add(bytesKey);
      return 'refused';
    }
    console.warn('[attachments] upload failed', e);
    return 'refused';
  }

  private async uploadBody(l: LocalFile, baseSha?: string): Promise<'ok'> {
    let mime = mimeOf(l.relPath);
    const key = pathKey(l.relPath);
    let id = this.d.knownFileId(l.relPath);
    let register: { docId?: string; relPath: string } | undefined;
    if (!id && this.rows.mayRegister(l.relPath)) {
      if (this.d.filesWithBytes?.() && this.d.createIntent && this.intentsOk && !this.rows.oneStepDeclined.has(key)) register = { docId: await this.rows.indexId(l.relPath), relPath: l.relPath };
      else id = await this.rows.ensureRow(l);
    }
    const baseOf = () => (id ? (baseSha ?? this.d.fileBase(id) ?? undefined) : undefined);
    const adopt = (file: unknown) => {
      const f = file as Record<string, unknown> | undefined;
      const fid = str(f?.id);
      if (!register || !fid || f?.status === 'pending') return;
      id = fid;
      this.d.rememberFileId(l.relPath, fid, { authored: true });
    };
    const blobOf = (a: Record<string, unknown>) => str(a.blobId) ?? str((a.blob as Record<string, unknown> | undefined)?.id);
    const legacy = async () => {
      if (register) {
        register = undefined;
        id = await this.rows.ensureRow(l);
      }
      const bytes = await this.d.readLocal(l.relPath);
      let answer: Record<string, unknown>;
      for (;;) {
        try {
          answer = await this.d.uploadServer({ relPath: l.relPath, bytes, mime, docId: id ?? undefined, baseSha: baseOf() });
          break;
        } catch (e) {
          if (statusOf(e) === 400 && codeOf(e) === 'content_type_mismatch' && mime !== 'application/octet-stream') mime = 'application/octet-stream';
          else throw e;
        }
      }
      const blobId = blobOf(answer ?? {}) ?? str(answer?.id);
      if (blobId) this.text.noteBlob(l.sha256, blobId, l.relPath);
      if (id) this.d.setFileBase(id, l.sha256);
      return 'ok' as const;
    };
    if (!this.d.createIntent || !this.intentsOk) return legacy();
    let answer: Record<string, unknown>;
    let deadRowTried = false;
    for (;;) {
      try {
        answer = await this.d.createIntent({
          relPath: l.relPath,
          sha256: l.sha256,
          size: l.size,
          mime,
          filename: l.relPath.slice(l.relPath.lastIndexOf('/') + 1),
          docId: id,
          baseSha: baseOf(),
          ...(register ? { register } : {}),
        });
        break;
      } catch (e) {
        const status = statusOf(e);
        const code = codeOf(e);
        if (code === 'content_type_mismatch' && mime !== 'application/octet-stream') mime = 'application/octet-stream';
        else if (status === 404) {
          this.intentsOk = false;
          return legacy();
        } else if (register && code && ONE_STEP_DECLINES.has(code)) {
          this.rows.oneStepDeclined.add(key);
          if (code === 'not_readable') this.rows.unreadable.add(key);
          register = undefined;
          if (code !== 'not_readable') id = await this.rows.ensureRow(l);
        } else if (status === 400 && code === 'invalid_rel_path' && id && !deadRowTried) {
          deadRowTried = true;
          console.warn(`[attachments] ${l.relPath} — files row ${id} no longer exists on the server; registering it again`);
          this.d.forgetFileId?.(l.relPath);
          id = await this.rows.ensureRow(l);
        } else throw e;
      }
    }
    adopt(answer.file);
    const blobId = blobOf(answer);
    if (answer.deduped) {
      if (blobId) this.text.noteBlob(l.sha256, blobId, l.relPath);
      if (id) this.d.setFileBase(id, l.sha256);
      return 'ok';
    }
    const up = answer.upload as Record<string, unknown> | undefined;
    if (!up) throw new Error('intent answered with no upload target');
    let done: Record<string, unknown> | undefined;
    if (up.kind === 'single' || !up.partBytes) {
      const put = () => this.sendBytes(l.relPath, String(up.url), { method: (up.method as string) ?? 'PUT', headers: (up.headers as Record<string, string>) ?? {} });
      await put();
      done = await this.complete(String(up.completeUrl), {}, put);
    } else {
      done = await this.multipart(l, up);
    }
    adopt(done?.file);
    const finalBlob = (done && blobOf(done)) ?? blobId;
    if (finalBlob) this.text.noteBlob(l.sha256, finalBlob, l.relPath);
    if (id) this.d.setFileBase(id, l.sha256);
    return 'ok';
  }

  private async complete(url: string, body: Record<string, unknown>, again: () => Promise<unknown>) {
    try {
      return await this.d.completeUpload(url, body);
    } catch (e) {
      if (codeOf(e) !== 'upload_incomplete') throw e;
      await again();
      return this.d.completeUpload(url, body);
    }
  }

  private async multipart(l: LocalFile, up: Record<string, unknown>) {
    const partBytes = Number(up.partBytes);
    const n = Math.max(1, Math.ceil(l.size / partBytes));
    const given = new Map<number, string>();
    for (const p of (up.parts as Record<string, unknown>[] | undefined) ?? []) given.set(Number(p.partNumber), String(p.url));
    const etags = new Map<number, string>();
    let failure: unknown = null;
    const urlFor = async (i: number, fresh: boolean) => {
      if (!fresh && given.has(i)) return given.get(i)!;
      const r = await this.d.requestParts(String(up.partsUrl), [i]);
      const p = (r.parts as Record<string, unknown>[]).find((x) => Number(x.partNumber) === i);
      if (!p?.url) throw new Error(`server returned no URL for part ${i}`);
      return String(p.url);
    };
    const sendPart = async (i: number) => {
      const range = { start: (i - 1) * partBytes, end: Math.min(i * partBytes, l.size) };
      let res: { status: number; etag?: string | null };
      try {
        res = await this.sendBytes(l.relPath, await urlFor(i, false), { range });
      } catch (e) {
        if (![401, 403].includes(statusOf(e))) throw e;
        res = await this.sendBytes(l.relPath, await urlFor(i, true), { range });
      }
      if (!res.etag) throw new Error(`part ${i} of ${l.relPath} came back without an ETag`);
      etags.set(i, res.etag);
    };
    const all = Array.from({ length: n }, (_, k) => k + 1);
    let next = 0;
    await Promise.all(
      Array.from({ length: Math.min(PART_CONCURRENCY, n) }, async () => {
        while (next < all.length && failure == null) {
          const i = all[next++];
          try {
            await sendPart(i);
          } catch (e) {
            failure ??= e;
          }
        }
      }),
    );
    if (failure != null) throw failure;
    if (!this.d.isCurrent()) throw new Error('vault changed mid-upload');
    if (etags.size !== n) throw new Error(`${l.relPath}: only ${etags.size}/${n} parts`);
    const parts = all.map((partNumber) => ({ partNumber, etag: etags.get(partNumber)! }));
    return this.complete(String(up.completeUrl), { uploadId: up.uploadId, parts }, async () => {
      for (const i of all) await sendPart(i);
    });
  }

  private async sendBytes(path: string, url: string, o: { method?: string; headers?: Record<string, string>; range?: { start: number; end: number } }) {
    if (this.native.ok && this.d.putFile) {
      try {
        return this.checkStatus(await this.d.putFile(path, url, o));
      } catch (e) {
        if (!isUnknownCommand(e, 'upload_attachment')) throw e;
        this.native.ok = false;
        console.warn('[attachments] native transfers are unavailable here — sending through the page');
      }
    }
    let bytes = await this.d.readLocal(path);
    if (o.range) bytes = bytes.subarray(o.range.start, o.range.end);
    return this.checkStatus(await this.d.putBytes({ url, method: o.method, headers: o.headers, bytes }));
  }
  private checkStatus<T extends { status: number }>(r: T): T {
    if (r.status < 200 || r.status > 299) throw new TransferError(r.status, null, `upload PUT failed: HTTP ${r.status}`);
    return r;
  }
}
