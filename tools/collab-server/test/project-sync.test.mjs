import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { request } from 'node:http';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { withServer, waitFor } from './helpers.mjs';

const sha = (b) => createHash('sha256').update(b).digest('hex');
const fileUrl = (pid, path, rev) => `/api/tarnel/projects/${pid}/file?${new URLSearchParams({ path, expectedRevision: String(rev) })}`;

async function setup() {
  const s = await withServer();
  const o = await s.owner();
  const { project } = await s.control('POST', '/projects', { organizationId: o.org.id, ownerUserId: o.user.id, title: 'P', files: [{ path: 'src/a.txt', content: 'alpha' }] });
  const put = (path, rev, body, headers = {}) => s.call('PUT', fileUrl(project.id, path, rev), { token: o.token, raw: body, headers: { 'x-file-revision': String(rev), 'x-file-sha256': sha(body), ...headers } });
  return { ...s, o, project, put };
}

test('manifest, download and upload follow revisions', async () => {
  const s = await setup();
  try {
    const m = await s.call('GET', `/api/tarnel/projects/${s.project.id}/files`, { token: s.o.token });
    assert.equal(m.status, 200);
    assert.deepEqual(m.json, { files: [{ path: 'src/a.txt', size: 5, sha256: sha('alpha'), revision: 1 }] });
    assert.deepEqual(Object.keys(m.json.files[0]), ['path', 'size', 'sha256', 'revision']);

    const got = await s.call('GET', fileUrl(s.project.id, 'src/a.txt', 1), { token: s.o.token });
    assert.equal(got.status, 200);
    assert.equal(got.bytes.toString(), 'alpha');
    assert.equal(got.headers.get('x-file-revision'), '1');
    assert.equal(got.headers.get('x-file-sha256'), sha('alpha'));
    assert.equal(got.headers.get('content-length'), '5');

    // [path, expected revision, status, revision in the answer]
    const table = [
      ['new.txt', 0, 201, 1], // 0: must not exist yet
      ['new.txt', 0, 409, null], // exists now
      ['src/a.txt', 1, 200, 2], // current
      ['src/a.txt', 1, 409, null], // stale
      ['src/a.txt', 3, 409, null], // ahead
      ['gone.txt', 4, 409, null], // never existed
    ];
    for (const [path, rev, status, revision] of table) {
      const r = await s.put(path, rev, Buffer.from(`${path}@${rev}`));
      assert.equal(r.status, status, `${path} at ${rev}`);
      if (revision) assert.deepEqual(r.json, { file: { path, size: Buffer.byteLength(`${path}@${rev}`), sha256: sha(`${path}@${rev}`), revision } });
    }
    for (const [rev, status] of [[1, 409], [2, 200], [7, 409]]) {
      assert.equal((await s.call('GET', fileUrl(s.project.id, 'src/a.txt', rev), { token: s.o.token })).status, status);
    }
    assert.equal((await s.call('GET', fileUrl(s.project.id, 'missing.txt', 1), { token: s.o.token })).status, 404);
    for (const [rev, status] of [[1, 409], [2, 204], [2, 404]]) {
      assert.equal((await s.call('DELETE', fileUrl(s.project.id, 'src/a.txt', rev), { token: s.o.token })).status, status);
    }
  } finally {
    await s.close();
  }
});

test('a broken upload stores nothing and keeps the previous revision', async () => {
  const s = await setup();
  try {
    const wrong = await s.put('src/a.txt', 1, Buffer.from('beta'), { 'x-file-sha256': sha('other') });
    assert.equal(wrong.status, 400);
    assert.equal(wrong.json.code, 'sha256_mismatch');

    // Announce 1000 bytes, send 10, then hang up.
    const u = new URL(s.url + fileUrl(s.project.id, 'src/a.txt', 1));
    await new Promise((ok) => {
      const req = request(u, { method: 'PUT', headers: { authorization: `Bearer ${s.o.token}`, 'content-length': '1000', 'x-file-revision': '1', 'x-file-sha256': sha('x'.repeat(1000)) } });
      req.on('error', ok);
      req.on('response', ok);
      req.write('x'.repeat(10), () => setImmediate(() => req.destroy()));
    });
    await waitFor(async () => (await s.control('GET', '/log')).requests.some((r) => r.method === 'PUT' && r.outcome === 'cut' && r.bodySize === 10), 'the cut upload');

    const m = await s.call('GET', `/api/tarnel/projects/${s.project.id}/files`, { token: s.o.token });
    assert.deepEqual(m.json.files.map((f) => [f.path, f.revision, f.sha256]), [['src/a.txt', 1, sha('alpha')]]);
    assert.deepEqual(readdirSync(join(s.dataDir, 'blobs')), [sha('alpha')]);
  } finally {
    await s.close();
  }
});

