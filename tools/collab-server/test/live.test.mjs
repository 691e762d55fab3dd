import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import * as Y from 'yjs';
import { HocuspocusProvider, HocuspocusProviderWebsocket } from '@hocuspocus/provider';
import { withServer, vaultSocket, decodeUpdateFrame, until, waitFor } from './helpers.mjs';

async function setup() {
  const s = await withServer();
  const o = await s.owner();
  const mate = await s.control('POST', '/accounts', { email: 'mate@example.test', name: 'Mate' });
  const reader = await s.control('POST', '/accounts', { email: 'reader@example.test', name: 'Reader' });
  for (const u of [mate, reader]) await s.control('POST', '/members', { orgId: o.org.id, userId: u.user.id });
  const { note } = await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'a.md', content: 'hello' });
  await s.control('POST', '/access', { vaultId: o.vaultId, docId: note.id, userId: reader.user.id, mode: 'view' });
  const providers = [];
  const open = async (token, { onClose, onAuthFailed, tokenOverride } = {}) => {
    const minted = await s.call('POST', '/api/sync-token?clientVersion=0.2.2', { token, body: { docId: note.id } });
    const doc = new Y.Doc();
    const socket = new HocuspocusProviderWebsocket({ url: s.url.replace('http', 'ws') + '/sync', WebSocketPolyfill: WebSocket, maxAttempts: 1 });
    const provider = new HocuspocusProvider({ websocketProvider: socket, name: `vault:${o.vaultId}/note:${note.id}`, document: doc, token: tokenOverride ?? minted.json.token, flushDelay: 300, onClose, onAuthenticationFailed: onAuthFailed });
    provider.attach?.();
    providers.push({ provider, socket });
    return { doc, provider, minted: minted.json };
  };
  const close = async () => {
    for (const { provider, socket } of providers) {
      provider.destroy();
      socket.destroy();
    }
    await s.close();
  };
  return { ...s, o, mate, reader, note, open, close };
}

const synced = (p) => until((cb) => (p.isSynced ? cb() : p.on('synced', cb)), 'sync');
const text = (doc) => doc.getText('content').toString();

test('an edit reaches the other client and the vault channel; a read-only edit reaches nobody', async () => {
  const s = await setup();
  try {
    const a = await s.open(s.o.token);
    const b = await s.open(s.mate.token);
    const r = await s.open(s.reader.token);
    assert.deepEqual([a.minted.readOnly, r.minted.readOnly, r.minted.permission], [false, true, 'view']);
    await Promise.all([synced(a.provider), synced(b.provider), synced(r.provider)]);
    assert.equal(text(b.doc), 'hello');
    const channel = await vaultSocket(s, s.mate.token, s.o.vaultId, { origin: 'mate-client' });
    const readerChannel = await vaultSocket(s, s.reader.token, s.o.vaultId, { origin: 'reader-client' });
    await channel.ready();
    await readerChannel.ready();

    a.doc.getText('content').insert(5, ' world');
    a.provider.flushPendingUpdates();
    await until((cb) => b.doc.on('update', () => text(b.doc) === 'hello world' && cb()), 'the edit at the other client');
    const frame = await channel.next((f) => f.binary && decodeUpdateFrame(f.binary).docId === s.note.id, 'an update frame');
    const mirror = new Y.Doc();
    Y.applyUpdate(mirror, Y.encodeStateAsUpdate(a.doc));
    Y.applyUpdate(mirror, decodeUpdateFrame(frame.binary).update);
    assert.equal(text(mirror), 'hello world');

    await until((cb) => (text(r.doc) === 'hello world' ? cb() : r.doc.on('update', () => text(r.doc) === 'hello world' && cb())), 'the edit at the reader');
    r.doc.getText('content').insert(0, 'X');
    r.provider.flushPendingUpdates();
    const rejected = await readerChannel.next((f) => f.t === 'rejected', 'rejected');
    assert.deepEqual(rejected, { t: 'rejected', docId: s.note.id, reason: 'read_only' });
    assert.equal((await s.control('GET', `/doc?vaultId=${s.o.vaultId}&docId=${s.note.id}`)).text, 'hello world');
    assert.equal(text(b.doc), 'hello world');
  } finally {
    await s.close();
  }
});

test('a document above 10 MiB closes the socket with 4413; a bad token fails', async () => {
  const s = await setup();
  try {
    let code;
    const a = await s.open(s.o.token, { onClose: ({ event }) => (code ??= event.code) });
    await synced(a.provider);
    a.doc.getText('content').insert(0, 'x'.repeat(10 * 1024 * 1024 + 1));
    a.provider.flushPendingUpdates();
    await waitFor(() => code !== undefined, 'the close');
    assert.equal(code, 4413);
    assert.equal((await s.control('GET', `/doc?vaultId=${s.o.vaultId}&docId=${s.note.id}`)).text, 'hello');

    const failed = [];
    await s.open(s.mate.token, { tokenOverride: 'not.a.token', onAuthFailed: (e) => failed.push(e) });
    await waitFor(() => failed.length > 0, 'the refusal');
  } finally {
    await s.close();
  }
});

test('revoked access closes the live session and refuses the next token', async () => {
  const s = await setup();
  try {
    let code;
    const b = await s.open(s.mate.token, { onClose: ({ event }) => (code ??= event.code) });
    await synced(b.provider);
    await s.control('POST', '/access', { vaultId: s.o.vaultId, docId: s.note.id, userId: s.mate.user.id, mode: 'none' });
    await waitFor(() => code !== undefined, 'the close');
    assert.equal(code, 4403);
    assert.equal((await s.call('POST', '/api/sync-token', { token: s.mate.token, body: { docId: s.note.id } })).status, 403);
  } finally {
    await s.close();
  }
});

test('sync tokens: HS256 with exp, readOnly and permission; 401, 403, 404', async () => {
  const s = await setup();
  try {
    const r = await s.call('POST', '/api/sync-token?clientVersion=0.2.2', { token: s.o.token, body: { docId: s.note.id } });
    assert.deepEqual(Object.keys(r.json).slice(0, 3), ['token', 'readOnly', 'permission']);
    const [h, p] = r.json.token.split('.').slice(0, 2).map((x) => JSON.parse(Buffer.from(x, 'base64url').toString()));
    assert.equal(h.alg, 'HS256');
    assert.ok(p.exp > Date.now() / 1000);
    const stranger = await s.control('POST', '/accounts', { email: 'x@example.test' });
    await s.control('POST', '/access', { vaultId: s.o.vaultId, docId: s.note.id, userId: s.mate.user.id, mode: 'none' });
    for (const [token, docId, status] of [[undefined, s.note.id, 401], [stranger.token, s.note.id, 403], [s.mate.token, s.note.id, 403], [s.o.token, 'nope', 404]]) {
      assert.equal((await s.call('POST', '/api/sync-token', { token, body: { docId } })).status, status);
    }
  } finally {
    await s.close();
  }
});
