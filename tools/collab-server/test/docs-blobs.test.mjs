import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import * as Y from 'yjs';
import { withServer } from './helpers.mjs';

const sha = (b) => createHash('sha256').update(b).digest('hex');

// A reference decoder of bootstrap pages, strict like the client's.
function decodePage(buf) {
  if (buf.length < 12) throw new Error(`page too short (${buf.length} bytes, need 12)`);
  if (buf.subarray(0, 4).toString('latin1') !== 'QWVT') throw new Error('not a bootstrap page (bad magic)');
  if (buf[4] !== 1 || buf[5] !== 0) throw new Error('unsupported version or flags');
  const count = buf.readUInt32LE(6);
  const docs = [];
  let at = 12;
  for (let i = 0; i < count; i++) {
    if (at + 7 > buf.length) throw new Error(`truncated page: doc ${i} header runs past the end`);
    const a = buf[at];
    const b = buf.readUInt16LE(at + 1);
    const c = buf.readUInt32LE(at + 3);
    at += 7;
    if (at + a + b + c > buf.length) throw new Error(`truncated page: doc ${i} body runs past the end`);
    const docId = buf.subarray(at, at + a).toString('utf8');
    const relPath = buf.subarray(at + a, at + a + b).toString('utf8');
    const update = new Uint8Array(buf.subarray(at + a + b, at + a + b + c));
    if (!docId || !relPath) throw new Error(`page doc ${i} has an empty field`);
    docs.push({ docId, relPath, update });
    at += a + b + c;
  }
  if (at !== buf.length) throw new Error(`page has ${buf.length - at} trailing bytes after ${count} docs`);
  return docs;
}

test('bootstrap sessions page through every readable document', async () => {
  const s = await withServer();
  try {
    const o = await s.owner();
    const texts = {};
    for (let i = 0; i < 7; i++) {
      const { note } = await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: `Folder/n${i}.md`, content: `note ${i} `.repeat(200) });
      texts[note.id] = note;
    }
    const { note: blank } = await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'blank.md' });
    const have = Object.keys(texts)[0];
    const session = await s.call('POST', `/api/vaults/${o.vaultId}/bootstrap`, { token: o.token, body: { have: [have] } });
    assert.deepEqual(Object.keys(session.json), ['sessionId', 'docs', 'bytes', 'emptyDocs', 'emptyTruncated', 'expiresAt']);
    assert.equal(session.json.docs, 6);
    assert.deepEqual(session.json.emptyDocs, [blank.id]);

    const got = [];
    let cursor = null;
    let pages = 0;
    do {
      const q = new URLSearchParams({ maxBytes: '2048', ...(cursor !== null ? { cursor } : {}) });
      const page = await s.call('GET', `/api/vaults/${o.vaultId}/bootstrap/${session.json.sessionId}?${q}`, { token: o.token });
      assert.equal(page.status, 200);
      const docs = decodePage(page.bytes);
      assert.equal(Number(page.headers.get('x-pelmar-docs')), docs.length);
      assert.equal(Number(page.headers.get('x-pelmar-bytes')), page.bytes.length);
      got.push(...docs);
      cursor = page.headers.get('x-pelmar-cursor');
      pages += 1;
    } while (cursor !== null);
    assert.ok(pages > 1);
    assert.equal(got.length, 6);
    for (const d of got) {
      const doc = new Y.Doc();
      Y.applyUpdate(doc, d.update);
      assert.equal(doc.getText('content').toString(), `note ${d.relPath.match(/n(\d)/)[1]} `.repeat(200));
      assert.equal(texts[d.docId].relPath, d.relPath);
    }
    assert.ok(!got.some((d) => d.docId === have));

    const missing = await s.call('GET', `/api/vaults/${o.vaultId}/bootstrap/nope`, { token: o.token });
    assert.equal(missing.status, 404);
    await s.control('POST', '/faults', { path: `/api/vaults/${o.vaultId}/bootstrap/*`, status: 503, retryAfter: 2 });
    const busy = await s.call('GET', `/api/vaults/${o.vaultId}/bootstrap/${session.json.sessionId}`, { token: o.token });
    assert.deepEqual([busy.status, busy.json.code, busy.headers.get('retry-after')], [503, 'bootstrap_busy', '2']);
  } finally {
    await s.close();
  }
});

