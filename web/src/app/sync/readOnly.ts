// Read-only notes: a refused edit keeps the local text as a copy, told once,
// and the note takes the server's copy.
import * as Y from 'yjs';
import { NoteBridge, type ReadOnlyEditHandler } from '../../bridge';
import { vaultBridgeIo } from '../bridges';
import * as cmd from '../../ipc';
import { apiClient } from '../../server';
import {
  serverCopyOf, decodeStateVector, reconcileReport, sha256Text, VaultRegistry, VaultDocStore, ReadOnlyCopyHook,
  ReadOnlyNotices, ReadOnlyGuard, readOnlyDetail, dismissNotice, showNotice,
} from '../../sync';
import { storedText } from './noteStates';
import type { ContentSync } from './contentSync';

export const CONTENT_WAIT_TRIES = 120;
export const CONTENT_WAIT_MS = 500;

/** Read-only refusals from the channel: the local text is kept, then the note takes the server's copy. */
export function readOnlyGuardFor(o: { api: ReturnType<typeof apiClient>; registry: VaultRegistry; store: VaultDocStore; content: ContentSync; epoch: number | null; log(text: string): void }) {
  const { api, registry, store, content, epoch } = o;
  const fetched = new Map<string, Uint8Array>();
  const pathOf = (id: string) => {
    const p = registry.pathForDocId(id);
    if (!p) throw new Error(`${id} is no longer mapped`);
    return p;
  };
  return new ReadOnlyGuard({
    isOpen: (id) => content.openDocId() === id,
    fileText: (id) => cmd.readNote(pathOf(id), epoch).catch(() => null),
    docText: (id) => storedText(id, epoch),
    userEdited: (id) => content.edited.has(id),
    fetchServerText: async (id) => {
      const r = await serverCopyOf(api, registry.vaultId ?? '', id);
      fetched.set(id, r.update);
      return r.text;
    },
    keepCopy: (id, text) => cmd.writeTrashCopy(pathOf(id), cmd.trashStamp(), text, epoch),
    replaceWithServer: async (id, text) => {
      const update = fetched.get(id);
      fetched.delete(id);
      if (!update) throw new Error(`no server copy of ${id}`);
      // a content run holding the note would write its old text back
      for (let i = 0; i < CONTENT_WAIT_TRIES && content.running; i++) await new Promise((ok) => setTimeout(ok, CONTENT_WAIT_MS));
      if (content.openDocId() === id) throw new Error('the note is open');
      const path = pathOf(id);
      store.drop(id);
      await cmd.clearYjsDoc(id, epoch);
      await cmd.writeNote(path, text, epoch, id);
      const b = await NoteBridge.open(vaultBridgeIo(), { docId: id, path, seedFromFile: false, exclusive: true });
      try {
        b.applyRemote(update);
        await b.flushEgest();
        await b.whenPersisted();
      } finally {
        b.destroy();
      }
      content.edited.delete(id);
      content.holds.access.delete(id);
      registry.markPushed(id);
      registry.recordAck(id, decodeStateVector(Y.encodeStateVectorFromUpdate(update)));
    },
    recordReview: (id, detail) => reconcileReport.record({ kind: 'keptLocally', path: registry.pathForDocId(id) ?? '', docId: id, detail }),
    showMessage: (text) => showNotice(text, 'error'),
    recordFailure: (id, reason) => void registry.recordFailure({ kind: 'inbound', path: registry.pathForDocId(id) ?? '', docId: id, reason, code: null }),
    sha256: sha256Text,
    log: (text) => {
      console.info(text);
      o.log(text);
    },
  });
}

/** A read-only note's file that differs: copied once per differing text, told once per note. */
export const readOnlyNotices = new ReadOnlyNotices({ show: (t) => showNotice(t, 'error'), dismiss: dismissNotice });

export function readOnlyEdits(epoch: number | null): ReadOnlyEditHandler {
  const hook = new ReadOnlyCopyHook({
    sha256: sha256Text,
    writeTrashCopy: (p, text) => cmd.writeTrashCopy(p, cmd.trashStamp(), text, epoch),
    log: (t) => console.info(t),
  });
  const told = new Set<string>();
  return async (docId, path, text) => {
    try {
      const copy = await hook.fileDiffers(docId, path, text);
      if (copy && !told.has(docId)) {
        told.add(docId);
        reconcileReport.record({ kind: 'keptLocally', path, docId, detail: readOnlyDetail(copy) });
        readOnlyNotices.say(docId);
      }
      return true;
    } catch {
      // no copy, no rebase: the file keeps the text
      return false;
    }
  };
}
