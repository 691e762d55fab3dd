// One Yjs store for every way a document reaches the server: the vault
// channel, live note sessions, batched pushes and bootstrap pages. States are
// kept as merged updates (no Y.Doc per document) and written through.
import * as Y from 'yjs';
import { EventEmitter } from 'node:events';

export const MAX_DOC_BYTES = 10 * 1024 * 1024;
const key = (vaultId, docId) => `${vaultId}/${docId}`;

export function decodeSv(sv) {
  return sv && sv.length ? Y.decodeStateVector(sv) : new Map();
}

// Every clock of `b` is at most `a`'s.
export function svCovers(a, b) {
  for (const [client, clock] of b) if ((a.get(client) ?? 0) < clock) return false;
  return true;
}

export const svEmpty = (sv) => [...sv.values()].every((c) => c === 0);

export class DocStore {
  constructor(store) {
    this.store = store;
    this.events = new EventEmitter();
    this.events.setMaxListeners(0);
    this.cache = new Map();
  }

  meta(vaultId, docId) {
    return this.store.get('ydocs', key(vaultId, docId)) ?? null;
  }

  // The merged state (empty bytes when the server holds nothing).
  state(vaultId, docId) {
    const k = key(vaultId, docId);
    let s = this.cache.get(k);
    if (s) return s;
    if (!this.store.get('ydocs', k)) return null;
    s = this.store.readSide('ydocs', k);
    if (s) this.cache.set(k, s);
    return s;
  }

  stateVector(vaultId, docId) {
    const s = this.state(vaultId, docId);
    return s ? Y.encodeStateVectorFromUpdate(s) : new Uint8Array([0]);
  }

  isEmpty(vaultId, docId) {
    const s = this.state(vaultId, docId);
    return !s || svEmpty(decodeSv(Y.encodeStateVectorFromUpdate(s)));
  }

  // What the server has beyond the given state vector.
  diff(vaultId, docId, sv) {
    const s = this.state(vaultId, docId);
    if (!s) return null;
    return sv ? Y.diffUpdate(s, sv) : s;
  }

  // Whether applying the update would change nothing.
  covers(vaultId, docId, update) {
    const s = this.state(vaultId, docId);
    if (!s) return false;
    const doc = new Y.Doc();
    Y.applyUpdate(doc, s);
    const covered = Y.snapshotContainsUpdate(Y.snapshot(doc), update);
    doc.destroy();
    return covered;
  }

  // Merges an update; refuses one that would take the document above 10 MiB.
  // `source` travels with the event so the sender's own sockets are skipped.
  apply(vaultId, docId, update, source = {}) {
    const k = key(vaultId, docId);
    const current = this.state(vaultId, docId);
    const merged = current ? Y.mergeUpdates([current, update]) : Y.mergeUpdates([update]);
    if (merged.length > MAX_DOC_BYTES) {
      const err = new Error('document too large');
      err.code = 'too_large';
      throw err;
    }
    this.store.writeSide('ydocs', k, merged);
    this.store.put('ydocs', k, { vaultId, docId, bytes: merged.length, updatedAt: new Date().toISOString() });
    this.cache.set(k, merged);
    this.events.emit('update', { vaultId, docId, update, source });
    return merged;
  }

  text(vaultId, docId) {
    const s = this.state(vaultId, docId);
    if (!s) return '';
    const doc = new Y.Doc();
    Y.applyUpdate(doc, s);
    const t = doc.getText('content').toString();
    doc.destroy();
    return t;
  }

  // A state holding `text` as the shared text "content".
  static fromText(text) {
    const doc = new Y.Doc();
    doc.getText('content').insert(0, text);
    const u = Y.encodeStateAsUpdate(doc);
    doc.destroy();
    return u;
  }

  remove(vaultId, docId) {
    const k = key(vaultId, docId);
    this.cache.delete(k);
    this.store.remove('ydocs', k);
    this.store.removeSide('ydocs', k);
  }
}