test('docs/batch answers each document by its status', async () => {
  const s = await withServer();
  try {
    const o = await s.owner();
    const mate = await s.control('POST', '/accounts', { email: 'm@example.test' });
    await s.control('POST', '/members', { orgId: o.org.id, userId: mate.user.id });
    const ids = {};
    for (const n of ['a', 'b', 'ro', 'full']) ids[n] = (await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: `${n}.md`, content: n === 'full' ? 'taken' : '' })).note.id;
    await s.control('POST', '/access', { vaultId: o.vaultId, docId: ids.ro, userId: mate.user.id, mode: 'view' });
    const state = (t) => {
      const d = new Y.Doc();
      d.getText('content').insert(0, t);
      return Buffer.from(Y.encodeStateAsUpdate(d)).toString('base64');
    };
    const a = state('A');
    const items = [
      { docId: ids.a, update: a },
      { docId: ids.a, update: a },
      { docId: ids.ro, update: state('R') },
      { docId: ids.full, update: state('F'), expectEmpty: true },
      { docId: 'unknown', update: a },
    ];
    const r = await s.call('POST', `/api/vaults/${o.vaultId}/docs/batch?clientVersion=0.2.2`, { token: mate.token, body: { items } });
    assert.deepEqual(r.json.results.map((x) => [x.status, x.code]), [['applied', undefined], ['skipped', undefined], ['denied', 'read_only'], ['conflict', 'not_empty'], ['error', 'unknown_note']]);
    const old = await s.call('POST', `/api/vaults/${o.vaultId}/docs/batch?clientVersion=0.0.1`, { token: mate.token, body: { items: [] } });
    assert.deepEqual([old.status, old.json.code], [426, 'client_outdated']);
  } finally {
    await s.close();
  }
});