test('hostile and aliased names', async () => {
  const s = await setup();
  try {
    for (const path of ['../x.txt', '/abs.txt', 'a\\b.txt', 'a//b.txt', './a.txt', 'node_modules/x.js', '.env', 'certs/server.pem', 'my_password.txt', 'con.txt', 'a:b.txt', '']) {
      const r = await s.put(path, 0, Buffer.from('x'));
      assert.equal(r.status, 400, JSON.stringify(path));
      assert.deepEqual(Object.keys(r.json), ['error', 'message', 'code']);
    }
    const decomposed = 'cafe\u0301.md';
    const composed = 'caf\u00e9.md';
    assert.equal((await s.put(decomposed, 0, Buffer.from('one'))).status, 201);
    // The same name in NFC is the same file; it is answered as stored.
    assert.equal((await s.put(composed, 0, Buffer.from('two'))).status, 409);
    const r = await s.put(composed, 1, Buffer.from('two'));
    assert.equal(r.status, 200);
    assert.equal(r.json.file.path, decomposed);
    const m = await s.call('GET', `/api/tarnel/projects/${s.project.id}/files`, { token: s.o.token });
    assert.deepEqual(m.json.files.map((f) => f.path), [decomposed, 'src/a.txt']);
  } finally {
    await s.close();
  }
});

test('viewers read but never write; strangers and signed-out callers are refused', async () => {
  const s = await setup();
  try {
    const viewer = await s.control('POST', '/accounts', { email: 'viewer@example.test' });
    await s.control('POST', '/members', { orgId: s.o.org.id, userId: viewer.user.id, role: 'member' });
    const stranger = await s.control('POST', '/accounts', { email: 'stranger@example.test' });
    const files = `/api/tarnel/projects/${s.project.id}/files`;
    assert.equal((await s.call('GET', files, { token: viewer.token })).status, 200);
    const body = Buffer.from('v');
    const headers = { 'x-file-revision': '1', 'x-file-sha256': sha(body) };
    assert.equal((await s.call('PUT', fileUrl(s.project.id, 'src/a.txt', 1), { token: viewer.token, raw: body, headers })).status, 403);
    assert.equal((await s.call('DELETE', fileUrl(s.project.id, 'src/a.txt', 1), { token: viewer.token })).status, 403);
    assert.equal((await s.call('GET', files, { token: stranger.token })).status, 403);
    const anon = await s.call('GET', files);
    assert.equal(anon.status, 401);
    assert.deepEqual(Object.keys(anon.json), ['error', 'message', 'code']);
    // An edit grant lets the member write.
    await s.control('POST', '/grants', { resourceType: 'project', resourceId: s.project.id, principalUserId: viewer.user.id, permission: 'edit' });
    assert.equal((await s.call('PUT', fileUrl(s.project.id, 'src/a.txt', 1), { token: viewer.token, raw: body, headers })).status, 200);
  } finally {
    await s.close();
  }
});

test('workspace records refuse stale revisions', async () => {
  const s = await setup();
  try {
    const created = await s.call('POST', `/api/tarnel/projects?organizationId=${s.o.org.id}`, { token: s.o.token, body: { title: 'Neu' } });
    assert.equal(created.status, 201);
    const p = created.json.project;
    assert.deepEqual(Object.keys(p), ['id', 'organizationId', 'ownerUserId', 'title', 'revision', 'permission', 'createdAt', 'updatedAt']);
    const renamed = await s.call('PATCH', `/api/tarnel/projects/${p.id}`, { token: s.o.token, body: { expectedRevision: 1, title: 'Zwei' } });
    assert.equal(renamed.json.project.revision, 2);
    assert.equal((await s.call('PATCH', `/api/tarnel/projects/${p.id}`, { token: s.o.token, body: { expectedRevision: 1, title: 'Drei' } })).status, 409);
    const chat = await s.call('POST', `/api/tarnel/projects/${p.id}/chats`, { token: s.o.token, body: { title: 'C', messages: [] } });
    assert.equal(chat.status, 201);
    const id = chat.json.chat.id;
    const msg = [{ id: '00000000-0000-4000-8000-000000000001', role: 'user', content: 'Hallo', createdAt: new Date().toISOString() }];
    assert.equal((await s.call('PATCH', `/api/tarnel/chats/${id}`, { token: s.o.token, body: { expectedRevision: 1, messages: msg } })).json.chat.revision, 2);
    assert.equal((await s.call('PATCH', `/api/tarnel/chats/${id}`, { token: s.o.token, body: { expectedRevision: 1, messages: [] } })).status, 409);
    const list = await s.call('GET', `/api/tarnel/chats?organizationId=${s.o.org.id}`, { token: s.o.token });
    assert.equal(list.json.chats.length, 1);
    assert.equal(list.json.chats[0].messages, undefined);
    assert.equal((await s.call('DELETE', `/api/tarnel/projects/${p.id}`, { token: s.o.token, body: { expectedRevision: 2 } })).status, 204);
    assert.equal((await s.call('GET', `/api/tarnel/chats/${id}`, { token: s.o.token })).status, 404);
  } finally {
    await s.close();
  }
});
