import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as Y from 'yjs';
import { withServer, vaultSocket, decodeUpdateFrame } from './helpers.mjs';

const stateOf = (text, client) => {
  const d = new Y.Doc();
  if (client) d.clientID = client;
  d.getText('content').insert(0, text);
  return d;
};
const b64 = (u) => Buffer.from(u).toString('base64');

async function setup() {
  const s = await withServer();
  const o = await s.owner();
  const notes = {};
  for (const name of ['covered', 'behind', 'empty', 'tombstoned', 'revoked', 'fresh']) {
    notes[name] = (await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: `${name}.md` })).note.id;
  }
  const push = (docId, doc) => s.call('POST', `/api/vaults/${o.vaultId}/docs/batch?clientVersion=0.2.2`, { token: o.token, body: { items: [{ docId, update: b64(Y.encodeStateAsUpdate(doc)) }] } });
  return { ...s, o, notes, push };
}

test('hello and ready: covered, behind, empty, tombstoned, revoked, live-only, truncated', async () => {
  const s = await setup();
  try {
    const { notes } = s;
    const covered = stateOf('one', 11);
    const serverBehind = stateOf('server side', 12);
    const clientBehind = stateOf('client side', 13);
    const fresh = stateOf('fresh', 14);
    for (const [id, doc] of [[notes.covered, covered], [notes.behind, serverBehind], [notes.fresh, fresh], [notes.revoked, stateOf('gone', 15)], [notes.tombstoned, stateOf('dead', 16)]]) {
      assert.equal((await s.push(id, doc)).json.results[0].status, 'applied');
    }
    assert.equal((await s.push(notes.covered, covered)).json.results[0].status, 'skipped');
    const mate = await s.control('POST', '/accounts', { email: 'mate@example.test' });
    await s.control('POST', '/members', { orgId: s.o.org.id, userId: mate.user.id });
    await s.control('POST', '/access', { vaultId: s.o.vaultId, docId: notes.revoked, userId: mate.user.id, mode: 'none' });
    assert.equal((await s.call('DELETE', `/api/notes/${notes.tombstoned}`, { token: s.o.token })).status, 204);

    const manifest = {
      [notes.covered]: b64(Y.encodeStateVector(covered)),
      [notes.behind]: b64(Y.encodeStateVector(clientBehind)),
      [notes.tombstoned]: b64(Y.encodeStateVector(new Y.Doc())),
      [notes.revoked]: b64(Y.encodeStateVector(new Y.Doc())),
    };
    // [mode, ready lists, documents backfilled before ready]
    const table = [
      [undefined, { empty: [notes.empty], behind: [notes.behind], revoked: [notes.revoked], tombstones: [notes.tombstoned], covered: [notes.covered] }, [notes.behind, notes.fresh]],
      ['live-only', { empty: [notes.empty], behind: [notes.behind], revoked: [notes.revoked], tombstones: [notes.tombstoned], covered: [notes.covered] }, []],
    ];
    for (const [mode, lists, backfilled] of table) {
      const ch = await vaultSocket(s, mate.token, s.o.vaultId, { manifest, ...(mode ? { mode } : {}) });
      const ready = await ch.ready();
      assert.deepEqual(ready, { t: 'ready', ...lists }, mode ?? 'full');
      const updates = ch.frames.slice(0, ch.frames.indexOf(ready)).map((f) => decodeUpdateFrame(f.binary));
      assert.deepEqual(updates.map((u) => u.docId).sort(), backfilled.sort());
      for (const u of updates) {
        // The backfill brings the client up to the server's state.
        const local = u.docId === notes.behind ? clientBehind : new Y.Doc();
        Y.applyUpdate(local, u.update);
        assert.ok(local.getText('content').toString().includes(u.docId === notes.behind ? 'server side' : 'fresh'));
      }
      ch.ws.close();
    }

    // a backfill held after its first update goes on when released, ready last
    await s.control('PUT', '/settings', { backfillHoldAfter: 1 });
    const slow = await vaultSocket(s, mate.token, s.o.vaultId, { manifest });
    await slow.next((f) => f.binary, 'the first update');
    assert.equal(slow.frames.length, 1);
    assert.deepEqual(await s.control('POST', '/backfill-release'), { released: 1 });
    const last = await slow.ready();
    assert.equal(slow.frames.indexOf(last), 2);
    slow.ws.close();
    await s.control('PUT', '/settings', { backfillHoldAfter: null });

    await s.control('PUT', '/settings', { readyListCap: 1 });
    for (const name of ['e2.md', 'e3.md']) await s.control('POST', '/notes', { vaultId: s.o.vaultId, userId: s.o.user.id, relPath: name });
    const ch = await vaultSocket(s, s.o.token, s.o.vaultId, { manifest });
    const ready = await ch.ready();
    assert.equal(ready.empty.length, 1);
    assert.equal(ready.emptyTruncated, true);
    assert.equal(ready.coveredTruncated, undefined);
    ch.ws.close();
  } finally {
    await s.close();
  }
});