test('blobs: legacy uploads with stale bases, intents single and multipart, downloads, text, deletes', async () => {
  const s = await withServer();
  try {
    const o = await s.owner();
    const auth = { authorization: `Bearer ${o.token}` };
    await s.control("POST", "/notes", { vaultId: o.vaultId, userId: o.user.id, relPath: "n.md", content: "![x](attachments/pic.png)" });
    const row = (await s.call('POST', '/api/files', { token: o.token, body: { vaultId: o.vaultId, path: 'docs/report.pdf', docId: 'file-1' } })).json;
    assert.equal(row.id, 'file-1');

    const legacy = (bytes, extra = '') => s.call('POST', `/api/vaults/${o.vaultId}/blobs${extra}`, { raw: bytes, headers: { ...auth, 'content-type': 'application/pdf', 'x-rel-path': 'docs/report.pdf', 'x-doc-id': 'file-1' } });
    const v1 = await legacy(Buffer.from('version one'));
    assert.equal(v1.status, 201);
    assert.equal((await legacy(Buffer.from('version two'), `?baseSha=${sha('version one')}`)).status, 201);
    const stale = await legacy(Buffer.from('version three'), `?baseSha=${sha('version one')}`);
    assert.deepEqual([stale.status, stale.json.code, stale.json.current.sha256], [409, 'stale_base', sha('version two')]);

    // Single intent: PUT to the handed-out address, then complete.
    const pic = Buffer.alloc(1000, 7);
    const single = (await s.call('POST', `/api/vaults/${o.vaultId}/blobs/intent`, { token: o.token, body: { relPath: 'attachments/pic.png', sha256: sha(pic), size: pic.length, mime: 'image/png', filename: 'pic.png' } })).json;
    assert.equal(single.upload.kind, 'single');
    const early = await fetch(single.upload.completeUrl, { method: 'POST', headers: { ...auth, 'content-type': 'application/json' }, body: '{}' });
    assert.equal((await early.json()).code, 'upload_incomplete');
    assert.equal((await fetch(single.upload.url, { method: 'PUT', body: pic.subarray(0, 10), headers: { 'content-type': 'image/png' } })).status, 400);
    const put = await fetch(single.upload.url, { method: 'PUT', body: pic, headers: single.upload.headers });
    assert.ok(put.headers.get('etag'));
    const done = await (await fetch(single.upload.completeUrl, { method: 'POST', headers: { ...auth, 'content-type': 'application/json' }, body: '{}' })).json();
    const dedup = (await s.call('POST', `/api/vaults/${o.vaultId}/blobs/intent`, { token: o.token, body: { relPath: 'attachments/pic.png', sha256: sha(pic), size: pic.length, mime: 'image/png' } })).json;
    assert.equal(dedup.deduped, true);

    // Multipart with one-step registration.
    const big = Buffer.alloc(5 * 1024 * 1024 + 17, 3);
    const multi = (await s.call('POST', `/api/vaults/${o.vaultId}/blobs/intent`, { token: o.token, body: { relPath: 'data/big.bin', sha256: sha(big), size: big.length, mime: 'application/octet-stream', register: { docId: 'file-2', relPath: 'data/big.bin' } } })).json;
    assert.deepEqual([multi.upload.kind, multi.upload.parts.length, multi.file], ['multipart', 2, { id: 'file-2', status: 'created' }]);
    const etags = [];
    for (const [i, part] of multi.upload.parts.entries()) {
      const r = await fetch(part.url, { method: 'PUT', body: big.subarray(i * multi.upload.partBytes, (i + 1) * multi.upload.partBytes) });
      etags.push({ partNumber: part.partNumber, etag: r.headers.get('etag') });
      assert.ok(etags[i].etag);
    }
    const completed = await (await fetch(multi.upload.completeUrl, { method: 'POST', headers: { ...auth, 'content-type': 'application/json' }, body: JSON.stringify({ uploadId: multi.upload.uploadId, parts: etags }) })).json();
    assert.equal(completed.blob.sha256, sha(big));

    const list = (await s.call('GET', `/api/vaults/${o.vaultId}/blobs`, { token: o.token })).json.blobs;
    assert.deepEqual(list.map((b) => b.relPath).sort(), ['attachments/pic.png', 'data/big.bin', 'docs/report.pdf']);
    const url = (await s.call('GET', `/api/blobs/${done.blob.id}/url`, { token: o.token })).json;
    assert.equal(url.direct, true);
    assert.deepEqual(Buffer.from(await (await fetch(url.url)).arrayBuffer()), pic);
    assert.deepEqual((await s.call('GET', `/api/blobs/${completed.blob.id}`, { token: o.token })).bytes, big);
    assert.equal((await s.call('PUT', `/api/vaults/${o.vaultId}/blobs/${done.blob.id}/text`, { token: o.token, body: { chars: 3, content: 'abc', source: 'client', sha256: sha(pic) } })).status, 200);

    assert.equal((await s.call('DELETE', `/api/blobs/${done.blob.id}`, { token: o.token })).json.code, 'blob_embedded');
    assert.equal((await s.call('DELETE', `/api/blobs/${completed.blob.id}`, { token: o.token })).status, 204);
    assert.deepEqual((await s.call('GET', `/api/vaults/${o.vaultId}/file-tombstones`, { token: o.token })).json.ids, ['file-2']);
    assert.deepEqual((await s.control('GET', `/blob-texts?vaultId=${o.vaultId}`)).texts.map((t) => [t.relPath, t.content]), [['attachments/pic.png', 'abc']]);

    // a row moved to another path lists its bytes there
    assert.equal((await s.call('POST', '/api/files', { token: o.token, body: { vaultId: o.vaultId, path: 'docs/final.pdf', docId: 'file-1' } })).json.status, 'adopted');
    const moved = (await s.call('GET', `/api/vaults/${o.vaultId}/blobs`, { token: o.token })).json.blobs;
    assert.deepEqual(moved.filter((b) => b.docId === 'file-1').map((b) => b.relPath), ['docs/final.pdf']);

    // a deleted file row takes its bytes out of the listing
    assert.equal((await s.call('DELETE', '/api/files/file-1', { token: o.token })).status, 204);
    const left = (await s.call('GET', `/api/vaults/${o.vaultId}/blobs`, { token: o.token })).json.blobs;
    assert.deepEqual(left.map((b) => b.relPath), ['attachments/pic.png']);
  } finally {
    await s.close();
  }
});
