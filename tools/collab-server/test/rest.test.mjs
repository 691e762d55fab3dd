import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withServer } from './helpers.mjs';
import { startCollabServer } from '../harness.mjs';

test('sign-up, get-session, organisation and registry pages', async () => {
  const s = await withServer();
  try {
    const up = await s.call('POST', '/api/auth/sign-up/email', { body: { name: 'Ada', email: 'ada@example.test', password: 'correct horse' } });
    assert.equal(up.status, 200);
    const token = up.headers.get('set-auth-token');
    assert.ok(token && token === up.json.token);
    assert.equal((await s.call('POST', '/api/auth/sign-up/email', { body: { email: 'ada@example.test', password: 'correct horse' } })).status, 422);
    assert.equal((await s.call('POST', '/api/auth/sign-in/email', { body: { email: 'ada@example.test', password: 'wrong' } })).status, 401);
    const signedIn = await s.call('POST', '/api/auth/sign-in/email', { body: { email: 'ada@example.test', password: 'correct horse' } });
    assert.ok(signedIn.headers.get('set-auth-token'));

    const org = await s.call('POST', '/api/auth/organization/create', { token, body: { name: 'Lab', slug: 'lab' } });
    const session = await s.call('GET', '/api/auth/get-session', { token });
    assert.equal(session.json.user.email, 'ada@example.test');
    assert.equal(session.json.session.activeOrganizationId, org.json.id);
    assert.deepEqual((await s.call('GET', '/api/auth/organization/list', { token })).json.map((o) => o.id), [org.json.id]);

    const vaultId = org.json.vaultId;
    const folder = await s.call('POST', '/api/folders', { token, body: { vaultId, name: 'Docs', path: 'Docs' } });
    assert.equal(folder.status, 201);
    for (let i = 0; i < 5; i++) assert.equal((await s.call('POST', '/api/notes', { token, body: { vaultId, relPath: `Docs/n${i}.md`, title: `n${i}` } })).status, 201);
    const again = await s.call('POST', '/api/notes', { token, body: { vaultId, relPath: 'docs/N0.md' } });
    assert.equal(again.status, 200);
    assert.equal(again.json.relPath, 'Docs/n0.md'); // one note per path key; answered as registered
    const gone = (await s.call('GET', `/api/notes?vaultId=${vaultId}`, { token })).json.notes[4];
    assert.equal((await s.call('DELETE', `/api/notes/${gone.id}`, { token })).status, 204);

    const seen = [];
    let after;
    let page;
    do {
      page = (await s.call('GET', `/api/notes?vaultId=${vaultId}&limit=2${after ? `&after=${after}` : ''}`, { token })).json;
      seen.push(...page.notes.map((n) => n.relPath));
      after = page.nextAfter;
    } while (after);
    assert.equal(seen.length, 4);
    const whole = (await s.call('GET', `/api/notes?vaultId=${vaultId}`, { token })).json;
    assert.deepEqual([whole.notes.length, whole.nextAfter], [4, undefined]);
    assert.deepEqual(page.tombstones, [gone.id]);
    assert.equal(page.hiddenContent, false);
    assert.equal(page.canCreateRoot, true);
    const folders = (await s.call('GET', `/api/folders?vaultId=${vaultId}`, { token })).json;
    assert.deepEqual([folders.folders.map((f) => f.path), folders.tombstones], [['Docs'], []]);

    assert.equal((await s.call('POST', '/api/auth/sign-out', { token })).status, 200);
    assert.equal((await s.call('GET', '/api/auth/get-session', { token })).status, 401);
  } finally {
    await s.close();
  }
});

