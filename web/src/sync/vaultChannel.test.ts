// @vitest-environment node
// The engine and the document store together against the stand-in's vault channel.
import { afterAll, beforeAll, expect, it } from 'vitest';
import WebSocket from 'ws';
import { FakeBackend } from '../editor/bridge/fakeBackend';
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
  let idle = 0;
  let wake = () => {};
  const engine = new VaultSyncEngine({
    api: standInApi(s, o.token),
    vaultId: o.vaultId,
    sink: store,
    wsFactory: (u) => new WebSocket(u) as unknown as EngineSocket,
    onServerCovered: (pairs) => (covered.push(...pairs.map((p) => p[0])), wake()),
    onInboundIdle: () => (idle++, wake()),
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
