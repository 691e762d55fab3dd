// @vitest-environment node
// Vault sync figures: convergence of two live sessions, bulk download and
// push, a reconnect storm against the stand-in, store heap, voice frame cost.
// Run: NODE_OPTIONS=--expose-gc npx vitest run --config bench/vitest.config.ts bench/vaultSync.bench.test.ts
import { it } from 'vitest';
import { gzipSync } from 'node:zlib';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import * as Y from 'yjs';
// @ts-expect-error the stand-in is plain JavaScript
import { startServer } from '../../tools/collab-server/lib/server.mjs';
import { FakeBackend } from '../src/bridge/fakeBackend';
import { BootstrapRunner, encodeBootstrapPage, readPageBody, type PageAnswer } from '../src/sync/bootstrap';
import { DocsBatchPusher, type PushBridge } from '../src/sync/docsBatch';
import { NoteSession } from '../src/sync/noteSession';
import { VaultDocStore } from '../src/sync/vaultDocStore';
import { VaultSyncEngine, type EngineSocket } from '../src/sync/vaultSyncEngine';
import { FrameEncoder, VoicePlayer, floatToPcm16, type PlaybackContext } from '../src/sync/voice';
import { standInApi, type StandIn } from '../src/sync/testing/standIn';

const MB = 1_048_576;
const note = (i: number) => `# Note ${i}\n\n` + 'Some words of a typical note, with a [[link]] and a #tag.\n'.repeat(20);
const state = (text: string) => {
  const d = new Y.Doc();
  d.getText('content').insert(0, text);
  return Y.encodeStateAsUpdate(d);
};
const heapMB = () => process.memoryUsage().heapUsed / MB;
function peakHeap() {
  let peak = heapMB();
  const timer = setInterval(() => (peak = Math.max(peak, heapMB())), 5);
  return () => (clearInterval(timer), Math.max(peak, heapMB()));
}
const waitFor = (check: () => boolean) =>
  new Promise<void>((ok) => {
    const t = setInterval(() => check() && (clearInterval(t), ok()), 5);
  });

