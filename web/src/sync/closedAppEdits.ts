// Notes edited on disk while the app was closed: those whose text differs
// from their document are queued for upload, a chunk at a time.
import { EMPTY_SHA256 } from '../files';
import { runPool } from './workPool';

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface ClosedAppReport {
  drifted: number;
  queued: number;
  skipped: number;
  readOnly: number;
  converged: number;
  chunks: number;
}

export interface ClosedAppDeps {
  isLive(): boolean;
  isCurrent(): boolean;
  mappedNotes(): { docId: string; relPath: string }[];
  listDiskDrift(notes: { docId: string; relPath: string }[]): Promise<{ docId: string; relPath?: string | null; fileHash: string }[]>;
  openDocId(): string | null;
  failedPermanently(docId: string): boolean;
  isReadOnlyPath?(relPath: string): boolean;
  mayEdit(docId: string): Promise<boolean>;
  docText(docId: string, relPath: string): Promise<string>;
  fileText(relPath: string): Promise<string>;
  setDiskBase(docId: string, hash: string): Promise<void>;
  sha256(text: string): Promise<string> | string;
  enqueue(items: { docId: string; relPath: string }[]): void;
  whenQueueDrained(): Promise<void>;
  log?(line: string): void;
}

export async function pushClosedAppEdits(d: ClosedAppDeps, o: { chunkSize?: number } = {}): Promise<ClosedAppReport> {
  const r: ClosedAppReport = { drifted: 0, queued: 0, skipped: 0, readOnly: 0, converged: 0, chunks: 0 };
  if (!d.isLive() || !d.isCurrent()) return r;
  const log = d.log ?? ((l: string) => console.info(`[sync] ${l}`));
  const drift = await d.listDiskDrift(d.mappedNotes());
  r.drifted = drift.length;
  const seen = new Set<string>();
  let todo: { docId: string; relPath: string }[] = [];
  for (const x of drift) {
    if (seen.has(x.docId)) continue;
    seen.add(x.docId);
    if (!x.relPath || x.fileHash === EMPTY_SHA256 || x.docId === d.openDocId() || d.failedPermanently(x.docId)) {
      r.skipped++;
      continue;
    }
    todo.push({ docId: x.docId, relPath: x.relPath });
  }
  if (d.isReadOnlyPath) {
    try {
      const keep = [];
      for (const x of todo) {
        if (d.isReadOnlyPath(x.relPath)) r.readOnly++;
        else keep.push(x);
      }
      todo = keep;
    } catch (e) {
      log(`closed-app edits: could not read locks, pushing nothing (${errText(e)})`);
      return r;
    }
  }
  log(`${drift.length} ${drift.length === 1 ? 'note' : 'notes'} changed on disk while ORLA Quill was closed; checking ${todo.length}`);
  const chunkSize = o.chunkSize ?? 50;
  for (let i = 0; i < todo.length && d.isCurrent(); i += chunkSize) {
    r.chunks++;
    const push: { docId: string; relPath: string }[] = [];
    await runPool(
      todo.slice(i, i + chunkSize),
      async (x) => {
        if (x.docId === d.openDocId()) {
          r.skipped++;
          return;
        }
        if (!(await d.mayEdit(x.docId))) {
          r.readOnly++;
          return;
        }
        let doc: string;
        let file: string;
        try {
          [doc, file] = await Promise.all([d.docText(x.docId, x.relPath), d.fileText(x.relPath)]);
        } catch {
          // Unreadable now: no verdict and no disk base; the next session looks again.
          r.skipped++;
          return;
        }
        if (doc === file) {
          await d.setDiskBase(x.docId, await d.sha256(file));
          r.converged++;
        } else push.push(x);
      },
      { concurrency: 6, shouldStop: () => !d.isCurrent() },
    );
    if (push.length) {
      r.queued += push.length;
      d.enqueue(push);
      await d.whenQueueDrained();
    }
  }
  return r;
}