test('hello is checked: the token is one-use and bound to its user and vault', async () => {
  const s = await setup();
  try {
    const minted = await s.call('POST', '/api/vault-sync-token', { token: s.o.token, body: { vaultId: s.o.vaultId } });
    const first = await vaultSocket(s, s.o.token, s.o.vaultId, { token: minted.json.token });
    await first.ready();
    const again = await vaultSocket(s, s.o.token, s.o.vaultId, { token: minted.json.token });
    assert.equal(await again.closed, 4401);
    const forged = await vaultSocket(s, s.o.token, s.o.vaultId, { token: 'forged' });
    assert.equal(await forged.closed, 4401);
    const stranger = await s.control('POST', '/accounts', { email: 'x@example.test' });
    assert.equal((await s.call('POST', '/api/vault-sync-token', { token: stranger.token, body: { vaultId: s.o.vaultId } })).status, 403);
    assert.equal((await s.call('POST', '/api/vault-sync-token', { token: s.o.token, body: { vaultId: 'nope' } })).status, 404);
    first.ws.close();
  } finally {
    await s.close();
  }
});

test('presence and voice are relayed with the speaker; changes send frames; ending membership closes with 4401', async () => {
  const s = await setup();
  try {
    const mate = await s.control('POST', '/accounts', { email: 'mate@example.test', name: 'Mate' });
    await s.control('POST', '/members', { orgId: s.o.org.id, userId: mate.user.id });
    const mine = await vaultSocket(s, s.o.token, s.o.vaultId);
    const theirs = await vaultSocket(s, mate.token, s.o.vaultId);
    await mine.ready();
    await theirs.ready();

    mine.ws.send(JSON.stringify({ t: 'presence', docId: null, name: 'Owner', color: '#3b82f6', status: 'online' }));
    assert.deepEqual(await theirs.next((f) => f.t === 'presence'), { t: 'presence', userId: s.o.user.id, docId: null, name: 'Owner', color: '#3b82f6', status: 'online' });

    const header = Buffer.from(JSON.stringify({ s: 'abc-123456', n: 0, fmt: 'pcm16', sr: 16000 }));
    const audio = Buffer.from([1, 0, 2, 0]);
    mine.ws.send(Buffer.concat([Buffer.from([1, header.length >> 8, header.length & 255]), header, audio]));
    const voice = (await theirs.next((f) => f.binary && f.binary[0] === 1, 'voice')).binary;
    const h = voice.readUInt16BE(1);
    assert.deepEqual(JSON.parse(voice.subarray(3, 3 + h)), { s: 'abc-123456', n: 0, fmt: 'pcm16', sr: 16000, u: s.o.user.id, m: 'Owner', c: '#3b82f6' });
    assert.deepEqual(voice.subarray(3 + h), audio);

    const renamed = await s.call('PATCH', `/api/notes/${s.notes.fresh}`, { token: s.o.token, body: { relPath: 'renamed.md' } });
    assert.equal(renamed.status, 200);
    await theirs.next((f) => f.t === 'registry' && f.meta === undefined, 'registry');
    await theirs.next((f) => f.t === 'activity', 'activity');

    await s.control('POST', '/revoke-membership', { orgId: s.o.org.id, userId: mate.user.id });
    assert.equal(await theirs.closed, 4401);
    assert.deepEqual(await mine.next((f) => f.t === 'member-removed'), { t: 'member-removed', orgId: s.o.org.id, userId: mate.user.id, reason: 'removed' });
    assert.equal((await s.call('GET', `/api/notes?vaultId=${s.o.vaultId}`, { token: mate.token })).status, 403);
    assert.equal((await s.call('POST', '/api/sync-token', { token: mate.token, body: { docId: s.notes.fresh } })).status, 403);

    const sent = await s.control('POST', '/frames', { vaultId: s.o.vaultId, frame: { t: 'brake', held: true, until: 5, count: 3 } });
    assert.equal(sent.sent, 1);
    assert.deepEqual(await mine.next((f) => f.t === 'brake'), { t: 'brake', held: true, until: 5, count: 3 });
    mine.ws.close();
  } finally {
    await s.close();
  }
});