async function standIn(dataDir: string, port = 0): Promise<StandIn & { port: number }> {
  const server = await startServer({ dataDir, control: true, port });
  const call = async (method: string, path: string, { token, body }: { token?: string; body?: unknown } = {}) => {
    const h: Record<string, string> = {};
    if (token) h.authorization = `Bearer ${token}`;
    if (body !== undefined) h['content-type'] = 'application/json';
    const res = await fetch(server.url + path, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    return { status: res.status, json: text ? JSON.parse(text) : null };
  };
  const control = async (method: string, path: string, body?: unknown) =>
    (await fetch(`${server.url}/__control${path}`, { method, headers: { 'x-control-token': server.controlToken, 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) }).then((r) => r.json()));
  const owner = async () => {
    const { user, token } = await control('POST', '/accounts', { email: 'bench@example.test', name: 'bench' });
    const { org, vaultId } = await control('POST', '/orgs', { name: 'Bench', ownerId: user.id });
    return { user, token, org, vaultId };
  };
  return { url: server.url, port: Number(new URL(server.url).port), call, control, owner, close: () => server.close() } as never;
}

it('vault sync figures', async () => {
  const lines: string[] = [];
  const out = (l: string) => (lines.push(l), console.log(l));
  const data = mkdtempSync(join(tmpdir(), 'vsync-bench-'));
  let s = await standIn(data);
  const o = await s.owner();
  const api = standInApi(s, o.token);

  // Two clients, 1,000 offline edits each on one note.
  {
    const { note: n } = await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: 'c.md', content: 'base' });
    const [a, b] = [new Y.Doc(), new Y.Doc()];
    for (let i = 0; i < 1000; i++) {
      a.getText('content').insert(0, 'a');
      b.getText('content').insert(b.getText('content').length, 'b');
    }
    const t0 = performance.now();
    const sa = new NoteSession({ api, vaultId: o.vaultId, docId: n.id, doc: a, webSocketPolyfill: WebSocket });
    const sb = new NoteSession({ api, vaultId: o.vaultId, docId: n.id, doc: b, webSocketPolyfill: WebSocket });
    const done = (d: Y.Doc) => (d.getText('content').toString().match(/[ab]/g)?.length ?? 0) >= 2000;
    await waitFor(() => done(a) && done(b) && a.getText('content').toString() === b.getText('content').toString());
    out(`converge: 2 clients × 1,000 offline edits → equal in ${(performance.now() - t0).toFixed(0)} ms`);
    sa.destroy();
    sb.destroy();
  }

  // Bootstrap of 1,000 and 10,000 notes (pages of up to 4 MiB, gzipped, decoded and applied).
  for (const count of [1000, 10_000]) {
    const docs = Array.from({ length: count }, (_, i) => ({ docId: `doc-${i}`, relPath: `n/${i}.md`, update: state(note(i)) }));
    const pages: Uint8Array[] = [];
    let cur: typeof docs = [];
    let bytes = 0;
    for (const d of docs) {
      cur.push(d);
      bytes += d.update.length;
      if (bytes > 4 * MB || cur.length === 1000) (pages.push(gzipSync(encodeBootstrapPage(cur))), (cur = []), (bytes = 0));
    }
    if (cur.length) pages.push(gzipSync(encodeBootstrapPage(cur)));
    const total = docs.reduce((n, d) => n + d.update.length, 0);
    const stop = peakHeap();
    const t0 = performance.now();
    const res = await new BootstrapRunner({
      serverVaultId: 'v',
      deps: {
        createSession: async () => ({ sessionId: 's', docs: count, bytes: total, emptyDocs: [], emptyTruncated: false }),
        fetchPage: async (_s, c): Promise<PageAnswer> => {
          const body = await readPageBody(new ReadableStream({ start: (k) => (k.enqueue(pages[c]), k.close()) }));
          return { bytes: body, nextCursor: c + 1 < pages.length ? c + 1 : null, docs: 0, uncompressedBytes: body.length };
        },
        applyBatch: async (entries) => entries.map((e) => ({ docId: e.docId, status: 'written' as const })),
        coldApply: async () => {},
        haveDocs: () => [],
        markPushed: () => {},
        markMaterialized: () => {},
        loadResume: () => null,
        saveResume: () => {},
        flushCheckpoint: () => {},
      },
    }).run();
    const ms = performance.now() - t0;
    out(`bootstrap ${count.toLocaleString('en')} notes: ${ms.toFixed(0)} ms, ${(res.bytesDone / MB / (ms / 1000)).toFixed(1)} MB/s decompressed, peak heap ${stop().toFixed(0)} MB (applied ${res.applied})`);
  }

  // Batched push of 1,000 notes to the stand-in.
  {
    const ids: string[] = [];
    for (let i = 0; i < 1000; i++) ids.push((await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: `p/${i}.md`, content: '' })).note.id);
    const bridges = new Map<string, PushBridge>();
    for (const [i, id] of ids.entries()) {
      const doc = new Y.Doc();
      doc.getText('content').insert(0, note(i));
      bridges.set(id, { doc, text: doc.getText('content'), ingestNow: async () => false, seedFromFileIfEmpty: async () => false });
    }
    const bytes = [...bridges.values()].reduce((n, b) => n + Y.encodeStateAsUpdate(b.doc).length, 0);
    const stop = peakHeap();
    const t0 = performance.now();
    const res = await new DocsBatchPusher({
      work: ids.map((docId) => ({ docId, relPath: 'x.md' })),
      deps: {
        acquire: async (id) => bridges.get(id)!,
        release: () => {},
        push: async (items) => {
          const r = await s.call('POST', `/api/vaults/${o.vaultId}/docs/batch?clientVersion=0.2.2`, { token: o.token, body: { items } });
          return r.json.results;
        },
      },
    }).run();
    const ms = performance.now() - t0;
    out(`batched push 1,000 notes: ${ms.toFixed(0)} ms in ${res.requests} requests, ${(bytes / MB / (ms / 1000)).toFixed(1)} MB/s, peak heap ${stop().toFixed(0)} MB (pushed ${res.pushed})`);
  }

  // Reconnect storm: the stand-in restarts under one engine and 200 live sessions.
  {
    const ids: string[] = [];
    for (let i = 0; i < 200; i++) ids.push((await s.control('POST', '/notes', { vaultId: o.vaultId, userId: o.user.id, relPath: `l/${i}.md`, content: `live ${i}` })).note.id);
    const sessions = ids.map((docId) => new NoteSession({ api, vaultId: o.vaultId, docId, doc: new Y.Doc(), webSocketPolyfill: WebSocket }));
    let connects = 0;
    const engine = new VaultSyncEngine({
      api,
      vaultId: o.vaultId,
      sink: { whenReady: async () => {}, knownDocs: () => [], stateVector: () => null, recentDocs: () => [], applyUpdate: async () => {}, drop: () => {} },
      wsFactory: (u) => (connects++, new WebSocket(u) as unknown as EngineSocket),
    });
    engine.start();
    await waitFor(() => engine.getStatus() === 'synced' && sessions.every((x) => x.isSynced));
    const port = s.port;
    await s.close();
    await waitFor(() => engine.getStatus() !== 'synced' && sessions.every((x) => !x.isSynced));
    const c0 = connects;
    s = await standIn(data, port);
    const t0 = performance.now();
    await waitFor(() => engine.getStatus() === 'synced' && sessions.every((x) => x.isSynced));
    const ms = performance.now() - t0;
    out(`reconnect storm: 1 engine + 200 sessions synced ${ms.toFixed(0)} ms after the restart (${(201 / (ms / 1000)).toFixed(0)} connects/s; engine sockets after the restart ${connects - c0})`);
    engine.stop();
    for (const x of sessions) x.destroy();
  }
  await s.close();

  // Heap with 200 documents open in the store: 100 pinned and 100 hot.
  {
    global.gc?.();
    const be = new FakeBackend();
    for (let i = 0; i < 200; i++) be.files.set(`h/${i}.md`, note(i).repeat(4));
    const before = heapMB();
    const store = new VaultDocStore({ resolvePath: (id) => `h/${id}.md`, io: be.io(), hotCap: 200 });
    for (let i = 0; i < 200; i++) await store.promote(String(i), `h/${i}.md`, { seedFromFile: true, pin: i < 100 });
    global.gc?.();
    out(`store heap: 200 documents open (100 pinned, 100 hot, ~${(note(0).length * 4 / 1024).toFixed(1)} KB each): +${(heapMB() - before).toFixed(1)} MB`);
    await store.destroyAll();
  }

  // Main-thread time per 40 ms voice frame: capture side (48 kHz → 16 kHz PCM16) and playback side.
  {
    const enc = new FrameEncoder('s', 48_000, () => true);
    const input = new Float32Array(1920).map((_, i) => Math.sin(i / 10));
    const fakeCtx = {
      currentTime: 0,
      destination: {},
      createDynamicsCompressor: () => ({ threshold: { value: 0 }, knee: { value: 0 }, ratio: { value: 0 }, attack: { value: 0 }, release: { value: 0 }, connect() {} }),
      createBuffer: (_c: number, len: number, rate: number) => {
        const d = new Float32Array(len);
        return { duration: len / rate, getChannelData: () => d };
      },
      createBufferSource: () => ({ buffer: null, connect() {}, start() {}, stop() {}, onended: null }),
    } as PlaybackContext;
    const player = new VoicePlayer(() => fakeCtx);
    const pcm = floatToPcm16(new Float32Array(640).fill(0.3));
    const N = 5000;
    let t0 = performance.now();
    for (let i = 0; i < N; i++) enc.batch(input);
    const cap = ((performance.now() - t0) / N) * 1000;
    t0 = performance.now();
    for (let i = 0; i < N; i++) player.receive({ s: 'x', n: i, u: 'u' }, pcm);
    const play = ((performance.now() - t0) / N) * 1000;
    player.stopAll();
    out(`voice per 40 ms frame: capture ${cap.toFixed(1)} µs, playback ${play.toFixed(1)} µs`);
  }
  console.log('\n' + lines.join('\n'));
});

