// The open path of a vault on the headless host in Chromium: bytes and time of
// the note titles as the page now fetches them (compact) against the plain
// list, the tree's first level, and on a reload of the page with the vault open
// the times until the tree is ready and until the titles have arrived, with the
// bytes of every answer up to then.
// Not run by CI. Usage (from web/):
//   QUILL_BUILD_DIR=../build/<dir> node ../bench/web/open_bench.mjs <vault folder>...
// (bench/vault_gen <folder> <notes> writes a generated vault.)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, startHost } from '../../web/e2e/support.mjs';
import { median, openVault } from './common.mjs';

const folders = process.argv.slice(2).map((f) => resolve(f));
if (!folders.length) {
  console.error('usage: open_bench.mjs <vault folder>...');
  process.exit(2);
}
const kb = (n) => `${(n / 1024).toFixed(0)} KiB`;

for (const vault of folders) {
  const home = mkdtempSync(join(tmpdir(), 'quill-open-bench-'));
  const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
  const host = startHost(home);
  const url = await host.url;
  const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
  try {
    const page = await context.newPage();
    await page.goto(url);
    await openVault(page, vault);
    await page.waitForFunction(() => window.__QUILL__.invoke('list_note_titles', { expectedEpoch: null }).then(() => true, () => false),
      null, { timeout: 600_000, polling: 500 });
    // The two forms side by side, each until the page holds the map by path.
    const forms = await page.evaluate(async () => {
      const out = {};
      const build = (list) => { const m = {}; for (const t of list) m[t.path] = t; return m; };
      const expand = ({ folders, notes }) => {
        const list = [];
        for (let i = 0; i + 3 < notes.length; i += 4) {
          const name = notes[i + 1];
          const dot = name.lastIndexOf('.');
          const f = folders[notes[i]];
          list.push({ id: notes[i + 2], path: f ? `${f}/${name}` : name, title: notes[i + 3] ?? (dot > 0 ? name.slice(0, dot) : name) });
        }
        return list;
      };
      for (const [name, cmd, decode] of [['plain', 'list_note_titles', (x) => x], ['compact', 'list_note_titles_compact', expand],
        ['tree level', 'list_children', null]]) {
        const times = [];
        let bytes = 0, count = 0;
        for (let i = 0; i < 7; i++) {
          const t0 = performance.now();
          const r = await window.__QUILL__.invoke(cmd, cmd === 'list_children' ? { path: '', expectedEpoch: null } : { expectedEpoch: null });
          count = decode ? Object.keys(build(decode(r))).length : r.length;
          times.push(performance.now() - t0);
          bytes = JSON.stringify(r).length;
        }
        out[name] = { times, bytes, count };
      }
      return out;
    });
    console.log(`${vault}:`);
    for (const [name, f] of Object.entries(forms))
      console.log(`  ${name.padEnd(10)} ${String(f.count).padStart(6)} entries ${kb(f.bytes).padStart(9)}  median ${median(f.times).toFixed(1)} ms`);
    const reloads = [];
    for (let i = 0; i < 3; i++) {
      await page.reload();
      // The bridge's calls are requests to /ipc/<command>: their timing entries carry sizes.
      await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.includes('/ipc/list_note_titles_compact')),
        null, { timeout: 120_000 });
      reloads.push(await page.evaluate(() => {
        const calls = performance.getEntriesByType('resource').filter((e) => e.name.includes('/ipc/'));
        const mark = (n) => performance.getEntriesByName(`pelmar:boot:${n}`)[0]?.startTime ?? NaN;
        const titles = calls.find((e) => e.name.includes('/ipc/list_note_titles_compact'));
        const whole = calls.filter((e) => e.responseEnd <= titles.responseEnd).reduce((s, e) => s + e.decodedBodySize, 0);
        const largest = calls.map((e) => [decodeURIComponent(e.name.replace(/\?.*/, '').replace(/^.*\/ipc\//, '')), e.decodedBodySize])
          .sort((a, b) => b[1] - a[1]).slice(0, 4);
        return { tree: mark('tree-ready'), titles: titles.responseEnd, bytes: whole, largest };
      }));
    }
    console.log(`  reload: tree ready ${median(reloads.map((r) => r.tree)).toFixed(0)} ms, titles in ${median(reloads.map((r) => r.titles)).toFixed(0)} ms,` +
      ` answers until then ${kb(median(reloads.map((r) => r.bytes)))}`);
    console.log(`  largest answers: ${reloads[0].largest.map(([c, b]) => `${c} ${kb(b)}`).join(', ')}`);
  } finally {
    await context.close();
    await host.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  }
}
