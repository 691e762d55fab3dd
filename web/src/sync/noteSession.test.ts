// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import WebSocket from 'ws';
import * as Y from 'yjs';
import { presenceIdentity } from './presence';
import { NoteSession, TokenRefresher, presenceColor, tokenLifetimeSeconds, PRESENCE_COLORS, type SessionStatus } from './noteSession';
import { ManualTimers, standInApi, startStandIn, until, type StandIn } from './testing/standIn';

const jwt = (payload: object) => `h.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.s`;

describe('token refresh', () => {
  it.each([
    ['exp 30 s ahead', jwt({ exp: 1030 }), 5_000],
    ['exp an hour ahead', jwt({ exp: 1000 + 3600 }), 59 * 60_000],
    ['no exp', jwt({ sub: 'u' }), 540_000],
    ['not a JWT', 'opaque', 540_000],
  ])('%s → refresh after %d ms', (_n, token, ms) => {
    const t = new ManualTimers();
    const fired = vi.fn();
    new TokenRefresher(fired, t).schedule(tokenLifetimeSeconds(token, 1_000_000));
    t.advance(ms - 1);
    expect(fired).not.toHaveBeenCalled();
    t.advance(1);
    expect(fired).toHaveBeenCalledOnce();
  });

  it('one user id always gets one presence colour, and no id the first', () => {
    expect(presenceColor('user-42')).toBe(presenceColor('user-42'));
    expect(PRESENCE_COLORS).toContain(presenceColor('user-42'));
    expect(presenceColor('')).toBe(PRESENCE_COLORS[0]);
    expect(presenceIdentity({ id: 'user-42', name: 'Ann', status: null })).toEqual({ id: 'user-42', name: 'Ann', color: presenceColor('user-42') });
    expect(presenceIdentity({ id: 'u', name: 'B', status: 'busy', image: 'character:pelmar-3' })).toEqual({ id: 'u', name: 'B', color: presenceColor('u'), status: 'busy', image: 'character:pelmar-3' });
  });
});

