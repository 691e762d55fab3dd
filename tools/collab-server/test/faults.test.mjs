import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { withServer } from './helpers.mjs';

// The whole answer as the socket saw it (for lengths that disagree with bodies).
function rawGet(url, path, token) {
  const u = new URL(url);
  return new Promise((ok, bad) => {
    const socket = connect(Number(u.port), u.hostname);
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', bad);
    socket.on('close', () => {
      const all = Buffer.concat(chunks);
      const split = all.indexOf('\r\n\r\n');
      const head = all.subarray(0, split).toString();
      ok({ head, status: Number(head.split(' ')[1]), body: all.subarray(split + 4), length: /content-length: (\d+)/i.exec(head)?.[1] });
    });
    socket.write(`GET ${path} HTTP/1.1\r\nhost: ${u.host}\r\nauthorization: Bearer ${token}\r\nconnection: close\r\n\r\n`);
  });
}

async function setup() {
  const s = await withServer();
  const o = await s.owner();
  const { project } = await s.control('POST', '/projects', { organizationId: o.org.id, ownerUserId: o.user.id, title: 'P', files: [{ path: 'a.txt', content: 'alpha' }] });
  const path = `/api/tarnel/projects/${project.id}/files`;
  const manifest = () => s.call('GET', path, { token: o.token });
  return { ...s, o, project, path, manifest };
}

test('status faults apply to the next N matches, then clear', async () => {
  const s = await setup();
  try {
    for (const status of [409, 429, 500, 503, 426, 410, 402, 413]) {
      await s.control('POST', '/faults', { method: 'GET', path: s.path, times: 2, status, retryAfter: status === 429 ? 7 : undefined });
      for (let i = 0; i < 2; i++) {
        const r = await s.manifest();
        assert.equal(r.status, status);
        assert.deepEqual(Object.keys(r.json).slice(0, 3), ['error', 'message', 'code']);
        if (status === 429) assert.equal(r.headers.get('retry-after'), '7');
        if (status === 426) assert.equal(r.json.code, 'client_outdated');
      }
      assert.equal((await s.manifest()).status, 200, `${status} cleared`);
    }
    // Other methods and paths are untouched; a "*" suffix matches a prefix.
    await s.control('POST', '/faults', { path: '/api/tarnel/*', status: 503 });
    assert.equal((await s.call('GET', '/health')).status, 200);
    assert.equal((await s.manifest()).status, 503);
    assert.equal((await s.manifest()).status, 200);
  } finally {
    await s.close();
  }
});

test('transport faults: delay, slow body, drops, stall, raw and mutated answers', async () => {
  const s = await setup();
  try {
    const normal = (await s.manifest()).bytes;
    const add = (fault) => s.control('POST', '/faults', { method: 'GET', path: s.path, times: 1, ...fault });

    await add({ delayMs: 20 });
    assert.deepEqual((await s.manifest()).bytes, normal);
    await add({ slowBody: { chunk: 7, everyMs: 1 } });
    assert.deepEqual((await s.manifest()).bytes, normal);

    await add({ drop: 'head' });
    await assert.rejects(s.manifest());
    await add({ dropAfterBytes: 5 });
    await assert.rejects(s.manifest());
    await add({ stall: true });
    await assert.rejects(fetch(s.url + s.path, { headers: { authorization: `Bearer ${s.o.token}` }, signal: AbortSignal.timeout(300) }));

    await add({ raw: { status: 200, headers: { 'content-type': 'application/json' }, body: '{"files": [' } });
    assert.equal((await s.manifest()).json, undefined);
    await add({ redirect: 'http://127.0.0.1:1/elsewhere' });
    const redirected = await s.manifest();
    assert.equal(redirected.status, 302);
    assert.equal(redirected.headers.get('location'), 'http://127.0.0.1:1/elsewhere');

    // [mutation, announced length, bytes sent]
    const table = [
      [{ truncateTo: 4 }, String(normal.length), 4],
      [{ appendBytes: 3 }, String(normal.length), normal.length + 3],
      [{ padTo: 4096 }, '4096', 4096],
      [{ padTo: 4096, omitLength: true }, undefined, 4096],
      [{ contentLength: 2 }, '2', normal.length],
    ];
    for (const [mutate, announced, sent] of table) {
      await add({ mutate });
      const r = await rawGet(s.url, s.path, s.o.token);
      assert.equal(r.length, announced, JSON.stringify(mutate));
      assert.equal(r.body.length, sent, JSON.stringify(mutate));
    }
    assert.deepEqual((await s.manifest()).bytes, normal);

    const file = `/api/tarnel/projects/${s.project.id}/file?path=a.txt&expectedRevision=1`;
    await s.control('POST', '/faults', { method: 'GET', path: `/api/tarnel/projects/${s.project.id}/file`, mutate: { removeHeaders: ['x-file-revision'], setHeaders: { 'x-file-sha256': 'F'.repeat(64) } } });
    const mutated = await s.call('GET', file, { token: s.o.token });
    assert.equal(mutated.headers.get('x-file-revision'), null);
    assert.equal(mutated.headers.get('x-file-sha256'), 'F'.repeat(64));
    assert.equal((await s.call('GET', file, { token: s.o.token })).headers.get('x-file-revision'), '1');
  } finally {
    await s.close();
  }
});

test('a file changed between manifest and transfer', async () => {
  const s = await setup();
  try {
    await s.control('POST', '/faults', { method: 'GET', path: s.path, after: { setProjectFile: { projectId: s.project.id, path: 'a.txt', content: 'changed' } } });
    const m = await s.manifest();
    assert.equal(m.json.files[0].revision, 1);
    const r = await s.call('GET', `/api/tarnel/projects/${s.project.id}/file?path=a.txt&expectedRevision=1`, { token: s.o.token });
    assert.equal(r.status, 409);
    assert.equal((await s.manifest()).json.files[0].revision, 2);
  } finally {
    await s.close();
  }
});

test('old servers: routes and features turned off', async () => {
  const s = await setup();
  try {
    await s.control('PUT', '/routes-off', { paths: ['/api/tarnel/*'] });
    assert.equal((await s.manifest()).status, 404);
    await s.control('PUT', '/features', { features: ['notes-with-state'] });
    assert.deepEqual((await s.call('GET', '/health')).json.features, ['notes-with-state']);
    await s.control('PUT', '/routes-off', { paths: [] });
    assert.equal((await s.manifest()).status, 200);
  } finally {
    await s.close();
  }
});

test('the request log keeps header names and sizes, never values or bodies', async () => {
  const s = await setup();
  try {
    await s.call('PUT', `/api/tarnel/projects/${s.project.id}/file?path=b.txt&expectedRevision=0`, { token: s.o.token, raw: 'secret body', headers: { 'x-file-revision': '0', 'x-file-sha256': '0'.repeat(64) } });
    const { requests } = await s.control('GET', '/log');
    const put = requests.find((r) => r.method === 'PUT');
    assert.equal(put.query, 'path=b.txt&expectedRevision=0');
    assert.ok(put.headers.includes('authorization') && put.headers.includes('x-file-sha256'));
    assert.equal(put.bodySize, 11);
    const text = JSON.stringify(requests);
    assert.ok(!text.includes(s.o.token) && !text.includes('secret body'));
    assert.equal((await s.call('GET', '/__control/log')).status, 401);
  } finally {
    await s.close();
  }
});
