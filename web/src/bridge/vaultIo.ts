// The bridge's IO record for the open vault, built from the back-end commands;
// which vault is open and the notice line come from above, handed in.
import {
  appendYjsUpdate, getDiskBase, getNoteMeta, loadLargeYjsState, loadYjsState, saveYjsSnapshot, setDiskBase, trashStamp, writeNote, writeNoteArgs,
  writeNoteEncoded, writeTrashCopy,
} from '../ipc';
import { workerReplica } from './replica';
import { fileStamp, readHandedOr } from './handover';
import type { NoteWriteOutcome } from '../ipc';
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
let textWorker: Worker | null | undefined;
let nextJob = 1;
// Each job with what the page does itself when the worker cannot run.
const jobs = new Map<number, { ok: (v: never) => void; here: () => unknown }>();

function worker(): Worker | null {
  if (textWorker !== undefined) return textWorker;
  try {
    textWorker = typeof Worker === 'undefined' ? null : new Worker(new URL('./sha256.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    textWorker = null;
  }
  textWorker?.addEventListener('message', (e: MessageEvent<{ id: number; hex?: string; body?: Blob }>) => {
    jobs.get(e.data.id)?.ok((e.data.hex ?? e.data.body) as never);
    jobs.delete(e.data.id);
  });
  textWorker?.addEventListener('error', () => {
    // A worker that cannot run leaves its work to the page.
    textWorker = null;
    for (const [id, j] of [...jobs]) {
      jobs.delete(id);
      void Promise.resolve(j.here()).then(j.ok as (v: unknown) => void);
    }
  });
  return textWorker;
}

/** A large text handed to the worker: its hash and its JSON string, when they come. */
interface Sent {
  text: string;
  hash: Promise<string>;
  json: Promise<Blob>;
}
// The last text sent: a save hashes its text and then writes it, and the text crosses over once for both.
let lastSent: Sent | null = null;

function send(w: Worker, text: string): Sent {
  if (lastSent?.text === text) return lastSent;
  const job = <T>(here: () => T | Promise<T>) => {
    const id = nextJob++;
    return { id, done: new Promise<T>((ok) => jobs.set(id, { ok: ok as (v: never) => void, here })) };
  };
  const json = job(() => new Blob([JSON.stringify(text)]));
  const hash = job(() => sha256Here(text));
  w.postMessage({ text, json: json.id, hash: hash.id });
  return (lastSent = { text, hash: hash.done, json: json.done });
}

/**
 * A text of at least `min` characters as its JSON string, encoded off the page's thread; null
 * for a shorter one, or without a worker. A large vault's checkpoint is written many times in
 * a first sync, and escaping its quotes on the page holds up everything else the page does meanwhile.
 */
export function largeTextJson(text: string, min = WORKER_MIN): Promise<Blob> | null {
  const w = text.length < min ? null : worker();
  if (!w) return null;
  const id = nextJob++;
  const done = new Promise<Blob>((ok) => jobs.set(id, { ok: ok as (v: never) => void, here: () => new Blob([JSON.stringify(text)]) }));
  w.postMessage({ text, json: id });
  return done;
}

export function sha256Hex(text: string): Promise<string> {
  const w = text.length < WORKER_MIN ? null : worker();
  return w ? send(w, text).hash : sha256Here(text);
}

// A large note's save: its JSON arguments put together around the text's JSON from the
// worker, so the page neither copies the text into JSON nor encodes it as UTF-8.
async function saveNote(path: string, text: string, epoch: number | null, docId: string, expectedHash: string | null): Promise<NoteWriteOutcome> {
  const w = text.length < WORKER_MIN ? null : worker();
  if (!w) return writeNote(path, text, epoch, docId, expectedHash);
  const sent = send(w, text);
  if (lastSent === sent) lastSent = null;
  return saveNoteJson(path, await sent.json, epoch, docId, expectedHash);
}

/** The save with the text given as its JSON string (a Blob): the body is put together around it. */
function saveNoteJson(path: string, json: Blob, epoch: number | null, docId: string, expectedHash: string | null): Promise<NoteWriteOutcome> {
  const { content: _content, path: _path, ...rest } = writeNoteArgs(path, '', epoch, docId, expectedHash);
  const tail = JSON.stringify(rest);
  const parts: BlobPart[] = [`{"path":${JSON.stringify(path)},"content":`, json, tail === '{}' ? '}' : `,${tail.slice(1)}`];
  return writeNoteEncoded(new Blob(parts, { type: 'application/json' }));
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

/** A save's outcome; a path refused as a symbolic link goes on the list, one saved comes off it. */
async function noteSymlinks(path: string, docId: string, saving: Promise<NoteWriteOutcome>): Promise<'written' | 'stale'> {
  try {
    const out = await saving;
    symlinks.delete(path.toLowerCase());
    return out === 'stale' ? 'stale' : 'written';
  } catch (e) {
    if (/symbolic link/i.test(e instanceof Error ? e.message : String(e))) symlinks.set(path.toLowerCase(), { path, docId });
    throw e;
  }
}

let ioVault: string | null = null;

/** What the vault's IO takes from the layers above it. */
export interface VaultIoHost {
  /** The open vault's folder and epoch; null when none is open. */
  vault(): { vaultPath: string; vaultEpoch: number | null } | null;
  showNotice(text: string, tone?: string): number;
  dismissNotice(id: number): void;
}

/** The IO record of whichever vault `host` has open when it is asked for. */
export const vaultBridgeIoFor = (host: VaultIoHost) => (): BridgeIo => vaultBridgeIo(host);

function vaultBridgeIo({ vault: open, showNotice, dismissNotice }: VaultIoHost): BridgeIo {
  const scope = open();
  const epoch = scope?.vaultEpoch ?? null;
  // The symbolic-link list and save notices belong to one vault.
  const vault = `${scope?.vaultPath ?? ''}\n${epoch}`;
  if (vault !== ioVault) {
    ioVault = vault;
    symlinks.clear();
    failNotices.clear();
  }
  const stamp = (path: string) => fileStamp(path, epoch);
  return {
    readFile: (path) => readHandedOr(path, epoch, stamp),
    writeFileAtomic: (path, text, docId, expectedHash) => noteSymlinks(path, docId, saveNote(path, text, epoch, docId, expectedHash)),
    writeFileJson: (path, json, docId, expectedHash) => noteSymlinks(path, docId, saveNoteJson(path, json, epoch, docId, expectedHash)),
    sha256: sha256Hex,
    fileStamp: stamp,
    noteIdAt: async (path) => (await getNoteMeta(path))?.id ?? null,
    scope: vault,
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
      loadState: (docId, size) => (size === 'large' ? loadLargeYjsState : loadYjsState)(docId, epoch),
      appendUpdate: async (docId, u) => Number(await appendYjsUpdate(docId, u, epoch)),
      saveSnapshot: async (docId, s, sv, upTo) => void (await saveYjsSnapshot(docId, s, sv, upTo, epoch)),
      loadDiskBase: (docId) => getDiskBase(docId, epoch),
      saveDiskBase: async (docId, h) => void (await setDiskBase(docId, h, epoch)),
    },
  };
}
