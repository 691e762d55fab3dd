// One device against the collaboration stand-in: the registry over an
// in-memory disk, the bulk paths over the real REST client, and live note
// sessions for what the bulk routes leave. Every request it makes is counted.
import WebSocket from 'ws';
import * as Y from 'yjs';
import { FakeBackend } from '../../bridge/fakeBackend';
import { NoteBridge } from '../../bridge';
import type { BootstrapEntry } from '../../ipc/commands';
import { ApiClient } from '../../server/ApiClient';
import { fetchBootstrapPage, serverCopyOf, type ApplyStatus } from '../bootstrap';
import { BulkSync, registryBook, type BulkDeps } from '../bulkSync';
import type { PushAnswer } from '../docsBatch';
import { NoteSession } from '../noteSession';
import { ONE_STEP_CREATES, sha256Text, VaultRegistry, type RegistryApi } from '../registry';
import { NoteUploadRunner, uploadBridgeOf } from '../uploadRunner';
import { registryApiFrom } from '../vaultParts';
import { fakeHost, MemoryDisk } from './memoryVault';
import { standInApi, type StandIn } from './standIn';

export const bridgeConfig = { ingestDebounceMs: 0, egestDebounceMs: 0, pullReconcileTimeoutMs: 0 };

/** What the back end's `apply_bootstrap_batch` does, over the in-memory disk. */
export function applyToDisk(backend: FakeBackend, disk: MemoryDisk, entries: BootstrapEntry[]): { docId: string; status: ApplyStatus }[] {
  return entries.map((e) => {
    if (backend.snapshots.has(e.docId) || backend.log.has(e.docId)) return { docId: e.docId, status: 'rejected' };
    const cur = disk.files.get(e.relPath);
    if (cur !== undefined && cur !== e.content) return { docId: e.docId, status: 'conflict' };
    disk.put(e.relPath, e.content);
    disk.ids.set(e.relPath, e.docId);
    backend.snapshots.set(e.docId, e.snapshot);
    return { docId: e.docId, status: cur === undefined ? 'written' : 'unchanged' };
  });
}

const hasState = (b: FakeBackend, id: string) => b.snapshots.has(id) || (b.log.get(id)?.length ?? 0) > 0;

/** Clearing and fresh merging of stored documents over the fake back end. */
export function freshStateDeps(backend: FakeBackend, open: (docId: string, path: string) => Promise<NoteBridge>): Pick<BulkDeps, 'discardLocalCrdt' | 'mergeFresh'> {
  const discardLocalCrdt = async (id: string) => {
    backend.snapshots.delete(id);
    backend.log.delete(id);
  };
  return {
    discardLocalCrdt,
    mergeFresh: async (id, p, u) => {
      await discardLocalCrdt(id);
      const b = await open(id, p);
      b.applyRemote(u);
      await b.ingestNow();
      await b.flushEgest();
      await b.whenPersisted();
      b.destroy();
    },
  };
}

export interface DeviceOptions {
  /** The server takes new notes with their first state. */
  oneStep?: boolean;
  /** Index ids of the files, by path. */
  ids?: Record<string, string>;
  registryApi?: (api: RegistryApi) => RegistryApi;
}

