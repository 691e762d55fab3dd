// Live note sessions on /sync: Hocuspocus over our own upgrade, documents
// "vault:{v}/note:{d}", tokens checked on authentication, read-only
// connections reported to the vault channel, and a 10 MiB ceiling that closes
// the socket itself with 4413 (a per-document close reaches the provider as 1000).
import { Hocuspocus } from '@hocuspocus/server';
import { WebSocketServer } from 'ws';
import * as Y from 'yjs';
import * as decoding from 'lib0/decoding';
import { MAX_DOC_BYTES } from './docs.mjs';

const FROM_STORE = Symbol('from-store');
const NAME = /^vault:([^/]+)\/note:(.+)$/;

export class Live {
  constructor(app) {
    this.app = app;
    this.model = app.model;
    this.docs = app.model.docs;
    this.sockets = new Set();
    const live = this;
    this.hocuspocus = new Hocuspocus({
      quiet: true,
      debounce: 0,
      unloadImmediately: true,
      async onAuthenticate({ token, documentName, connectionConfig }) {
        return live.#authenticate(token, documentName, connectionConfig);
      },
      async onLoadDocument({ document, documentName }) {
        const [, vaultId, docId] = NAME.exec(documentName);
        const state = live.docs.state(vaultId, docId);
        if (state) Y.applyUpdate(document, state, FROM_STORE);
        return document;
      },
      beforeHandleMessage({ document, update, connection, context }) {
        // A refused message is never applied: its promise stays pending while the socket closes.
        return live.#guard(document, update, connection, context) ? Promise.resolve() : new Promise(() => {});
      },
      async onChange({ documentName, update, transactionOrigin, context }) {
        if (transactionOrigin === FROM_STORE) return;
        const [, vaultId, docId] = NAME.exec(documentName);
        live.docs.apply(vaultId, docId, update, { userId: context?.userId, origin: context?.origin, live: true });
      },
    });
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
    app.upgrades.set('/sync', (req, socket, head) =>
      this.wss.handleUpgrade(req, socket, head, (ws) => {
        this.sockets.add(ws);
        ws.on('close', () => this.sockets.delete(ws));
        this.hocuspocus.handleConnection(ws, req);
      }),
    );
    // Changes from the vault channel, batches and seeding reach open sessions.
    this.docs.events.on('update', ({ vaultId, docId, update, source }) => {
      if (source.live) return;
      const doc = this.hocuspocus.documents.get(`vault:${vaultId}/note:${docId}`);
      if (doc) Y.applyUpdate(doc, update, FROM_STORE);
    });
    // Revoked access or membership closes the user's live sessions.
    const closeFor = (vaultId, userId, docIds) => {
      for (const [name, doc] of this.hocuspocus.documents) {
        const m = NAME.exec(name);
        if (!m || m[1] !== vaultId || (docIds && !docIds.includes(m[2]))) continue;
        for (const { connection } of doc.connections.values()) {
          if (connection.context?.userId === userId) connection.webSocket.close(4403, 'access changed');
        }
      }
    };
    this.model.events.on('membership-ended', ({ vaultId, userId }) => closeFor(vaultId, userId, null));
    this.model.events.on('access-changed', ({ vaultId, userId, docIds, mode }) => closeFor(vaultId, userId, mode === 'edit' ? [] : docIds.length ? docIds : null));
    app.closers.push(() => this.close());
  }

  #authenticate(token, documentName, connectionConfig) {
    let claims;
    try {
      claims = this.app.auth.verify(token);
    } catch {
      throw new Error('invalid token');
    }
    if (claims.doc !== documentName) throw new Error('token for another document');
    const m = NAME.exec(documentName);
    if (!m) throw new Error('unknown document');
    const [, vaultId, docId] = m;
    const note = this.model.note(docId);
    if (!note || note.deletedAt || note.vaultId !== vaultId) throw new Error('unknown note');
    // Access is checked again now: a token minted before a revocation is void.
    const access = this.model.noteAccess(vaultId, docId, claims.sub);
    if (access === 'none') throw new Error('no access');
    connectionConfig.readOnly = claims.readOnly === true || access !== 'edit';
    return { userId: claims.sub, vaultId, docId, origin: claims.origin ?? null };
  }

  // Runs before Hocuspocus applies a message: refuses one that would take the
  // document above the ceiling, and reports a read-only edit.
  #guard(document, message, connection, context) {
    const decoder = decoding.createDecoder(message);
    decoding.readVarString(decoder);
    if (decoding.readVarUint(decoder) !== 0) return true; // not a sync message
    const step = decoding.readVarUint(decoder);
    if (step !== 1 && step !== 2) return true;
    const update = decoding.readVarUint8Array(decoder);
    if (connection.readOnly) {
      if (step === 2 || !Y.snapshotContainsUpdate(Y.snapshot(document), update)) {
        this.model.events.emit('read-only-edit', { vaultId: context.vaultId, userId: context.userId, docId: context.docId });
      }
      return true;
    }
    if (message.length > MAX_DOC_BYTES || Y.mergeUpdates([Y.encodeStateAsUpdate(document), update]).length > MAX_DOC_BYTES) {
      connection.webSocket.close(4413, 'document too large');
      return false;
    }
    return true;
  }

  async close() {
    for (const ws of this.sockets) ws.terminate();
    this.wss.close();
  }
}
