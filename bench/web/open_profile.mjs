// Where the open of a large note goes: clicks its tree row (coming from a small
// note) under Chromium's sampling profiler, and prints the JS functions with the
// most self and total time until the editor's ready marker. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/open_profile.mjs [bytes]
// QUILL_PROFILE_DEPTH: frames per line of the 10 ms timeline; QUILL_PROFILE_UNDER (a pattern): what runs under
// the first frame that matches it. QUILL_PROFILE_MAPS: a folder with the page's chunks built with hidden
// source maps (from web/: npx vite build --sourcemap hidden --outDir <folder>): the time by phase.
// QUILL_PROFILE_TRACE=1 (or a file to write the trace to): the page's main thread in Chromium's trace, by top-level event, over the open.
// The host's answers in the open (command, time to the answer's head and to its end) come first.
// QUILL_PROFILE_REOPEN=1: the note is opened and left once before, so the open profiled loads its stored state.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, startHost } from '../../web/e2e/support.mjs';
import { note, openFromSmall, profileFrames, profilePhases, showVault } from './common.mjs';

const bytes = Number(process.argv[2] ?? 5_000_000);
const TOP = Number(process.env.QUILL_PROFILE_TOP ?? 30);
const home = mkdtempSync(join(tmpdir(), 'quill-open-profile-'));
const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
const vault = join(home, 'Documents', 'vault');
mkdirSync(vault, { recursive: true });
writeFileSync(join(vault, 'small.md'), '# Small\n\ntext\n');
writeFileSync(join(vault, 'big.md'), note(bytes));
const host = startHost(home);
const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
const row = (p) => `.tree-row[data-tree-path="${p}"]`;

function summarise(profile) {
  const { self, total, stack, add, samples, timeDeltas } = profileFrames(profile);
  // A timeline: per 10 ms, the stack (root first) the most samples were in.
  const lines = [];
  let t = 0, bucket = new Map(), start = 0;
  const flush = () => {
    const best = [...bucket].sort((a, b) => b[1] - a[1])[0];
    if (best && best[0] !== '(idle)') lines.push(`  ${String(Math.round(start)).padStart(6)} ms  ${best[0]}`);
    bucket = new Map();
  };
  for (let i = 0; i < samples.length; i++) {
    t += (timeDeltas[i] ?? 0) / 1000;
    if (t - start >= 10) flush(), (start = t - ((t - start) % 10));
    const key = stack(i).reverse().slice(1, 1 + Number(process.env.QUILL_PROFILE_DEPTH ?? 8)).map((l) => l.replace(/ \S+:\d+:\d+$/, (m) => m.replace(/-[\w]{8}\.js/, ''))).join(' > ');
    add(bucket, key, 1);
  }
  flush();
  // With QUILL_PROFILE_UNDER: the frames called under the first match, two deep, with their time.
  const under = new Map();
  const wanted = process.env.QUILL_PROFILE_UNDER ? new RegExp(process.env.QUILL_PROFILE_UNDER) : null;
  if (wanted)
    for (let i = 0; i < samples.length; i++) {
      const chain = stack(i).reverse();
      const at = chain.findIndex((l) => wanted.test(l));
      if (at >= 0) add(under, chain.slice(at + 1, at + 1 + Number(process.env.QUILL_PROFILE_DEPTH ?? 3)).join(' > ') || '(self)', (timeDeltas[i + 1] ?? 0) / 1000);
    }
  const top = (m) => [...m].sort((a, b) => b[1] - a[1]).slice(0, TOP).map(([k, v]) => `  ${v.toFixed(1).padStart(8)} ms  ${k}`).join('\n');
  return `timeline:\n${lines.join('\n')}\nself:\n${top(self)}\ntotal:\n${top(total)}` + (wanted ? `\nunder:\n${top(under)}` : '');
}

