// An in-memory stand-in for the back end's note and document-state commands, for tests.
import { createHash } from 'node:crypto';
import * as Y from 'yjs';
import type { BridgeIo, DocState } from './noteBridge';

export const sha = (t: string) => createHash('sha256').update(t, 'utf8').digest('hex');

export class FakeBackend {
  files = new Map<string, string>();
  snapshots = new Map<string, Uint8Array>();
  log = new Map<string, { row: number; update: Uint8Array }[]>();
  diskBases = new Map<string, string>();
  row = 0;
  errors: [string, string][] = [];
  writes: { path: string; text: string; expected: string | null }[] = [];
  snapshotCalls = 0;
  readError: Error | null = null;
  appendFailures = 0;
  snapshotFailures = 0;
  beforeWrite: (() => void) | null = null;
  /** While set, writes wait for it before they land. */
  writeGate: Promise<void> | null = null;
  /** Runs once after a write landed, before its answer; the answer waits for what it returns. */
  afterWrite: (() => Promise<void> | void) | null = null;
  reads = 0;

  io(): BridgeIo {
    const io: BridgeIo = {
      readFile: async (p) => {
        this.reads++;
        if (this.readError) throw this.readError;
        const t = this.files.get(p);
        if (t === undefined) throw new Error(`Couldn't read ${p}: No such file or directory (os error 2)`);
        return t;
      },
      writeFileAtomic: async (p, text, docId, expected) => {
        this.beforeWrite?.();
        this.beforeWrite = null;
        if (this.writeGate) await this.writeGate;
        this.writes.push({ path: p, text, expected });
        if (expected !== null && sha(this.files.get(p) ?? '') !== expected) return 'stale';
        this.files.set(p, text);
        this.diskBases.set(docId, sha(text));
        const after = this.afterWrite;
        this.afterWrite = null;
        await after?.();
        return 'written';
      },
      writeFileJson: async (p, json, docId, expected) => io.writeFileAtomic(p, JSON.parse(await json.text()), docId, expected),
      sha256: sha,
      fileStamp: async (p) => {
        const t = this.files.get(p);
        return t === undefined ? null : `${t.length}:${sha(t)}`;
      },
      onError: (e, where) => this.errors.push([where, e instanceof Error ? e.message : String(e)]),
      saveRecoveryCopy: async () => 'copy',
      persistence: {
        loadState: async (id): Promise<DocState> => {
          const l = this.log.get(id) ?? [];
          return { snapshot: this.snapshots.get(id) ?? null, updates: l.map((x) => x.update), updateCount: l.length, lastUpdateId: l.at(-1)?.row };
        },
        appendUpdate: async (id, u) => {
          if (this.appendFailures > 0) {
            this.appendFailures--;
            throw new Error('disk full');
          }
          const row = ++this.row;
          this.log.set(id, [...(this.log.get(id) ?? []), { row, update: u }]);
          return row;
        },
        saveSnapshot: async (id, snap, _sv, upTo) => {
          this.snapshotCalls++;
          if (this.snapshotFailures > 0) {
            this.snapshotFailures--;
            throw new Error('disk full');
          }
          this.snapshots.set(id, snap);
          this.log.set(id, (this.log.get(id) ?? []).filter((x) => x.row > upTo));
        },
        loadDiskBase: async (id) => this.diskBases.get(id) ?? null,
        saveDiskBase: async (id, h) => void this.diskBases.set(id, h),
      },
    };
    return io;
  }
  storedText(id: string) {
    const d = new Y.Doc();
    const s = this.snapshots.get(id);
    if (s) Y.applyUpdate(d, s);
    for (const x of this.log.get(id) ?? []) Y.applyUpdate(d, x.update);
    return d.getText('content').toString();
  }
  where(tag: string) {
    return this.errors.filter((e) => e[0] === tag);
  }
}
