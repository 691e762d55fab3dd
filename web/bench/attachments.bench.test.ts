// @vitest-environment node
// An attachment pass over 1,000 files against the stand-in, through the real
// server client: 1 GB to upload (1,000 files of 1 MiB, bytes made up in
// memory), then the same pass again with nothing to do.
// Run: NODE_OPTIONS=--expose-gc npx vitest run --config bench/vitest.config.ts bench/attachments.bench.test.ts
import { createHash } from 'node:crypto';
import { afterAll, beforeAll, it } from 'vitest';
import { ApiClient } from '../src/server/ApiClient';
import { AttachmentSync, RefusalMemory, readBlobs, type AttachmentDeps } from '../src/sync/attachments';
import { startStandIn, type StandIn } from '../src/sync/testing/standIn';

const FILES = 1_000;
const SIZE = 1_048_576;
const MB = 1_048_576;
const heapMB = () => process.memoryUsage().heapUsed / MB;

// Each file's bytes are a function of its number: nothing is kept between reads.
const bytesOf = (k: number) => {
  const b = new Uint8Array(SIZE);
  for (let i = 0; i < SIZE; i += 4096) b[i] = (k + i) & 0xff;
  b[0] = k & 0xff;
  b[1] = (k >> 8) & 0xff;
  return b;
};

let s: StandIn;
let owner: Awaited<ReturnType<StandIn['owner']>>;
beforeAll(async () => {
  s = await startStandIn();
  owner = await s.owner();
});
afterAll(() => s.close());

it('an attachment pass over 1,000 files: 1 GB to upload, then nothing to do', async () => {
  const local = Array.from({ length: FILES }, (_, k) => ({
    relPath: `attachments/f${k}.bin`,
    sha256: createHash('sha256').update(bytesOf(k)).digest('hex'),
    size: SIZE,
  }));
  const api = new ApiClient({ baseUrl: s.url, token: owner.token });
  const counts = { requests: 0, bytes: 0 };
  const counted = <A extends unknown[], T>(f: (...a: A) => Promise<T>) => (...a: A) => (counts.requests++, f(...a));
  const store = new Map<string, string>();
  const bases = new Map<string, string>();
  const deps: AttachmentDeps = {
    isCurrent: () => true,
    refusals: new RefusalMemory({ getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) }, `${s.url}|V|`),
    baseUrl: () => s.url,
    authHeaders: () => api.authHeaders(),
    listLocal: async () => local,
    readLocal: async (p) => bytesOf(Number(p.slice('attachments/f'.length, -'.bin'.length))),
    writeLocal: async () => {},
    writeTreeLocal: async () => {},
    listServer: counted(async () => readBlobs(await api.listVaultBlobs(owner.vaultId))),
    uploadServer: counted((a) => api.uploadBlob({ vaultId: owner.vaultId, ...a })),
    downloadServer: counted((id) => api.downloadBlob(id)),
    createIntent: counted((i) => api.createBlobIntent(owner.vaultId, i) as Promise<Record<string, unknown>>),
    completeUpload: counted((url, body) => api.completeBlob(url, body) as Promise<Record<string, unknown>>),
    requestParts: counted((url, parts) => api.requestBlobParts(url, parts)),
    fetchBytes: counted((url, h) => api.downloadBytesFrom(url, h)),
    putBytes: counted(async (a) => {
      counts.bytes += a.bytes.length;
      return api.uploadBytesTo(a);
    }),
    knownFileId: () => null,
    rememberFileId: () => {},
    confirmFileBytes: () => {},
    fileBase: (id) => bases.get(id) ?? null,
    setFileBase: (id, sha) => void bases.set(id, sha),
    markMaterialized: () => {},
    isDeletePending: () => false,
    notify: (text) => console.log(`  notice: ${text}`),
  };
  const sync = new AttachmentSync(deps);

  for (const label of ['1 GB to upload', 'nothing to do']) {
    (globalThis as { gc?: () => void }).gc?.();
    counts.requests = counts.bytes = 0;
    const before = heapMB();
    let peak = before;
    const timer = setInterval(() => (peak = Math.max(peak, heapMB())), 5);
    const t0 = performance.now();
    const r = await sync.reconcile();
    const ms = performance.now() - t0;
    clearInterval(timer);
    console.log(
      `attachment pass, ${FILES.toLocaleString('en-US')} files, ${label}: ${ms.toFixed(0)} ms, ${r.uploaded} uploaded, ` +
        `${counts.requests} requests, ${(counts.bytes / MB).toFixed(0)} MiB sent, peak heap +${(Math.max(peak, heapMB()) - before).toFixed(1)} MB`,
    );
  }
  const listed = readBlobs(await api.listVaultBlobs(owner.vaultId));
  if (listed.length !== FILES) throw new Error(`the server lists ${listed.length} files`);
});
