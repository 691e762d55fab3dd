// @vitest-environment node
// Many new notes written while the vault is live, and the server restarts in
// the middle of their upload: the rest must go by themselves once the server
// answers again, each note exactly once with its text.
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import * as Y from 'yjs';
import { FakeBackend } from '../bridge/fakeBackend';
import { ApiClient } from '../server/ApiClient';
import { ONE_STEP_CREATES, sha256Text, VaultRegistry, type RegistryApi } from './registry';
import type { Timers } from './timers';
import { SyncCoordinatorImpl } from './syncCoordinator';
import { quietCoordinatorDeps, seededRandom } from './testing/helpers';
import { fakeHost, MemoryDisk } from './testing/memoryVault';
import { standInApi, type StandIn } from './testing/standIn';
import { VaultDocStore } from './vaultDocStore';
import { VaultSyncEngine } from './vaultSyncEngine';
import { registryApiFrom } from './vaultParts';
// @ts-expect-error the stand-in is plain JavaScript
import { withServer } from '../../../tools/collab-server/test/helpers.mjs';

type Server = StandIn & { dataDir: string; server: { close(): Promise<void>; url: string; controlToken?: string } };
let s: Server;
let live: { close(): Promise<void>; controlToken?: string };
let port = 0;
beforeAll(async () => {
  s = await withServer({ host: '127.0.0.1' });
  live = s.server;
  port = Number(new URL(s.url).port);
});
afterAll(async () => {
  if (live !== s.server) await live.close();
  await s.close();
});

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));
async function stopServer() {
  await live.close();
}
async function startServer() {
  live = (await withServer({ host: '127.0.0.1', dataDir: s.dataDir, port, controlToken: live.controlToken })).server;
}
async function until(what: string, check: () => Promise<boolean>, ms: number) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}

/** The sync's own clock runs 30 times faster: a minute's wait takes two seconds. */
const SCALE = 30;
const t0 = Date.now();
const fast: Timers = {
  now: () => t0 + (Date.now() - t0) * SCALE,
  setTimeout: (fn, ms) => setTimeout(fn, ms / SCALE),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

const N = 240;
const text = (k: number) => `# Note ${k}\n\ntoken-${k}-end\n`;

/** The registry, coordinator and vault channel of one device, wired as the app wires them. */
async function device(owner: Awaited<ReturnType<StandIn['owner']>>, api: RegistryApi) {
  const disk = new MemoryDisk({ 'Welcome.md': '# Welcome\n' });
  disk.ids.set('Welcome.md', randomUUID());
  const { host } = fakeHost();
  host.localUserId = () => owner.user.id;
  host.serverFeatures = () => new Set([ONE_STEP_CREATES]);
  host.buildNoteState = async (_id, p) => {
    const t = disk.files.get(p) ?? '';
    const d = new Y.Doc();
    d.getText('content').insert(0, t);
    return { state: Y.encodeStateAsUpdate(d), sha256: await sha256Text(t), fresh: true };
  };
  host.noteSeeded = (id) => reg.markPushed(id);
  const reg = new VaultRegistry(api, disk.disk(), host, { timers: fast });
  let engine: VaultSyncEngine | null = null;
  const c = new SyncCoordinatorImpl({
    ...quietCoordinatorDeps,
    timers: fast,
    makeParts: () => ({
      registry: reg,
      channel: { stop: () => engine?.stop() },
      content: { started: () => {}, pulled: () => {}, changed: () => {}, stop: () => {} },
    }),
  });
  const r = await c.enable({ activeOrganizationId: owner.org.id }, { path: '/v', epoch: 1, name: 'v' });
  expect(r.ok).toBe(true);
  const store = new VaultDocStore({ resolvePath: (id) => reg.pathForDocId(id), io: new FakeBackend().io() });
  engine = new VaultSyncEngine({
    api: { ...standInApi(s, owner.token), getBaseUrl: () => `http://127.0.0.1:${port}` },
    vaultId: reg.vaultId!,
    sink: store,
    wsFactory: (url) => new WebSocket(url) as never,
    reconnect: { baseMs: 100, maxMs: 500 },
    onStatus: (st) => c.setChannelStatus(st === 'idle' ? 'offline' : st),
  });
  engine.start();
  await until('the channel is synced', async () => c.channelState() === 'synced', 5_000);
  return { disk, reg, c };
}

/** Every note on the server: path to its text. */
async function serverNotes(owner: Awaited<ReturnType<StandIn['owner']>>) {
  const r = await s.call('GET', `/api/notes?vaultId=${owner.vaultId}`, { token: owner.token });
  const notes = (r.json?.notes ?? []) as { id: string; relPath: string }[];
  const out: { path: string; text: string }[] = [];
  for (const n of notes) {
    const d = await s.control('GET', `/doc?vaultId=${owner.vaultId}&docId=${n.id}`);
    out.push({ path: n.relPath, text: d.text });
  }
  return out;
}

const seeds = (process.env.QUILL_RESTART_SEED ?? '').split(',').filter(Boolean).map(Number);
const SEEDS = seeds.length ? seeds : [2, 3, 6, 8, 13];

describe('an upload the server restart interrupted', () => {
  // which of the three batches meets the restart, whether the server took it before going down, and for how long it is down
  it.each(SEEDS)('seed %i: the rest goes once the server is back, without a new change, each note once with its text', async (seed) => {
    const random = seededRandom(seed);
    const target = 1 + Math.floor(random() * 3);
    const when = seed % 2 ? 'before' : 'after';
    const downMs = 100 + Math.floor(random() * 1_100);
    const schedule = `seed ${seed} (QUILL_RESTART_SEED=${seed}): batch ${target}, server down ${when} it took it, for ${downMs} ms`;
    const owner = await s.owner(`owner-${seed}-${Date.now()}@example.test`);
    let batches = 0;
    let restart: Promise<void> | null = null;
    const base = registryApiFrom(new ApiClient({ baseUrl: s.url, token: owner.token }));
    const api: RegistryApi = {
      ...base,
      batchCreateNotes: async (vid, items) => {
        // retries come back here too; only the first send of the chosen batch meets the restart
        if (++batches !== target || restart) return base.batchCreateNotes!(vid, items);
        await (when === 'before' ? stopServer() : base.batchCreateNotes!(vid, items).then(stopServer));
        restart = sleep(downMs).then(startServer);
        throw new TypeError('fetch failed');
      },
    };
    const dev = await device(owner, api);
    try {
      for (let k = 0; k < N; k++) {
        dev.disk.put(`new/n${k}.md`, text(k));
        dev.disk.ids.set(`new/n${k}.md`, randomUUID());
      }
      dev.c.handleRegistryChanged('watcher');
      await until('the restart', async () => !!restart, 10_000);
      await restart;
      await until(`the server holds all ${N} notes`, async () => (await serverNotes(owner)).filter((n) => n.path.startsWith('new/')).length >= N, 30_000);
      await dev.c.settled();
      const got = (await serverNotes(owner)).filter((n) => n.path.startsWith('new/'));
      expect(got.length).toBe(N);
      expect(new Set(got.map((n) => n.path)).size).toBe(N);
      for (const n of got) expect(n.text).toBe(text(Number(/n(\d+)\.md$/.exec(n.path)![1])));
      expect(dev.reg.mappedNotes().filter((n) => n.relPath.startsWith('new/')).length).toBe(N);
    } catch (e) {
      console.error(`failed schedule: ${schedule}`);
      throw e;
    } finally {
      dev.c.stop();
    }
  }, 60_000);
});