test('refusals share one shape; hidden notes and read-only members', async () => {
  const s = await withServer();
  try {
    const o = await s.owner();
    const viewer = await s.control('POST', '/accounts', { email: 'v@example.test' });
    const stranger = await s.control('POST', '/accounts', { email: 's@example.test' });
    await s.control('POST', '/members', { orgId: o.org.id, userId: viewer.user.id, role: 'viewer' });
    const { note } = await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'secret.md' });
    await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'open.md' });
    await s.control('POST', '/access', { vaultId: o.vaultId, docId: note.id, userId: viewer.user.id, mode: 'none' });
    // [token, method, path, body, status, code]
    const table = [
      [undefined, 'GET', `/api/notes?vaultId=${o.vaultId}`, undefined, 401, 'unauthorized'],
      ['bogus', 'GET', '/api/auth/get-session', undefined, 401, 'unauthorized'],
      [stranger.token, 'GET', `/api/notes?vaultId=${o.vaultId}`, undefined, 403, 'not_a_member'],
      [stranger.token, 'GET', `/api/orgs/${o.org.id}/status`, undefined, 403, 'not_a_member'],
      [o.token, 'GET', '/api/orgs/nope/status', undefined, 404, 'vault_not_found'],
      [viewer.token, 'POST', '/api/notes', { vaultId: o.vaultId, relPath: 'x.md' }, 403, 'no_write_access'],
      [o.token, 'POST', '/api/notes', { vaultId: o.vaultId, relPath: '../x.md' }, 400, 'invalid_rel_path'],
      [o.token, 'GET', '/api/nothing-here', undefined, 404, 'not_found'],
    ];
    for (const [token, method, path, body, status, code] of table) {
      const r = await s.call(method, path, { token, body });
      assert.equal(r.status, status, `${method} ${path}`);
      assert.deepEqual(Object.keys(r.json).slice(0, 3), ['error', 'message', 'code']);
      assert.equal(r.json.code, code);
    }
    const page = (await s.call('GET', `/api/notes?vaultId=${o.vaultId}`, { token: viewer.token })).json;
    assert.deepEqual([page.notes.map((n) => n.relPath), page.hiddenContent, page.canCreateRoot], [['open.md'], true, false]);
    const check = await s.call('POST', `/api/vaults/${o.vaultId}/access-check`, { token: viewer.token, body: { docIds: [note.id] } });
    assert.deepEqual(check.json, { none: [note.id] });
  } finally {
    await s.close();
  }
});

test('CORS: a preflight from the headless origin, exposed headers, foreign origins get nothing', async () => {
  const s = await withServer();
  try {
    const pre = await s.call('OPTIONS', '/api/auth/get-session', { headers: { origin: 'http://127.0.0.1:45123', 'access-control-request-method': 'GET', 'access-control-request-headers': 'authorization,x-pelmar-origin' } });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), 'http://127.0.0.1:45123');
    for (const h of ['authorization', 'x-pelmar-origin', 'content-type', 'x-file-sha256']) assert.ok(pre.headers.get('access-control-allow-headers').includes(h));
    const up = await s.call('POST', '/api/auth/sign-up/email', { headers: { origin: 'quill://localhost' }, body: { email: 'c@example.test', password: 'password123' } });
    assert.equal(up.headers.get('access-control-allow-origin'), 'quill://localhost');
    for (const h of ['set-auth-token', 'x-pelmar-cursor', 'retry-after', 'etag']) assert.ok(up.headers.get('access-control-expose-headers').includes(h));
    const foreign = await s.call('OPTIONS', '/api/auth/get-session', { headers: { origin: 'https://evil.example', 'access-control-request-method': 'GET' } });
    assert.equal(foreign.headers.get('access-control-allow-origin'), null);
  } finally {
    await s.close();
  }
});