test('organisation and invitation frames', async () => {
  const s = await setup();
  try {
    const guest = await s.control('POST', '/accounts', { email: 'guest@example.test', name: 'Guest' });
    const own = await s.control('POST', '/orgs', { name: 'Guest vault', ownerId: guest.user.id });
    const guestChannel = await vaultSocket(s, guest.token, own.vaultId);
    const ownerChannel = await vaultSocket(s, s.o.token, s.o.vaultId);
    await guestChannel.ready();
    await ownerChannel.ready();

    const inv = await s.call('POST', '/api/auth/organization/invite-member', { token: s.o.token, body: { organizationId: s.o.org.id, email: 'guest@example.test', role: 'member' } });
    assert.deepEqual(await guestChannel.next((f) => f.t === 'invitation'), { t: 'invitation', invitationId: inv.json.id, orgId: s.o.org.id, orgName: 'Team', inviterName: 'owner', role: 'member' });
    assert.equal((await s.call('POST', '/api/auth/organization/accept-invitation', { token: guest.token, body: { invitationId: inv.json.id } })).status, 200);
    assert.deepEqual(await guestChannel.next((f) => f.t === 'invitation-gone'), { t: 'invitation-gone', invitationId: inv.json.id });
    assert.deepEqual(await ownerChannel.next((f) => f.t === 'member'), { t: 'member', name: 'Guest' });

    const many = await s.call('POST', `/api/orgs/${s.o.org.id}/invitations`, { token: s.o.token, body: { emails: ['Two@example.test', 'nobody'], role: 'member' } });
    assert.deepEqual(many.json.results.map((r) => [r.email, !!r.invitationId, r.emailed, r.error ?? null]), [['two@example.test', true, false, null], ['nobody', false, false, 'invalid email']]);

    await s.call('POST', '/api/auth/organization/update', { token: s.o.token, body: { organizationId: s.o.org.id, data: { name: 'Renamed' } } });
    assert.deepEqual(await ownerChannel.next((f) => f.t === 'org'), { t: 'org', name: 'Renamed', logo: null });
    guestChannel.ws.close();
    ownerChannel.ws.close();
  } finally {
    await s.close();
  }
});

test('presence: a peer that joins hears who is already in the vault, and a peer that leaves is announced with no note', async () => {
  const s = await withServer();
  try {
    const o = await s.owner();
    const mate = await s.control('POST', '/accounts', { email: 'mate@example.test', name: 'Mate' });
    await s.control('POST', '/members', { orgId: o.org.id, userId: mate.user.id });
    const first = await vaultSocket(s, o.token, o.vaultId);
    await first.ready();
    first.ws.send(JSON.stringify({ t: 'presence', docId: 'd1', name: 'Owner', color: '#111', status: 'online' }));
    const second = await vaultSocket(s, mate.token, o.vaultId);
    await second.ready();
    assert.deepEqual(await second.next((f) => f.t === 'presence', 'the roster'), { t: 'presence', userId: o.user.id, docId: 'd1', name: 'Owner', color: '#111', status: 'online' });
    first.ws.close();
    assert.equal((await second.next((f) => f.t === 'presence' && f.docId === null, 'the leave')).userId, o.user.id);
    second.ws.close();
  } finally {
    await s.close();
  }
});