try {
  const page = await context.newPage();
  await showVault(page, await host.url, vault, 'small.md');
  await page.waitForTimeout(3000);
  if (process.env.QUILL_PROFILE_REOPEN === '1') {
    await openFromSmall(page, row, 'big.md');
    await page.waitForTimeout(2000);
  }
  const cdp = await context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await page.locator(row('small.md')).click();
  await page.locator('.note-editor[data-ready="true"][data-path="small.md"]').waitFor({ timeout: 60_000 });
  // Each command's request: when it was sent, when its answer's head and its end came (CDP seconds).
  const calls = new Map();
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => {
    const m = /\/ipc\/([^?]+)/.exec(e.request.url);
    if (m) calls.set(e.requestId, { cmd: decodeURIComponent(m[1]), sent: e.timestamp });
  });
  cdp.on('Network.responseReceived', (e) => calls.has(e.requestId) && (calls.get(e.requestId).head = e.timestamp));
  cdp.on('Network.loadingFinished', (e) => {
    const c = calls.get(e.requestId);
    if (c) Object.assign(c, { end: e.timestamp, bytes: e.encodedDataLength });
  });
  const trace = [];
  const traced = process.env.QUILL_PROFILE_TRACE ? new Promise((ok) => cdp.on('Tracing.tracingComplete', ok)) : null;
  if (traced) {
    cdp.on('Tracing.dataCollected', (e) => trace.push(...e.value));
    await cdp.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink', 'loading'] } });
  }
  await cdp.send('Profiler.start');
  const { ms, ready } = await openFromSmall(page, row, 'big.md');
  const { profile } = await cdp.send('Profiler.stop');
  if (traced) {
    await cdp.send('Tracing.end');
    await traced;
    if (process.env.QUILL_PROFILE_TRACE !== '1') writeFileSync(process.env.QUILL_PROFILE_TRACE, JSON.stringify({ trace, profile }));
    console.log('main thread, top-level trace events (ms):');
    const main = trace.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain' && trace.some((x) => x.pid === e.pid && x.name === 'FunctionCall'));
    const own = trace.filter((e) => e.pid === main?.pid && e.tid === main?.tid && e.ph === 'X' && e.dur).sort((a, b) => a.ts - b.ts);
    // Tasks are only wrappers: their own children are counted.
    const tops = new Map();
    let until = -1;
    let task = -1;
    for (const e of own) {
      if (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') {
        if (e.ts >= task) task = e.ts + e.dur;
        continue;
      }
      if (e.ts < until) continue;
      until = e.ts + e.dur;
      tops.set(e.name, (tops.get(e.name) ?? 0) + e.dur / 1000);
    }
    for (const [k, v] of [...tops].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`  ${v.toFixed(1).padStart(8)} ms  ${k}`);
    // The same by the innermost event, for rendering work (style, layout, paint) nested in tasks.
    const kinds = new Map();
    for (const e of own) if (/Layout|Style|Paint|Layer|Composite|ParseHTML|GC|Parse|Compile|Decode|HitTest/.test(e.name)) kinds.set(e.name, (kinds.get(e.name) ?? 0) + e.dur / 1000);
    console.log('main thread, rendering and parse events (ms, nested included):');
    for (const [k, v] of [...kinds].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`  ${v.toFixed(1).padStart(8)} ms  ${k}`);
  }
  console.log(`open ${ms} ms (editor's own count ${await ready.getAttribute('data-open-ms')} ms)`);
  const first = Math.min(...[...calls.values()].map((c) => c.sent));
  const at = (t) => `${Math.round((t - first) * 1000)}`.padStart(6);
  console.log('commands (ms from the first; sent, head, end, bytes):');
  for (const c of calls.values()) console.log(`  ${at(c.sent)} ${at(c.head ?? NaN)} ${at(c.end ?? NaN)} ${String(c.bytes ?? '').padStart(9)}  ${c.cmd}`);
  if (process.env.QUILL_PROFILE_MAPS) {
    const phases = await profilePhases(profile, process.env.QUILL_PROFILE_MAPS);
    console.log('phases:');
    for (const [k, v] of [...phases].sort((a, b) => b[1] - a[1])) if (v >= 0.5) console.log(`  ${v.toFixed(1).padStart(8)} ms  ${k}`);
  }
  console.log(summarise(profile));
} finally {
  await context.close();
  await host.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