test('social sign-in: consent page, finish route, one-time code', async () => {
  const s = await withServer();
  try {
    const callback = 'http://127.0.0.1:40001/cb?state=xyz';
    const finish = `${s.url}/api/desktop-auth/finish?redirect=${encodeURIComponent(callback)}`;
    const start = await s.call('POST', '/api/auth/sign-in/social', { body: { provider: 'google', callbackURL: finish } });
    const consent = await s.call('GET', new URL(start.json.url).pathname + new URL(start.json.url).search);
    assert.match(consent.bytes.toString(), /<form/);
    const submitted = await s.call('POST', new URL(start.json.url).pathname + new URL(start.json.url).search, { raw: 'email=g%40example.test&name=G', headers: { 'content-type': 'application/x-www-form-urlencoded' } });
    assert.equal(submitted.status, 302);
    const back = new URL(submitted.headers.get('location'));
    const finished = await s.call('GET', back.pathname + back.search);
    assert.equal(finished.status, 302);
    const loopback = new URL(finished.headers.get('location'));
    assert.equal(`${loopback.origin}${loopback.pathname}`, 'http://127.0.0.1:40001/cb');
    assert.equal(loopback.searchParams.get('state'), 'xyz');
    const code = loopback.searchParams.get('code');
    const exchanged = await s.call('POST', '/api/desktop-auth/exchange', { body: { code } });
    assert.equal(exchanged.json.user.email, 'g@example.test');
    assert.equal((await s.call('GET', '/api/auth/get-session', { token: exchanged.json.token })).status, 200);
    assert.equal((await s.call('POST', '/api/desktop-auth/exchange', { body: { code } })).status, 400);
    const hostile = await s.call('GET', `/api/desktop-auth/finish?redirect=${encodeURIComponent('https://evil.example/cb')}`);
    assert.equal(hostile.status, 400);
  } finally {
    await s.close();
  }
});

test('a restart keeps the data; a non-loopback bind is refused', async () => {
  const data = mkdtempSync(join(tmpdir(), 'collab-restart-'));
  try {
    let server = await startCollabServer({ data });
    const { user, token } = await server.control('POST', '/accounts', { email: 'r@example.test' });
    const { org, vaultId } = await server.control('POST', '/orgs', { name: 'R', ownerId: user.id });
    const { project } = await server.control('POST', '/projects', { organizationId: org.id, ownerUserId: user.id, title: 'P', files: [{ path: 'a.txt', content: 'kept' }] });
    await server.control('POST', '/notes', { vaultId, userId: user.id, relPath: 'n.md', content: 'text kept' });
    await server.stop({ keepData: true });
    server = await startCollabServer({ data });
    const get = (path) => fetch(server.url + path, { headers: { authorization: `Bearer ${token}` } });
    assert.equal((await (await get(`/api/tarnel/projects/${project.id}/file?path=a.txt&expectedRevision=1`)).text()), 'kept');
    const notes = await (await get(`/api/notes?vaultId=${vaultId}`)).json();
    assert.equal((await server.control('GET', `/doc?vaultId=${vaultId}&docId=${notes.notes[0].id}`)).text, 'text kept');
    await server.stop();

    for (const host of ['0.0.0.0', '192.168.1.10', '::']) {
      const r = spawnSync(process.execPath, [join(import.meta.dirname, '../main.mjs'), '--data', data, '--host', host], { encoding: 'utf8', timeout: 10_000 });
      assert.equal(r.status, 1, host);
      assert.match(r.stderr, /loopback/);
    }
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
});

test('--help prints the usage and exits 0 without serving; an unknown option exits 2', () => {
  const main = join(import.meta.dirname, '../main.mjs');
  for (const flag of ['--help', '-h']) {
    const r = spawnSync(process.execPath, [main, flag], { encoding: 'utf8', timeout: 10_000 });
    assert.equal(r.status, 0, flag);
    assert.match(r.stdout, /^usage: node main\.mjs --data DIR/);
    assert.doesNotMatch(r.stdout, /"url"/);
  }
  const bad = spawnSync(process.execPath, [main, '--nope'], { encoding: 'utf8', timeout: 10_000 });
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /unknown option --nope/);
});

