// Benchmarks of the stand-in on loopback: hello to ready and a bootstrap for
// 10,000 documents, 10,000 project-file PUTs and a 10,000-entry manifest.
// Prints one line per figure and the peak resident memory.
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { startServer } from '../lib/server.mjs';

const N = Number(process.env.BENCH_N ?? 10_000);
const data = mkdtempSync(join(tmpdir(), 'collab-bench-'));
const server = await startServer({ dataDir: data, control: true });
const { app } = server;
const sha = (b) => createHash('sha256').update(b).digest('hex');
const ms = (t) => `${(performance.now() - t).toFixed(0)} ms`;

const user = app.auth.createUser({ email: 'bench@example.test', password: 'password123', name: 'Bench' });
const token = app.auth.createSession(user.id);
const org = app.model.createOrg({ name: 'Bench', ownerId: user.id });
const vaultId = org.vaultId;
let t = performance.now();
const manifest = {};
for (let i = 0; i < N; i++) {
  const note = app.model.seedNote(vaultId, { relPath: `f${i % 100}/note-${i}.md`, content: `# Note ${i}\n\n${'text '.repeat(40)}`, userId: user.id });
  manifest[note.id] = Buffer.from(app.model.docs.stateVector(vaultId, note.id)).toString('base64');
}
console.log(`seed ${N} notes: ${ms(t)}`);

const api = (method, path, body, headers = {}) => fetch(server.url + path, { method, headers: { authorization: `Bearer ${token}`, ...(body && !Buffer.isBuffer(body) ? { 'content-type': 'application/json' } : {}), ...headers }, body: body && !Buffer.isBuffer(body) ? JSON.stringify(body) : body });

async function helloToReady(m) {
  const minted = await (await api('POST', '/api/vault-sync-token', { vaultId })).json();
  const ws = new WebSocket(server.url.replace('http', 'ws') + '/vault-sync');
  await new Promise((ok) => ws.once('open', ok));
  let updates = 0;
  const start = performance.now();
  const ready = new Promise((ok) =>
    ws.on('message', (d, binary) => {
      if (binary) updates += 1;
      else if (JSON.parse(d.toString()).t === 'ready') ok();
    }),
  );
  ws.send(JSON.stringify({ t: 'hello', token: minted.token, manifest: m, priority: [], origin: 'bench', caps: [] }));
  await ready;
  const took = ms(start);
  ws.close();
  return `${took} (${updates} update frames)`;
}
console.log(`hello→ready, ${N} covered: ${await helloToReady(manifest)}`);
console.log(`hello→ready, ${N} backfilled: ${await helloToReady({})}`);

t = performance.now();
const session = await (await api('POST', `/api/vaults/${vaultId}/bootstrap`, {})).json();
let cursor = null;
let pages = 0;
let bytes = 0;
do {
  const res = await api('GET', `/api/vaults/${vaultId}/bootstrap/${session.sessionId}${cursor ? `?cursor=${cursor}` : ''}`);
  bytes += (await res.arrayBuffer()).byteLength;
  cursor = res.headers.get('x-pelmar-cursor');
  pages += 1;
} while (cursor);
console.log(`bootstrap ${session.docs} documents: ${ms(t)} (${pages} pages, ${bytes} bytes)`);

const project = app.model.createProject({ organizationId: org.id, ownerUserId: user.id, title: 'Bench' });
t = performance.now();
let next = 0;
await Promise.all(
  Array.from({ length: 8 }, async () => {
    while (next < N) {
      const i = next++;
      const body = Buffer.from(`file ${i}\n`);
      const path = `src/d${i % 50}/file-${i}.txt`;
      const res = await api('PUT', `/api/tarnel/projects/${project.id}/file?path=${encodeURIComponent(path)}&expectedRevision=0`, body, { 'x-file-revision': '0', 'x-file-sha256': sha(body), 'content-type': 'application/octet-stream' });
      if (res.status !== 201) throw new Error(`PUT ${i}: ${res.status}`);
      await res.arrayBuffer();
    }
  }),
);
console.log(`${N} project-file PUTs (8 at once): ${ms(t)}`);
t = performance.now();
const m = await (await api('GET', `/api/tarnel/projects/${project.id}/files`)).json();
console.log(`manifest of ${m.files.length} entries: ${ms(t)}`);
console.log(`peak resident memory: ${(process.resourceUsage().maxRSS / 1024).toFixed(0)} MiB`);
await server.close();
rmSync(data, { recursive: true, force: true });