// First sync through the coordinator's bulk paths: one device uploads a local
// vault, a second downloads it; then the first pushes notes edited while closed.
// BENCH_SIZES=1000,10000 by default.
it('first sync through the bulk paths', async () => {
  const { bulkDevice } = await import('../src/sync/testing/bulkDevice');
  const sizes = (process.env.BENCH_SIZES ?? '1000,10000').split(',').map(Number);
  const lines: string[] = [];
  for (const n of sizes) {
    const s = await standIn(mkdtempSync(join(tmpdir(), 'quill-bulk-bench-')));
    try {
      const o = await s.owner();
      const who = { token: o.token, userId: o.user.id, orgId: o.org.id };
      const files = Object.fromEntries(Array.from({ length: n }, (_, i) => [`notes/n${i}.md`, note(i)]));
      const measure = async (what: string, dev: { calls: string[] }, work: () => Promise<unknown>) => {
        (globalThis as { gc?: () => void }).gc?.();
        const base = heapMB();
        const peak = peakHeap();
        const before = dev.calls.length;
        const t0 = performance.now();
        const r = (await work()) as { failures?: unknown[] };
        const ms = performance.now() - t0;
        const calls = dev.calls.slice(before);
        const by = (re: RegExp) => calls.filter((c) => re.test(c)).length;
        lines.push(
          `${n} notes, ${what}: ${(ms / 1000).toFixed(2)} s, ${calls.length} requests (${by(/POST \/api\/notes$/)} note registrations, ${by(/notes\/batch$/)} batched registrations, ${by(/docs\/batch$/)} batched pushes, ${by(/bootstrap/)} bootstrap, ${by(/^session$/)} note sessions), peak heap +${(peak() - base).toFixed(0)} MB, ${r.failures?.length ?? 0} failures`,
        );
      };
      const a = bulkDevice(s, who, files);
      const t0 = performance.now();
      // each figure as it comes: a run that fails midway keeps what it measured
      const tell = lines.push.bind(lines);
      lines.push = (...xs: string[]) => (xs.forEach((x) => console.log(x)), tell(...xs));
      await measure('uploading: structure (registry)', a, () => a.reconcile());
      await measure('uploading: content (bulk engine)', a, () => a.bulk.run());
      lines.push(`${n} notes, uploading: enable to done ${((performance.now() - t0) / 1000).toFixed(2)} s`);
      const b = bulkDevice(s, who, {});
      const t1 = performance.now();
      await measure('downloading: structure (registry)', b, () => b.reconcile());
      await measure('downloading: content (bulk engine)', b, () => b.bulk.run());
      lines.push(`${n} notes, downloading: enable to done ${((performance.now() - t1) / 1000).toFixed(2)} s`);
      if (b.disk.files.size !== n) throw new Error(`the second device got ${b.disk.files.size} of ${n} notes`);
      // the same upload where the server takes each new note with its first state
      const s2 = await standIn(mkdtempSync(join(tmpdir(), 'quill-bulk-bench-')));
      try {
        const o2 = await s2.owner();
        const ids = Object.fromEntries(Object.keys(files).map((p, i) => [p, `idx${i}`]));
        const c = bulkDevice(s2, { token: o2.token, userId: o2.user.id, orgId: o2.org.id }, files, {}, { oneStep: true, ids });
        const t2 = performance.now();
        await measure('uploading with one-step creates: structure (registry)', c, () => c.reconcile());
        await measure('uploading with one-step creates: content (bulk engine)', c, () => c.bulk.run());
        lines.push(`${n} notes, uploading with one-step creates: enable to done ${((performance.now() - t2) / 1000).toFixed(2)} s`);
      } finally {
        await s2.close();
      }
      if (n <= 1000) {
        for (const [p, t] of a.disk.files) a.disk.files.set(p, `${t}an edit made while the app was closed\n`);
        const work = a.reg.mappedNotes().map((m) => ({ ...m, ingestFromFile: true, settledIfUnchanged: true }));
        await measure('edited while closed, pushed', a, () => a.bulk.pushThenUpload(work));
      }
    } finally {
      await s.close();
    }
  }
});