test('a person\'s access levels read back through the board and the summary', async () => {
  const s = await withServer();
  try {
    const up = await s.call('POST', '/api/auth/sign-up/email', { body: { name: 'Ada', email: 'ada@example.test', password: 'correct horse' } });
    const token = up.json.token;
    const org = (await s.call('POST', '/api/auth/organization/create', { token, body: { name: 'Lab', slug: 'lab' } })).json;
    const vaultId = org.vaultId;
    const folder = (await s.call('POST', '/api/folders', { token, body: { vaultId, name: 'Docs', path: 'Docs' } })).json;
    const inside = (await s.call('POST', '/api/notes', { token, body: { vaultId, relPath: 'Docs/a.md' } })).json;
    await s.call('POST', '/api/notes', { token, body: { vaultId, relPath: 'top.md' } });
    const board = async () => (await s.call('GET', `/api/vaults/${vaultId}/access-board?userId=u2`, { token })).json.modes;
    assert.equal(await board(), 'eee');
    await s.call('POST', `/api/orgs/${org.id}/access/bulk`, { token, body: { resources: [{ resourceType: 'folder', resourceId: folder.id }], audience: { type: 'users', userIds: ['u2'] }, mode: 'private' } });
    // the folder and what is inside it; the note at the top keeps its level
    assert.equal(await board(), 'nne');
    const one = await s.call('POST', `/api/orgs/${org.id}/access/summary`, { token, body: { resources: [{ resourceType: 'folder', resourceId: folder.id }], userIds: ['u2'] } });
    assert.equal(one.json.mode, 'private');
    assert.ok(inside.id);
  } finally {
    await s.close();
  }
});

test('note versions: listed newest first, read, and reverted with the text before kept', async () => {
  const s = await withServer();
  try {
    const o = await s.owner();
    const { note } = await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'v.md', content: 'first' });
    const { version } = await s.control('POST', '/versions', { docId: note.id });
    assert.equal(version.content, undefined);
    const doc = async () => (await s.control('GET', `/doc?vaultId=${o.vaultId}&docId=${note.id}`)).text;
    await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'w.md', content: 'other' });
    assert.equal((await s.call('GET', `/api/notes/${note.id}/versions/${version.id}`, { token: o.token })).json.content, 'first');
    // a change on the server's copy, then back to the version
    const later = await s.call('POST', `/api/notes/${note.id}/versions/${version.id}/revert`, { token: o.token, body: {} });
    assert.equal(later.status, 200);
    assert.equal(await doc(), 'first');
    const listed = (await s.call('GET', `/api/notes/${note.id}/versions`, { token: o.token })).json.versions;
    assert.deepEqual(listed.map((v) => v.cause), ['pre-revert', 'auto']);
    assert.equal((await s.call('GET', `/api/notes/${note.id}/versions/nope`, { token: o.token })).status, 404);
  } finally {
    await s.close();
  }
});

test('join codes people can type; item colours; shared pins toggled and appearance patches merged', async () => {
  const s = await withServer();
  try {
    const o = await s.owner();
    const { code } = (await s.call('GET', `/api/orgs/join-code?orgId=${o.org.id}`, { token: o.token })).json;
    assert.match(code, /^[A-Z2-9]{8}$/);
    const folder = (await s.call('POST', '/api/folders', { token: o.token, body: { vaultId: o.vaultId, path: 'Plans', name: 'Plans' } })).json;
    const note = (await s.call('POST', '/api/notes', { token: o.token, body: { vaultId: o.vaultId, relPath: 'a.md', title: 'a' } })).json;
    for (const [kind, id, color, kept] of [['folders', folder.id, 'red', 'red'], ['notes', note.id, 'teal', 'teal'], ['notes', note.id, '<b>', null]]) {
      assert.equal((await s.call('PATCH', `/api/${kind}/${id}`, { token: o.token, body: { color } })).json.color, kept);
    }
    assert.equal((await s.call('GET', `/api/folders?vaultId=${o.vaultId}`, { token: o.token })).json.folders[0].color, 'red');
    const patch = (body) => s.call('PATCH', `/api/orgs/${o.org.id}/appearance`, { token: o.token, body }).then((r) => r.json.settings);
    await patch({ settings: { textSize: 18 } });
    assert.deepEqual(await patch({ settings: { theme: 'dark' } }), { textSize: 18, theme: 'dark' });
    const pin = { kind: 'folder', path: 'Plans' };
    assert.deepEqual((await patch({ togglePin: pin })).pinnedItems, [pin]);
    assert.deepEqual((await patch({ togglePin: { kind: 'folder', path: 'plans' } })).pinnedItems, []);
  } finally {
    await s.close();
  }
});