export function bulkDevice(
  s: StandIn,
  who: { token: string; userId: string; orgId: string },
  files: Record<string, string>,
  over: Partial<BulkDeps> = {},
  o: DeviceOptions = {},
) {
  const calls: string[] = [];
  const counted: typeof fetch = (input, init) => {
    calls.push(`${init?.method ?? 'GET'} ${new URL(String(input)).pathname}`);
    return fetch(input, init);
  };
  const backend = new FakeBackend();
  const disk = new MemoryDisk(files);
  backend.files = disk.files;
  const host = fakeHost();
  host.host.localUserId = () => who.userId;
  const api = new ApiClient({ baseUrl: s.url, token: who.token, fetchImpl: counted });
  for (const [p, id] of Object.entries(o.ids ?? {})) disk.ids.set(p, id);
  const reg = new VaultRegistry((o.registryApi ?? ((x) => x))(registryApiFrom(api)), disk.disk(), host.host);
  const merges = new Set<string>();
  if (o.oneStep) {
    host.host.serverFeatures = () => new Set([ONE_STEP_CREATES]);
    host.host.buildNoteState = async (id, p) => {
      const d = new Y.Doc();
      d.getText('content').insert(0, disk.files.get(p) ?? '');
      return { state: Y.encodeStateAsUpdate(d), sha256: await sha256Text(disk.files.get(p) ?? ''), fresh: true };
    };
    host.host.noteSeeded = (id, sv, seed) => {
      backend.snapshots.set(id, seed.state);
      reg.markPushed(id);
      if (sv) reg.recordAck(id, sv);
    };
    host.host.noteNeedsMerge = (ids, losers) => {
      for (const l of losers) (backend.snapshots.delete(l), backend.log.delete(l));
      for (const id of ids) merges.add(id);
    };
  }
  const vid = () => reg.vaultId ?? '';
  const bridges = new Map<string, NoteBridge>();
  const copies: [string, string][] = [];
  const io = () => ({ ...backend.io(), saveRecoveryCopy: async (p: string, text: string) => (copies.push([p, text]), `copy of ${p}`) });
  const open = (docId: string, path: string) => NoteBridge.open(io(), { docId, path, seedFromFile: false, config: bridgeConfig });
  const sessions = standInApi(s, who.token);
  const uploadEach: BulkDeps['uploadEach'] = async (notes) => {
    const runner = new NoteUploadRunner({
      vaultId: vid(),
      notes,
      force: true,
      ingestFromFile: true,
      mustConnect: () => true,
      deps: {
        acquire: async (docId, relPath) => uploadBridgeOf(await open(docId, relPath)),
        release: () => {},
        connect: ({ docId, vaultId, doc }) => {
          calls.push('session');
          return new NoteSession({ api: sessions, vaultId, docId, doc, webSocketPolyfill: WebSocket });
        },
        readFile: async (p) => disk.files.get(p) ?? '',
      },
      isPushed: (id) => reg.isPushed(id),
      markPushed: (id) => reg.markPushed(id),
    });
    await runner.run();
    return runner.failedDocs().map((f) => ({ docId: f.docId, relPath: f.relPath, reason: f.reason, permanent: f.permanent }));
  };
  let reconciling = false;
  const deps: BulkDeps = {
    vaultId: vid,
    book: registryBook(reg),
    createSession: (have, only) => api.createBootstrapSession(vid(), have, only),
    fetchPage: (sid, cursor) => fetchBootstrapPage(api, vid(), sid, { cursor }, counted),
    applyBatch: async (entries) => applyToDisk(backend, disk, entries),
    coldApply: async (id, u) => {
      const p = reg.pathForDocId(id);
      if (!p) return;
      const b = await open(id, p);
      b.applyRemote(u);
      await b.flushEgest();
      await b.whenPersisted();
      b.destroy();
    },
    haveDocs: async () => [...new Set([...backend.snapshots.keys(), ...backend.log.keys()])],
    push: async (items) => (await api.batchPushDocs(vid(), items)) as unknown as PushAnswer[],
    confirmEmpty: (ids) => api.confirmEmptyNotes(vid(), ids),
    acquire: async (id, p) => {
      const b = await open(id, p);
      bridges.set(id, b);
      return b;
    },
    release: async (id) => {
      const b = bridges.get(id);
      bridges.delete(id);
      await b?.flushEgest();
      await b?.whenPersisted();
      b?.destroy();
    },
    readFile: async (p) => {
      const t = disk.files.get(p);
      if (t === undefined) throw new Error('no such file');
      return t;
    },
    fileSize: async (p) => (disk.files.has(p) ? new TextEncoder().encode(disk.files.get(p)).length : null),
    storedStateEmpty: async (id) => !hasState(backend, id) || backend.storedText(id) === '',
    ...freshStateDeps(backend, open),
    uploadEach,
    log: () => {},
    shouldStop: () => false,
    ...over,
  };
  const bulk = new BulkSync(deps);
  host.host.bootstrapWillDeliver = (id, missing) => bulk.willDeliver(id, missing, { reconciling, contentRunning: false, hasLocalState: hasState(backend, id) });
  /** Structure first, then the bulk engine, as sync does at enable. */
  const reconcile = async () => {
    reconciling = true;
    try {
      return await reg.reconcile({ organizationId: who.orgId, vaultName: 'v' });
    } finally {
      reconciling = false;
    }
  };
  const sync = async () => {
    await reconcile();
    const merged = merges.size ? await bulk.mergeOverHttp([...merges]) : null;
    merges.clear();
    return { ...(await bulk.run()), merged: merged?.merged ?? 0 };
  };
  const count = (what: RegExp) => calls.filter((c) => what.test(c)).length;
  /** The note's text as the server holds it. */
  const serverText = async (docId: string) => (await serverCopyOf(api, vid(), docId)).text;
  return { disk, backend, reg, bulk, api, calls, copies, count, reconcile, sync, serverText };
}