describe('NoteSession against the stand-in', () => {
  let s: StandIn;
  let o: Awaited<ReturnType<StandIn['owner']>>;
  let noteId: string;
  const sessions: NoteSession[] = [];
  beforeAll(async () => {
    s = await startStandIn();
    o = await s.owner();
    noteId = (await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'a.md', content: 'hello' })).note.id;
  });
  afterAll(async () => {
    for (const x of sessions) x.destroy();
    await s.close();
  });
  const open = (doc: Y.Doc, over: Partial<ConstructorParameters<typeof NoteSession>[0]> = {}) => {
    const n = new NoteSession({ api: standInApi(s, o.token), vaultId: o.vaultId, docId: noteId, doc, webSocketPolyfill: WebSocket, ...over });
    sessions.push(n);
    return n;
  };
  const textIs = (doc: Y.Doc, want: (t: string) => boolean) =>
    until(
      () => want(doc.getText('content').toString()),
      (cb) => {
        doc.on('update', cb);
        return () => doc.off('update', cb);
      },
    );

  it('a 404 from the token route ends the session as deleted for good', async () => {
    const statuses: SessionStatus[] = [];
    const api = { getBaseUrl: () => s.url, syncToken: async () => Promise.reject(Object.assign(new Error('gone'), { status: 404 })) };
    const n = open(new Y.Doc(), { api, onStatus: (x) => statuses.push(x) });
    await expect(n.whenSynced()).rejects.toMatchObject({ status: 'deleted' });
    expect(await n.whenFlushed()).toBe(false);
    n.refreshAccess();
    expect(n.status).toBe('deleted');
    expect(statuses.at(-1)).toBe('deleted');
  });

  it('an address that does not parse reports error and connects nowhere', () => {
    const api = { getBaseUrl: () => 'not a url', syncToken: vi.fn() };
    const n = open(new Y.Doc(), { api });
    expect(n.status).toBe('error');
    expect(api.syncToken).not.toHaveBeenCalled();
  });

  it('typing while connecting stays pending until acknowledged and 700 ms quiet', async () => {
    const t = new ManualTimers();
    const doc = new Y.Doc();
    const pendings: boolean[] = [];
    const flushed = vi.fn();
    const n = open(doc, { timers: t, onPending: (p) => pendings.push(p), onFlushed: flushed });
    doc.getText('content').insert(0, 'typed early ');
    await n.whenSynced();
    expect(n.isSynced).toBe(true);
    expect(await n.whenFlushed()).toBe(true);
    expect(pendings).toEqual([true]);
    expect(n.pending).toBe(true);
    t.advance(699);
    expect(n.pending).toBe(true);
    t.advance(1);
    expect([n.pending, flushed.mock.calls.length]).toEqual([false, 1]);
    expect((await s.control('GET', `/doc?vaultId=${o.vaultId}&docId=${noteId}`)).text).toContain('typed early');
  });

  it('two sessions converge after 200 offline edits each', async () => {
    const base = new Y.Doc();
    const seed = open(base);
    await seed.whenSynced();
    seed.destroy();
    const [a, b] = [new Y.Doc(), new Y.Doc()];
    for (const d of [a, b]) Y.applyUpdate(d, Y.encodeStateAsUpdate(base));
    for (let i = 0; i < 200; i++) {
      a.getText('content').insert(0, 'a');
      b.getText('content').insert(b.getText('content').length, 'b');
    }
    open(a);
    open(b);
    const done = (t: string) => (t.match(/a/g)?.length ?? 0) >= 200 && (t.match(/b/g)?.length ?? 0) >= 200;
    await Promise.all([textIs(a, done), textIs(b, done)]);
    expect(a.getText('content').toString()).toBe(b.getText('content').toString());
  });

  it('read-only edits reach nobody', async () => {
    const reader = await s.control('POST', '/accounts', { email: 'reader@example.test', name: 'Reader' });
    await s.control('POST', '/members', { orgId: o.org.id, userId: reader.user.id });
    await s.control('POST', '/access', { vaultId: o.vaultId, docId: noteId, userId: reader.user.id, mode: 'view' });
    const rDoc = new Y.Doc();
    const r = open(rDoc, { api: standInApi(s, reader.token) });
    await r.whenSynced();
    expect([r.readOnly, r.status]).toEqual([true, 'read-only']);
    rDoc.getText('content').insert(0, 'SNEAKY');
    r.flushPending();
    const wDoc = new Y.Doc();
    const w = open(wDoc);
    await w.whenSynced();
    wDoc.getText('content').insert(0, 'owner-mark ');
    await textIs(rDoc, (t) => t.includes('owner-mark'));
    expect(wDoc.getText('content').toString()).not.toContain('SNEAKY');
    expect((await s.control('GET', `/doc?vaultId=${o.vaultId}&docId=${noteId}`)).text).not.toContain('SNEAKY');
  });

  it.each([
    [0, [250, 500, 1000]],
    [0.5, [375, 750, 1500]],
  ])('three failed authentications with random %d wait %j before reconnecting', async (r, want) => {
    const t = new ManualTimers();
    const armed: number[] = [];
    let wake = () => {};
    const set = t.setTimeout;
    t.setTimeout = (fn, ms) => {
      if (ms < 2000) (armed.push(ms), wake());
      return set(fn, ms);
    };
    const api = { getBaseUrl: () => s.url, syncToken: async () => ({ token: 'not-a-valid-token', readOnly: false }) };
    const n = open(new Y.Doc(), { api, timers: t, random: () => r });
    for (let i = 0; i < 3; i++) {
      await new Promise<void>((ok) => (armed.length > i ? ok() : (wake = ok)));
      t.advance(armed[i]);
    }
    expect([armed, n.status]).toEqual([want, 'error']);
  });

  it('a document above the server limit ends as too-large', async () => {
    const doc = new Y.Doc();
    let endedOk!: () => void;
    const ended = new Promise<void>((ok) => (endedOk = ok));
    const n = open(doc, { onStatus: (x) => x === 'too-large' && endedOk() });
    await n.whenSynced();
    doc.getText('content').insert(0, 'x'.repeat(10 * 1024 * 1024 + 1));
    n.flushPending();
    await ended;
    expect(n.status).toBe('too-large');
    expect(await n.whenFlushed()).toBe(false);
  });
});
