// The bridge's IO record for the open vault, built from the back-end commands.
import {
  appendYjsUpdate, fileStat, getDiskBase, loadYjsState, readNote, saveYjsSnapshot, setDiskBase, trashStamp, writeNote, writeNoteArgs,
  writeNoteEncoded, writeTrashCopy,
} from '../../ipc/commands';
import { workerReplica } from './replica';
import { utf8Bytes } from '../../ipc/frames';
import type { NoteWriteOutcome } from '../../ipc/types';
import { dismissNotice, showNotice } from '../../sync/notices';
import { scopes } from '../../sync/scope';
import type { BridgeIo } from './noteBridge';

const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const reasonOf = (e: unknown) => {
  const m = e instanceof Error ? e.message : String(e);
  return m.length > 160 ? m.slice(0, 157) + '…' : m;
};

async function sha256Here(text: string): Promise<string> {
  const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
}

// Texts above this go to a worker; below it the page hashes and encodes faster than it can hand over.
const WORKER_MIN = 256 * 1024;
// One worker hashes, one encodes saves: a save is sent while its text is still being hashed.
type Role = 'hash' | 'encode';
const workers = new Map<Role, Worker | null>();
let nextJob = 1;
// Each job with its worker and what the page does itself when that worker cannot run.
const jobs = new Map<number, { role: Role; ok: (v: never) => void; here: () => Promise<unknown> }>();

function worker(role: Role): Worker | null {
  if (workers.has(role)) return workers.get(role)!;
  let w: Worker | null = null;
  try {
    w = typeof Worker === 'undefined' ? null : new Worker(new URL('./sha256.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    w = null;
  }
  workers.set(role, w);
  if (w) {
    w.onmessage = (e: MessageEvent<{ id: number; hex?: string; body?: Uint8Array }>) => {
      jobs.get(e.data.id)?.ok((e.data.hex ?? e.data.body) as never);
      jobs.delete(e.data.id);
    };
    w.onerror = () => {
      // A worker that cannot run leaves its work to the page.
      workers.set(role, null);
      for (const [id, j] of [...jobs]) {
        if (j.role !== role) continue;
        jobs.delete(id);
        void j.here().then(j.ok as (v: unknown) => void);
      }
    };
  }
  return w;
}

function inWorker<T>(role: Role, message: object, here: () => Promise<T>): Promise<T> {
  const w = worker(role);
  if (!w) return here();
  return new Promise((ok) => {
    const id = nextJob++;
    jobs.set(id, { role, ok: ok as (v: never) => void, here });
    w.postMessage({ id, ...message });
  });
}

export function sha256Hex(text: string): Promise<string> {
  if (text.length < WORKER_MIN) return sha256Here(text);
  return inWorker('hash', { text }, () => sha256Here(text));
}

// A large note's save: its arguments turned into JSON bytes by a worker,
// so the page neither copies the text into JSON nor encodes it as UTF-8.
async function saveNote(path: string, text: string, epoch: number | null, docId: string, expectedHash: string | null): Promise<NoteWriteOutcome> {
  if (text.length < WORKER_MIN || !worker('encode')) return writeNote(path, text, epoch, docId, expectedHash);
  const args = writeNoteArgs(path, text, epoch, docId, expectedHash);
  const bytes = await inWorker('encode', { json: args }, async () => utf8Bytes(JSON.stringify(args)));
  return writeNoteEncoded(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'application/json' }));
}

/** Paths whose writes were refused because they are symbolic links. */
const symlinks = new Map<string, { path: string; docId: string }>();
export const symlinkPaths = () => [...symlinks.values()].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));

type Attribution = { kind: string; docId: string | null };
const attributions = new Map<string, Attribution>();
const attrKey = (p: string) => p.normalize('NFC').toLowerCase();
/** The sync engine names the cause of the next recovery copy of a path. */
export function registerAttribution(path: string, a: Attribution): () => void {
  const k = attrKey(path);
  attributions.set(k, a);
  return () => {
    if (attributions.get(k) === a) attributions.delete(k);
  };
}

export interface ReportItem {
  kind: string;
  path: string;
  docId: string | null;
  detail: string;
}
const reportListeners = new Set<(i: ReportItem) => void>();
export function onRecoveryReport(l: (i: ReportItem) => void) {
  reportListeners.add(l);
  return () => reportListeners.delete(l);
}

const failNotices = new Map<string, number>();

let ioVault: string | null = null;

export function vaultBridgeIo(): BridgeIo {
  const epoch = scopes.currentEpoch();
  // The symbolic-link list and save notices belong to one vault.
  const vault = `${scopes.current()?.vaultPath ?? ''}\n${epoch}`;
  if (vault !== ioVault) {
    ioVault = vault;
    symlinks.clear();
    failNotices.clear();
  }
  return {
    readFile: (path) => readNote(path, epoch),
    writeFileAtomic: async (path, text, docId, expectedHash) => {
      try {
        const out = await saveNote(path, text, epoch, docId, expectedHash);
        symlinks.delete(path.toLowerCase());
        return out === 'stale' ? 'stale' : 'written';
      } catch (e) {
        if (/symbolic link/i.test(e instanceof Error ? e.message : String(e))) symlinks.set(path.toLowerCase(), { path, docId });
        throw e;
      }
    },
    sha256: sha256Hex,
    fileStamp: async (path) => {
      const st = await fileStat(path, epoch);
      return st.modified === null ? null : `${st.size}:${st.modified}:${st.created}`;
    },
    saveRecoveryCopy: async (path, text) => {
      const copy = await writeTrashCopy(path, trashStamp(), text, epoch);
      const a = attributions.get(attrKey(path));
      const item = { kind: a?.kind ?? 'externalEditSaved', path, docId: a?.docId ?? null, detail: String(copy) };
      reportListeners.forEach((l) => l(item));
      return String(copy);
    },
    onWriteFailed: (path, error) => {
      if (failNotices.has(path)) return;
      failNotices.set(
        path,
        showNotice(`Couldn't save "${fileName(path)}" to disk — ${reasonOf(error)}. Your text is kept and the save will be retried.`, 'error'),
      );
    },
    onWriteRecovered: (path) => {
      const id = failNotices.get(path);
      if (id === undefined) return;
      failNotices.delete(path);
      dismissNotice(id);
      showNotice(`Saved "${fileName(path)}"`);
    },
    replica: workerReplica,
    persistence: {
      loadState: (docId) => loadYjsState(docId, epoch),
      appendUpdate: async (docId, u) => Number(await appendYjsUpdate(docId, u, epoch)),
      saveSnapshot: async (docId, s, sv, upTo) => void (await saveYjsSnapshot(docId, s, sv, upTo, epoch)),
      loadDiskBase: (docId) => getDiskBase(docId, epoch),
      saveDiskBase: async (docId, h) => void (await setDiskBase(docId, h, epoch)),
    },
  };
}
