// @vitest-environment node
// Vault registry figures over an in-memory server and disk: first sync of
// 1,000 and 10,000 notes (registered by one device, materialised on another),
// a restart with nothing changed, a structure pass with 500 server renames
// among 10,000 notes, and the planner alone at 10,000.
// Run: NODE_OPTIONS=--expose-gc npx vitest run --config bench/vitest.config.ts bench/vaultRegistry.bench.test.ts
import { it } from 'vitest';
import { planReconcile } from '../src/sync/planner';
import { VaultRegistry } from '../src/sync/registry';
import { fakeHost, MemoryDisk, MemoryServer } from '../src/sync/testing/memoryVault';

const MB = 1_048_576;
const heapMB = () => process.memoryUsage().heapUsed / MB;
const files = (n: number) => Object.fromEntries(Array.from({ length: n }, (_, k) => [`f${k % 50}/n${k}.md`, `# Note ${k}\n\ntext`]));

async function timed<T>(label: string, fn: () => Promise<T>, server?: MemoryServer) {
  (globalThis as { gc?: () => void }).gc?.();
  const before = heapMB();
  let peak = before;
  const timer = setInterval(() => (peak = Math.max(peak, heapMB())), 5);
  const calls = server?.calls.length ?? 0;
  const t0 = performance.now();
  const out = await fn();
  const ms = performance.now() - t0;
  clearInterval(timer);
  peak = Math.max(peak, heapMB());
  console.log(`${label}: ${ms.toFixed(0)} ms, ${server ? server.calls.length - calls : 0} write requests, peak heap +${(peak - before).toFixed(1)} MB`);
  return out;
}

for (const n of [1_000, 10_000]) {
  it(`first sync of ${n} notes`, async () => {
    const server = new MemoryServer();
    const a = new VaultRegistry(server.api(), new MemoryDisk(files(n)).disk(), fakeHost().host);
    await timed(`register ${n} (device A)`, () => a.reconcile({ organizationId: 'O', vaultName: 'v' }), server);
    const bDisk = new MemoryDisk();
    const b = new VaultRegistry(server.api(), bDisk.disk(), fakeHost().host);
    await timed(`materialise ${n} (device B)`, () => b.reconcile({ organizationId: 'O', vaultName: 'v' }), server);
    if (bDisk.files.size !== n) throw new Error(`B got ${bDisk.files.size}`);

    const again = new VaultRegistry(server.api(), bDisk.disk(), fakeHost().host);
    await timed(`restart with nothing changed, ${n} mapped (prime + pass)`, async () => {
      await again.primeLocal('O');
      await again.pull();
    }, server);
  });
}

it('a structure pass with 500 server renames among 10,000 notes', async () => {
  const server = new MemoryServer();
  const disk = new MemoryDisk(files(10_000));
  const reg = new VaultRegistry(server.api(), disk.disk(), fakeHost().host);
  await reg.reconcile({ organizationId: 'O', vaultName: 'v' });
  let k = 0;
  for (const n of server.notes.values()) if (k++ < 500) n.path = n.path.replace('.md', ' renamed.md');
  await timed('500 renames applied', () => reg.pull(), server);
  if (![...disk.files.keys()].filter((p) => p.endsWith(' renamed.md')).length) throw new Error('no rename reached the disk');

  const base = new Map([...server.notes].map(([id, n]) => [id, n.path]));
  const t0 = performance.now();
  planReconcile({ server: base, tombstones: new Set(), baseline: base, local: base, serverFolders: new Set(), localFolders: new Set() });
  console.log(`planner alone over 10,000 unchanged: ${(performance.now() - t0).toFixed(1)} ms`);
});

it('an attachment pass over 1,000 files with nothing to do', async () => {
  const { AttachmentSync, RefusalMemory } = await import('../src/sync/attachments');
  const local = Array.from({ length: 1_000 }, (_, k) => ({ relPath: `attachments/f${k}.png`, sha256: `s${k}`.padEnd(64, '0'), size: 1000 }));
  const server = local.map((l, k) => ({ id: `b${k}`, relPath: l.relPath, sha256: l.sha256 }));
  let requests = 0;
  const store = new Map<string, string>();
  const sync = new AttachmentSync({
    isCurrent: () => true,
    refusals: new RefusalMemory({ getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) }, 's|V|'),
    baseUrl: () => 'http://127.0.0.1:9',
    authHeaders: () => ({}),
    listLocal: async () => local,
    readLocal: async () => new Uint8Array(),
    writeLocal: async () => {},
    writeTreeLocal: async () => {},
    listServer: async () => (requests++, server),
    uploadServer: async () => (requests++, {}),
    downloadServer: async () => (requests++, new Uint8Array()),
    completeUpload: async () => ({}),
    requestParts: async () => ({ parts: [] }),
    fetchBytes: async () => new Uint8Array(),
    putBytes: async () => ({ status: 200, etag: 'e' }),
    knownFileId: () => null,
    rememberFileId: () => {},
    confirmFileBytes: () => {},
    fileBase: () => null,
    setFileBase: () => {},
    markMaterialized: () => {},
    isDeletePending: () => false,
    notify: () => {},
  });
  await timed('attachment pass, 1,000 files in step', async () => {
    await sync.reconcile();
    console.log(`  server requests: ${requests}`);
  });
});
