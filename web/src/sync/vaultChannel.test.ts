// @vitest-environment node
// The engine and the document store together against the stand-in's vault channel.
import { afterAll, beforeAll, expect, it } from 'vitest';
import WebSocket from 'ws';
import { FakeBackend } from '../bridge/fakeBackend';
import { standInApi, startStandIn, type StandIn } from './testing/standIn';
import { VaultDocStore } from './vaultDocStore';
import { VaultSyncEngine, type EngineSocket } from './vaultSyncEngine';

let s: StandIn;
beforeAll(async () => (s = await startStandIn()));
afterAll(() => s.close());

it('backfills a note into the store, then announces it covered on the next hello', async () => {
  const o = await s.owner();
  const { note } = await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'a.md', content: 'from the server' });
  const be = new FakeBackend();
  const saved = new Map<string, Uint8Array>();
  const store = new VaultDocStore({
    resolvePath: (id) => (id === note.id ? 'a.md' : null),
    io: be.io(),
    manifest: { load: async () => [...saved].map(([docId, stateVector]) => ({ docId, stateVector })), save: async (e) => e.forEach((x) => saved.set(x.docId, x.stateVector)) },
  });
  const covered: string[] = [];
  let wake = () => {};
  const engine = new VaultSyncEngine({
    api: standInApi(s, o.token),
    vaultId: o.vaultId,
    sink: store,
    wsFactory: (u) => new WebSocket(u) as unknown as EngineSocket,
    onServerCovered: (pairs) => (covered.push(...pairs.map((p) => p[0])), wake()),
    onInboundIdle: () => wake(),
  });
  const until = (check: () => boolean) => new Promise<void>((ok) => (check() ? ok() : (wake = () => check() && ok())));
  engine.start();
  await until(() => engine.getStatus() === 'synced' && be.files.get('a.md') === 'from the server');
  expect(store.knownDocs()).toEqual([note.id]);
  engine.refresh();
  await until(() => covered.length > 0);
  expect(covered).toEqual([note.id]);
  engine.stop();
  await store.destroyAll();
  expect(saved.has(note.id)).toBe(true);
});

it('relays a voice frame to another member with the speaker added', async () => {
  const o = await s.owner('talk@example.test');
  const mate = await s.control('POST', '/accounts', { email: 'mate2@example.test', name: 'Mate' });
  await s.control('POST', '/members', { orgId: o.org.id, userId: mate.user.id });
  const sink = { whenReady: async () => {}, knownDocs: () => [], stateVector: () => null, recentDocs: () => [], applyUpdate: async () => {}, drop: () => {} };
  let wake = () => {};
  const until = (check: () => boolean) => new Promise<void>((ok) => (check() ? ok() : (wake = () => check() && ok())));
  const heard: { u?: string; n: number; bytes: number }[] = [];
  const make = (token: string, onVoice?: (v: { header: { u?: string; n: number }; audio: Uint8Array }) => void) =>
    new VaultSyncEngine({
      api: standInApi(s, token),
      vaultId: o.vaultId,
      sink,
      wsFactory: (u) => new WebSocket(u) as unknown as EngineSocket,
      onStatus: () => wake(),
      onVoice: (v) => (onVoice?.(v), wake()),
    });
  const speaker = make(o.token);
  const listener = make(mate.token, (v) => heard.push({ u: v.header.u, n: v.header.n, bytes: v.audio.length }));
  speaker.start();
  listener.start();
  await until(() => speaker.getStatus() === 'synced' && listener.getStatus() === 'synced');
  expect(speaker.sendVoice({ s: 'burst-1', n: 0, fmt: 'pcm16', sr: 16000 }, new Uint8Array(1280))).toBe(true);
  await until(() => heard.length > 0);
  expect(heard).toEqual([{ u: o.user.id, n: 0, bytes: 1280 }]);
  speaker.stop();
  listener.stop();
});
