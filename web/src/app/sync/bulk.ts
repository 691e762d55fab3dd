// The bulk engine of a vault: downloads, batched pushes and merges over HTTP,
// bound to the vault's registry, document store and content run.
import { NoteBridge, registerAttribution } from '../../bridge';
import { vaultBridgeIo } from '../bridges';
import * as cmd from '../../ipc';
import { apiClient } from '../../server';
import {
  fetchBootstrapPage, BulkSync, registryBook, VaultRegistry, SyncCoordinatorImpl, type CoordinatorScope,
  VaultDocStore, syncListeners,
} from '../../sync';
import type { PushAnswer } from '../../sync';
import { storedText } from './noteStates';
import type { ContentSync } from './contentSync';

export function makeBulk(api: ReturnType<typeof apiClient>, reg: VaultRegistry, store: VaultDocStore, content: ContentSync, scope: CoordinatorScope, c: SyncCoordinatorImpl) {
  const epoch = scope.vaultEpoch;
  const bridges = new Map<string, NoteBridge>();
  return new BulkSync({
    vaultId: () => reg.vaultId ?? '',
    book: registryBook(reg),
    createSession: (have, only) => api.createBootstrapSession(reg.vaultId ?? '', have, only),
    fetchPage: (sessionId, cursor) => fetchBootstrapPage(api, reg.vaultId ?? '', sessionId, { cursor }),
    applyBatch: async (entries) => {
      const out = await cmd.applyBootstrapBatch(entries, epoch);
      const sv = new Map(entries.map((e) => [e.docId, e.stateVector]));
      for (const r of out) if (r.status === 'written' || r.status === 'unchanged') store.noteStored(r.docId, sv.get(r.docId)!);
      return out.map((r) => ({ docId: r.docId, status: r.status, reason: r.reason ?? undefined }));
    },
    coldApply: (id, u) => store.applyUpdate(id, u),
    haveDocs: async () => (await cmd.listYjsStateVectors(epoch)).map((e) => e.docId),
    push: async (items) => (await api.batchPushDocs(reg.vaultId ?? '', items)) as unknown as PushAnswer[],
    confirmEmpty: (ids) => api.confirmEmptyNotes(reg.vaultId ?? '', ids),
    refreshChannel: () => content.refreshChannel(),
    channelCatchingUp: () => content.channelCatchingUp(),
    acquire: async (docId, path) => {
      const b = await NoteBridge.open(vaultBridgeIo(), { docId, path, seedFromFile: false, exclusive: true });
      bridges.set(docId, b);
      return b;
    },
    release: async (docId) => {
      const b = bridges.get(docId);
      bridges.delete(docId);
      // its save may merge in an edit another program made after the state was taken for the push
      if (b) await content.letGo(docId, b);
    },
    readFile: (p) => cmd.readNote(p, epoch),
    fileSize: async (p) => {
      try {
        return (await cmd.fileStat(p, epoch)).size;
      } catch {
        return null;
      }
    },
    storedStateEmpty: async (id) => (await storedText(id, epoch)) === '',
    discardLocalCrdt: async (id) => {
      store.drop(id);
      await cmd.clearYjsDoc(id, epoch);
    },
    mergeFresh: async (docId, path, update) => {
      // the open note's editor is its only writer; it merges the server's state itself
      if (content.openDocId() === docId) throw new Error('the note is open');
      store.drop(docId);
      await cmd.clearYjsDoc(docId, epoch);
      // the team's text wins the file; a copy the bridge keeps of this device's is a review item
      const unnamed = registerAttribution(path, { kind: 'conflictKeptServer', docId });
      const b = await NoteBridge.open(vaultBridgeIo(), { docId, path, seedFromFile: false, exclusive: true }).catch((e) => {
        unnamed();
        throw e;
      });
      try {
        b.applyRemote(update);
        await b.ingestNow();
        await b.flushEgest();
        await b.whenPersisted();
      } finally {
        b.destroy();
        unnamed();
      }
    },
    uploadEach: (notes) => content.uploadEach(notes, { force: true }),
    openDocId: () => content.openDocId(),
    backoff: content.holds,
    arrivalsCreated: () => syncListeners.registryChanged(),
    log: (level, event, message) => c.addLog(level, event, message),
    progress: c.progressSink(),
    shouldStop: () => content.stopped || !scope.current(),
  });
}
