// Sync throughput against the collaboration stand-in, the app against a direct
// client of the stand-in's batch API in the same run:
//  - upload: a device whose team folder holds 2,000 small notes (about 1.24 MB)
//    signs in; from the moment it is signed in and indexed until the server
//    holds every note's content. The direct client builds the same notes'
//    states and creates them in the same batches (notes/batch with state, 100
//    a request).
//  - across: 500 notes written into one device's folder until all of them are
//    on the other device's disk with their text. The direct client pushes the
//    same notes the same way and a second direct client pulls them (bootstrap
//    pages) and writes each file; then the same direct client does that in the
//    team's vault, where both devices listen (the conditions of the app's run),
//    and the second device's download of what it pushed is timed too.
// Prints each time, the direct client's, the ratio (direct / app; the goal is
// ≥ 0.5), the request counts the app made, and how long the sending page takes
// to read the same notes alone (one read_note each, 4 at a time: the app's share
// that no change of the sync removes). Across, the waits the app's timing rules
// set on the path (debounces and pull delays) are printed with the best ratio
// they leave and the ratio of the app's time less them. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/sync_bench.mjs [notes=2000] [across=500]
// With SYNC_BENCH_PROFILE=<folder>, each device's page is CPU-profiled (CDP) for
// each phase: <folder>/<phase>-<device>.cpuprofile (for Chromium's DevTools), with
// the page's console lines (.log) and its requests and bridge calls by name, with the time their
// answers took (.requests), and each of them with its start on the script's clock (.calls).
// With SYNC_BENCH_TIMELINE=<folder> (or with a profile), the upload and the run
// across are written out as the stand-in saw them, without profiling:
// <folder>/<phase>.timeline (each request: seconds after the index was ready or
// after the write, its duration, user, route, status, body size) and the pages'
// console lines, on the same clock (<phase>-<device>.log).
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { writeFile, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import * as Y from '../../web/node_modules/yjs/dist/yjs.mjs';
import { startCollabServer } from '../../web/e2e/support.mjs';
import { PASSWORD, syncedDevice } from '../../web/e2e/devices.mjs';
import { appWindow, chromiumArgs, launchBrowser } from '../../web/e2e/support.mjs';

const N = Number(process.argv[2]) || 2000;
const M = Number(process.argv[3]) || 500;
const BATCH = 100;
const secs = (ms) => `${(ms / 1000).toFixed(2)} s`;

// About 620 bytes of prose per note: 2,000 notes make about 1.24 MB.
function noteText(tag, i) {
  let t = `# ${tag} ${i}\n\nA short note of the benchmark, number ${i}, with a [[${tag} ${(i * 7) % 97}]] link and a #bench tag.\n\n`;
  const line = 'Ordinary words that fill the note to the size of a typical small note in a team vault. ';
  while (t.length < 600) t += line;
  return `${t.slice(0, 600)}\n\nend ${i}\n`;
}
const notesOf = (tag, n) => Array.from({ length: n }, (_, i) => ({ relPath: `${tag}/f${i % 20}/${tag} ${i}.md`, text: noteText(tag, i) }));

async function until(fn, what, ms, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

const server = await startCollabServer();
const api = (token) => async (method, path, body) => {
  const res = await fetch(`${server.url}${path}`, {
    method,
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', 'x-pelmar-origin': 'bench' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return res;
};
const json = async (p) => (await p).json();

// How many notes of the vault hold content on the server.
const filled = async (call, vaultId) => (await json(call('POST', `/api/vaults/${vaultId}/bootstrap`, {}))).docs;
// Documents the stand-in stores, of every vault: a cheap look before the costly count (a
// bootstrap session over the whole vault, about 30 ms of the server's one thread each).
const storedDocs = async () => (await server.control('GET', '/state')).counts.ydocs ?? 0;

// ---- the direct client
async function directPush(call, vaultId, notes) {
  for (let i = 0; i < notes.length; i += BATCH) {
    const items = notes.slice(i, i + BATCH).map((n) => {
      const d = new Y.Doc();
      d.getText('content').insert(0, n.text);
      const state = Y.encodeStateAsUpdate(d);
      d.destroy();
      const slash = n.relPath.lastIndexOf('/');
      return { relPath: n.relPath, title: n.relPath.slice(slash + 1, -3), folderPath: slash > 0 ? n.relPath.slice(0, slash) : null, state: Buffer.from(state).toString('base64') };
    });
    const { results } = await json(call('POST', `/api/vaults/${vaultId}/notes/batch`, { items }));
    if (results.some((r) => r.status !== 'created')) throw new Error(`direct push refused: ${JSON.stringify(results.find((r) => r.status !== 'created'))}`);
  }
}
async function directPull(call, vaultId, folder, have) {
  const s = await json(call('POST', `/api/vaults/${vaultId}/bootstrap`, { have }));
  let cursor = 0;
  let got = 0;
  for (;;) {
    const res = await call('GET', `/api/vaults/${vaultId}/bootstrap/${s.sessionId}?cursor=${cursor}&maxBytes=${16 * 1048576}`);
    const page = Buffer.from(await res.arrayBuffer());
    const count = page.readUInt32LE(6);
    let o = 12;
    const writes = [];
    for (let k = 0; k < count; k++) {
      const idLen = page[o];
      const pathLen = page.readUInt16LE(o + 1);
      const upLen = page.readUInt32LE(o + 3);
      o += 7;
      o += idLen;
      const relPath = page.toString('utf8', o, o + pathLen);
      o += pathLen;
      const d = new Y.Doc();
      Y.applyUpdate(d, page.subarray(o, o + upLen));
      o += upLen;
      const text = d.getText('content').toString();
      d.destroy();
      const p = join(folder, relPath);
      writes.push(mkdir(dirname(p), { recursive: true }).then(() => writeFile(p, text)));
    }
    await Promise.all(writes);
    got += count;
    const next = res.headers.get('x-pelmar-cursor');
    if (!next) break;
    cursor = Number(next);
  }
  return got;
}

// ---- the app
const requestsSince = async (from) => {
  const { requests } = await server.control('GET', '/log');
  const counts = {};
  // the app's own: a page's cross-origin requests carry an Origin, this script's polls none
  for (const r of requests.slice(from).filter((r) => r.headers?.includes('origin') && r.method !== 'OPTIONS')) {
    const key = `${r.method} ${r.path.replace(/[0-9a-f]{8}-[0-9a-f-]{27,}/g, ':id')}`;
    counts[key] = (counts[key] ?? 0) + 1;
  }
  return { counts, at: requests.length };
};
const top = (counts) => Object.entries(counts).sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => `${v}× ${k}`).join(', ');

const browsers = [];
const out = {};
const profileDir = process.env.SYNC_BENCH_PROFILE || null;
// the server's requests of the run across, without profiling the pages
const timelineDir = process.env.SYNC_BENCH_TIMELINE || profileDir;
const profilers = new Map();
const consoles = new Map();
const pages = new Map();
// The device's browser, profiling each page it opens from the start.
async function deviceBrowser(prefix) {
  const browser = await launchBrowser({ home: prefix, ...appWindow, args: chromiumArgs });
  browsers.push(browser);
  if (profileDir) {
    // the page's requests by address, bridge commands by name
    await browser.context.addInitScript(() => {
      const counts = (window.__benchRequests = {});
      // how long each answer took, by name: [total ms, longest ms]
      const times = (window.__benchTimes = {});
      const took = (key, t0) => {
        const ms = performance.now() - t0;
        const t = (times[key] ??= [0, 0]);
        t[0] += ms;
        t[1] = Math.max(t[1], ms);
        (window.__benchCalls ??= []).push([performance.timeOrigin + t0, key, ms]);
      };
      // bridge calls on the event socket: "{id} {command}\n…", answered by a frame that starts with the id
      const pending = new Map();
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (d) {
        const head = typeof d === 'string' ? d.slice(0, d.indexOf('\n')) : new TextDecoder().decode(new Uint8Array(d.buffer ?? d, d.byteOffset ?? 0, Math.min(d.byteLength, 200))).split('\n')[0];
        const key = decodeURIComponent(head.slice(head.indexOf(' ') + 1));
        if (/^\d+ /.test(head)) {
          counts[key] = (counts[key] ?? 0) + 1;
          pending.set(Number(head.slice(0, head.indexOf(' '))), [key, performance.now()]);
          if (!this.__benchTimed) {
            this.__benchTimed = true;
            this.addEventListener('message', (e) => {
              if (typeof e.data === 'string') return;
              const id = new DataView(e.data).getUint32(0, true);
              const call = pending.get(id);
              if (!call) return;
              pending.delete(id);
              took(call[0], call[1]);
            });
          }
        }
        return send.call(this, d);
      };
      const real = window.fetch.bind(window);
      window.fetch = (url, init) => {
        const u = String(url instanceof Request ? url.url : url);
        const key = u.includes('/ipc/') ? decodeURIComponent(u.slice(u.lastIndexOf('/') + 1)) : u.replace(/^https?:\/\/[^/]+/, '').replace(/[0-9a-f]{8}-[0-9a-f-]{27,}/g, ':id').replace(/\?.*/, '');
        counts[key] = (counts[key] ?? 0) + 1;
        const t0 = performance.now();
        const answer = real(url, init);
        answer.then(() => took(key, t0), () => took(key, t0));
        return answer;
      };
    });
  }
  if (timelineDir) {
    browser.context.on('page', (page) => {
      const lines = [];
      consoles.set(prefix, lines);
      page.on('console', (m) => lines.push(`${(performance.now() / 1000).toFixed(3)} ${m.text()}`));
      pages.set(prefix, page);
    });
  }
  if (profileDir) {
    browser.context.on('page', async (page) => {
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
      await cdp.send('Profiler.start');
      profilers.set(prefix, cdp);
    });
  }
  return browser;
}
// The page's share that no sync change removes: one read_note per note, 4 at a time, as the upload reads them.
const readFloor = (page, paths) =>
  page.evaluate(async (paths) => {
    let next = 0;
    const t0 = performance.now();
    const one = async () => {
      while (next < paths.length) await window.__QUILL__.invoke('read_note', { path: paths[next++], expectedEpoch: null });
    };
    await Promise.all([one(), one(), one(), one()]);
    return performance.now() - t0;
  }, paths);
const mark = (what, at) => timelineDir && console.log(`  ${(at / 1000).toFixed(3)} ${what} (wall ${((at + Date.now() - performance.now()) / 1000).toFixed(3)})`);
// The stand-in's view of a phase on this script's clock, from `from` on: each request's
// time, duration, user, route, status and body size, and the pages' console lines.
async function writeTimeline(phase, logAt, from) {
  if (!timelineDir) return;
  mkdirSync(timelineDir, { recursive: true });
  const { requests } = await server.control('GET', '/log');
  const skew = Date.now() - performance.now();
  if (!profileDir)
    for (const [prefix, lines] of consoles)
      writeFileSync(join(timelineDir, `${phase}-${prefix.replace(/\W+$/, '').split('-').pop()}.log`), `${lines.splice(0).join('\n')}\n`);
  writeFileSync(join(timelineDir, `${phase}.timeline`), requests.slice(logAt).map((r) =>
    `${((r.at - skew - from) / 1000).toFixed(3)} +${r.ms ?? '?'}ms ${r.user ?? '-'} ${r.method} ${r.path.replace(/[0-9a-f]{8}-[0-9a-f-]{27,}/g, ':id')}${r.query ? `?${r.query.slice(0, 60)}` : ''} ${r.status} ${r.bodySize}`).join('\n') + '\n');
}
async function profiled(phase) {
  if (!profileDir) return;
  mkdirSync(profileDir, { recursive: true });
  for (const [prefix, cdp] of profilers) {
    const { profile } = await cdp.send('Profiler.stop');
    const device = prefix.replace(/\W+$/, '').split('-').pop();
    writeFileSync(join(profileDir, `${phase}-${device}.cpuprofile`), JSON.stringify(profile));
    writeFileSync(join(profileDir, `${phase}-${device}.log`), `${(consoles.get(prefix) ?? []).splice(0).join('\n')}\n${(performance.now() / 1000).toFixed(3)} (phase ends)\n`);
    await cdp.send('Profiler.start');
    const { counts, times, calls } = await pages.get(prefix).evaluate(() => {
      const c = { counts: { ...window.__benchRequests }, times: { ...window.__benchTimes }, calls: (window.__benchCalls ?? []).splice(0) };
      for (const k of Object.keys(window.__benchRequests)) delete window.__benchRequests[k];
      for (const k of Object.keys(window.__benchTimes)) delete window.__benchTimes[k];
      return c;
    });
    const timeOf = (k) => (times[k] ? ` (${times[k][0].toFixed(0)} ms in all, longest ${times[k][1].toFixed(0)} ms)` : '');
    writeFileSync(join(profileDir, `${phase}-${device}.requests`), Object.entries(counts).sort((x, y) => y[1] - x[1]).map(([k, v]) => `${v} ${k}${timeOf(k)}`).join('\n') + '\n');
    // each call on this script's clock, as the console lines are
    const skew = Date.now() - performance.now();
    writeFileSync(join(profileDir, `${phase}-${device}.calls`), calls.map(([at, k, ms]) => `${((at - skew) / 1000).toFixed(3)} +${ms.toFixed(0)}ms ${k}`).join('\n') + '\n');
  }
}
try {
  const { user: ada, token: adaToken } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
  const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea' });
  const { org, vaultId } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
  const adaApi = api(adaToken);
  // the direct client's own vault, so that its notes never meet the app's
  const { user: dx, token: dxToken } = await server.control('POST', '/accounts', { email: 'direct@example.test', password: PASSWORD, name: 'Direct' });
  const { vaultId: directVault } = await server.control('POST', '/orgs', { name: 'Direct', ownerId: dx.id });
  const dxApi = api(dxToken);

  // (a) the first upload
  const upNotes = notesOf('Up', N);
  const files = Object.fromEntries(upNotes.map((n) => [n.relPath, n.text]));
  const bytes = upNotes.reduce((s, n) => s + Buffer.byteLength(n.text), 0);
  const logStart = (await server.control('GET', '/log')).requests.length;
  const docsBefore = await storedDocs();
  const a = await syncedDevice(server, { prefix: 'quill-syncbench-a-', email: 'ada@example.test', orgId: org.id, files, browsers, browser: await deviceBrowser('quill-syncbench-a-') });
  const signedIn = performance.now();
  await until(async () => (await a.page.evaluate(() => window.__QUILL__?.invoke('list_note_titles', { expectedEpoch: null }).then((t) => t.length, () => 0))) >= N,
    'the index of the first device', 300_000, 200);
  const indexed = performance.now();
  // looked at every 50 ms: the app's time is read to within that, the direct client's exactly
  await until(async () => (await storedDocs()) >= docsBefore + N && (await filled(adaApi, vaultId)) >= N, 'every note on the server', 900_000, 50);
  const uploaded = performance.now();
  mark('signed in', signedIn);
  mark('indexed', indexed);
  mark('uploaded', uploaded);
  const upLog = await requestsSince(logStart);
  await writeTimeline('upload', logStart, indexed);
  await profiled('upload');
  let t = performance.now();
  await directPush(dxApi, directVault, notesOf('Up', N));
  const directUp = performance.now() - t;
  const upFloor = await readFloor(a.page, upNotes.map((n) => n.relPath));
  out.upload = { notes: N, bytes, appFromIndexedMs: Math.round(uploaded - indexed), appFromSignInMs: Math.round(uploaded - signedIn), directMs: Math.round(directUp), readsMs: Math.round(upFloor) };
  console.log(`upload of ${N} notes (${(bytes / 1e6).toFixed(2)} MB): app ${secs(uploaded - indexed)} after its index was ready (${secs(uploaded - signedIn)} after sign-in),` +
    ` direct client ${secs(directUp)}; ratio ${(directUp / (uploaded - indexed)).toFixed(2)}`);
  console.log(`  the app's requests: ${top(upLog.counts)}`);
  console.log(`  the same page reading the ${N} notes alone (read_note, 4 at a time): ${secs(upFloor)}`);

  // (b) notes across
  const b = await syncedDevice(server, { prefix: 'quill-syncbench-b-', email: 'bea@example.test', orgId: org.id, browsers, browser: await deviceBrowser('quill-syncbench-b-') });
  const sample = upNotes[N - 1];
  await until(() => existsSync(join(b.folder, sample.relPath)) && readFileSync(join(b.folder, sample.relPath), 'utf8') === sample.text,
    'the first notes on the second device', 900_000, 250);
  // both devices at rest before the run
  await new Promise((r) => setTimeout(r, 3000));
  await profiled('join');
  const across = notesOf('Across', M);
  const acrossLog = (await server.control('GET', '/log')).requests.length;
  const docsAcross = await storedDocs();
  if (!profileDir) for (const lines of consoles.values()) lines.splice(0);
  const written = performance.now();
  for (const n of across) {
    mkdirSync(dirname(join(a.folder, n.relPath)), { recursive: true });
    writeFileSync(join(a.folder, n.relPath), n.text);
  }
  const pending = new Map(across.map((n) => [n.relPath, n.text]));
  let onServer = null;
  await until(async () => {
    if (onServer === null && (await storedDocs()) >= docsAcross + M && (await filled(adaApi, vaultId)) >= N + M) onServer = performance.now();
    for (const [p, text] of [...pending]) {
      const f = join(b.folder, p);
      if (existsSync(f) && readFileSync(f, 'utf8') === text) pending.delete(p);
    }
    return pending.size === 0;
  }, `${M} notes on the second disk`, 900_000, 50);
  const arrived = performance.now() - written;
  onServer ??= performance.now();
  mark('written', written);
  mark('on the server', onServer);
  mark('arrived', written + arrived);
  const acrossReqs = await requestsSince(acrossLog);
  await writeTimeline('across', acrossLog, written);
  await profiled('across');
  const dxFolder = mkdtempSync(join(tmpdir(), 'quill-syncbench-direct-'));
  const directBefore = (await json(dxApi('POST', `/api/vaults/${directVault}/bootstrap`, {}))).docs;
  const haveIds = (await json(dxApi('GET', `/api/notes?vaultId=${directVault}`))).notes.map((n) => n.id);
  t = performance.now();
  await directPush(dxApi, directVault, across);
  const directPushed = performance.now() - t;
  const pulled = await directPull(dxApi, directVault, dxFolder, haveIds);
  const directAcross = performance.now() - t;
  const acrossFloor = await readFloor(a.page, across.map((n) => n.relPath));
  rmSync(dxFolder, { recursive: true, force: true });
  if (pulled !== M || directBefore !== N) throw new Error(`direct client pulled ${pulled} of ${M} (had ${directBefore})`);
  // The waits the app's timing rules put on this path, which the direct client has none of:
  // the watcher hands a batch on 150 ms after its last change, the sender pulls 250 ms after
  // the watcher's report, the receiver pulls 250 ms after the sender's last registry frame at
  // the soonest, and with more notes than the receiver parks (256) before its pull, the rest
  // come with a reconnect at least 25 ms later (50 ms × 0.5 to 1).
  const waits = 150 + 250 + 250 + (M > 256 ? 25 : 0);
  // The same direct client in the team's vault, where both devices listen: the
  // server then sends every device each create and serves their pulls meanwhile,
  // as it did in the app's run. Its push against the app's upload, its push and
  // pull against the app's run across, and against the second device's download
  // of what it pushed (from the push's start until that device's disk holds it).
  const teamNotes = notesOf('Direct', M);
  const teamFolder = mkdtempSync(join(tmpdir(), 'quill-syncbench-team-'));
  const teamHave = (await json(adaApi('GET', `/api/notes?vaultId=${vaultId}`))).notes.map((n) => n.id);
  const t0 = performance.now();
  await directPush(adaApi, vaultId, teamNotes);
  const teamPushed = performance.now() - t0;
  const teamPulled = await directPull(adaApi, vaultId, teamFolder, teamHave);
  const teamAcross = performance.now() - t0;
  rmSync(teamFolder, { recursive: true, force: true });
  if (teamPulled !== M) throw new Error(`direct client pulled ${teamPulled} of ${M} in the team's vault`);
  const teamPending = new Map(teamNotes.map((n) => [n.relPath, n.text]));
  await until(async () => {
    for (const [p, text] of [...teamPending]) {
      const f = join(b.folder, p);
      if (existsSync(f) && readFileSync(f, 'utf8') === text) teamPending.delete(p);
    }
    return teamPending.size === 0;
  }, `the direct client's ${M} notes on the second disk`, 900_000, 50);
  const downloaded = performance.now() - t0;
  out.across = { notes: M, appMs: Math.round(arrived), appToServerMs: Math.round(onServer - written), directMs: Math.round(directAcross), directPushMs: Math.round(directPushed), readsMs: Math.round(acrossFloor), waitsMs: waits,
    teamDirectMs: Math.round(teamAcross), teamDirectPushMs: Math.round(teamPushed), appDownloadMs: Math.round(downloaded) };
  console.log(`${M} notes across: app ${secs(arrived)} to the second disk (on the server after ${secs(out.across.appToServerMs)}),` +
    ` direct client ${secs(directAcross)} (push ${secs(directPushed)}); ratio ${(directAcross / arrived).toFixed(2)}`);
  console.log(`  the timing rules' waits on this path: ${waits} ms; the best ratio they leave is ${(directAcross / (directAcross + waits)).toFixed(2)},` +
    ` and the app's own share (${secs(arrived - waits)}) against the direct client: ${(directAcross / (arrived - waits)).toFixed(2)}`);
  console.log(`  the direct client in the team's vault (both devices listening): push ${secs(teamPushed)}, push and pull ${secs(teamAcross)}:`);
  console.log(`    across ${(teamAcross / arrived).toFixed(2)}; upload (the app to the server, ${secs(onServer - written)}) ${(teamPushed / (onServer - written)).toFixed(2)};` +
    ` download (its notes on the second disk after ${secs(downloaded)}) ${(teamAcross / downloaded).toFixed(2)}`);
  // The same waits split by leg: the upload has the watcher's and the sender's, the download the receiver's.
  const upWaits = 150 + 250;
  const downWaits = waits - upWaits;
  const leg = (name, direct, app, w) => `${name}: waits ${w} ms, the best ratio they leave ${(direct / (direct + w)).toFixed(2)}, the app's own share ${(direct / (app - w)).toFixed(2)}`;
  console.log(`    ${leg('upload', teamPushed, onServer - written, upWaits)}; ${leg('download', teamAcross, downloaded, downWaits)}`);
  console.log(`  the apps' requests: ${top(acrossReqs.counts)}`);
  console.log(`  the first page reading the ${M} notes alone (read_note, 4 at a time): ${secs(acrossFloor)}`);
  console.log(JSON.stringify(out));
} finally {
  for (const b of browsers) await b.close().catch(() => {});
  await server.stop();
}
