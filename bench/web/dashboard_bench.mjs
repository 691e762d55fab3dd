// Dashboard benchmark on the headless host, through the real app: first paint
// of a template dashboard (open → frame load → first vault.info answer),
// notes.list of 200 rows and tags.list over 10,000 notes through the page
// channel, and the reload after a disk change (write → new frame painted).
// Not run by CI. Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/dashboard_bench.mjs [notes]
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, showNotes, startHost } from '../../web/e2e/support.mjs';
import { median, openVault } from './common.mjs';

// Just under the 10,000-note cap of the aggregates, with the two files of the dashboard folder.
const notes = Number(process.argv[2] ?? 9_900);
const template = readFileSync(join(import.meta.dirname, '../../web/public/dashboard-templates/orla-quill-overview.html'), 'utf8');
const page = (mark) =>
  template.replace('</head>', `<script src="/__pelmar/sdk.js"></script><script>
    pelmar.ready.then(() => { window.__readyAt = performance.timeOrigin + performance.now(); });
    addEventListener('load', () => requestAnimationFrame(() => { window.__paintAt = performance.timeOrigin + performance.now(); }));
  </script><!-- ${mark} --></head>`);

const home = mkdtempSync(join(tmpdir(), 'quill-dash-bench-'));
const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
const vault = join(home, 'vault');
for (let f = 0; f < 100; f++) {
  const dir = join(vault, 'Notes', `F${f}`);
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < notes / 100; i++) writeFileSync(join(dir, `N${i}.md`), `# Note ${f}-${i}\n\n#t${i % 50} #all\n`);
}
mkdirSync(join(vault, 'dash'));
writeFileSync(join(vault, 'dash/board.html'), page('v0'));
writeFileSync(join(vault, 'dash/other.md'), '# Other\n');

const host = startHost(home);
const url = await host.url;
const context = await chromium.launchPersistentContext(userData, {
  executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs, viewport: { width: 1200, height: 760 },
});
try {
  const p = await context.newPage();
  await p.goto(url);
  await openVault(p, vault);
  await p.reload();
  await showNotes(p);
  await p.locator('.tree-row[data-tree-path="dash"]').click({ timeout: 120_000 });
  // The index must hold every note before the aggregate is timed.
  await p.waitForFunction(async (n) => (await window.__QUILL__.invoke('list_note_titles', { expectedEpoch: null })).length > n, notes, { timeout: 300_000, polling: 500 });

  const frameOf = (rev) => p.frames().find((f) => f.url().includes('board.html') && f.url().includes(`revision=${rev}`));
  const paints = [];
  const frames = [];
  for (let i = 0; i < 5; i++) {
    await p.locator('.tree-row[data-tree-path="dash/other.md"]').click();
    await p.locator('.dashboard-view').waitFor({ state: 'detached' });
    const t0 = await p.evaluate(() => performance.timeOrigin + performance.now());
    await p.locator('.tree-row[data-tree-path="dash/board.html"]').click();
    frames.push(await p.evaluate(async (start) => {
      while (!document.querySelector('iframe.html-frame')) await new Promise((r) => requestAnimationFrame(r));
      return performance.timeOrigin + performance.now() - start;
    }, t0));
    let f;
    while (!(f = frameOf(0))) await p.waitForTimeout(5);
    await f.waitForFunction(() => !!window.__readyAt, null, { polling: 'raf' });
    paints.push((await f.evaluate(() => window.__readyAt)) - t0);
  }

  const frame = frameOf(0);
  const timeIn = (fn, arg) => frame.evaluate(async ([src, a]) => {
    const run = new Function('a', `return (${src})(a)`);
    const t = performance.now();
    const r = await run(a);
    return [performance.now() - t, Array.isArray(r) ? r.length : 0];
  }, [fn.toString(), arg]);
  const lists = [];
  const tags = [];
  let rows = 0;
  let tagRows = 0;
  for (let i = 0; i < 5; i++) {
    const [ms, n] = await timeIn(() => window.pelmar.notes.list({ limit: 200, sort: 'path' }));
    lists.push(ms);
    rows = n;
  }
  for (let i = 0; i < 3; i++) {
    const [ms, n] = await timeIn(() => window.pelmar.tags.list());
    tags.push(ms);
    tagRows = n;
  }

  const reloads = [];
  for (let i = 1; i <= 5; i++) {
    const t0 = Date.now();
    writeFileSync(join(vault, 'dash/board.html'), page(`v${i}`));
    let f;
    while (!(f = frameOf(i))) await p.waitForTimeout(5);
    await f.waitForFunction(() => !!window.__paintAt, null, { polling: 'raf' });
    reloads.push((await f.evaluate(() => window.__paintAt)) - t0);
  }

  const fmt = (xs) => `${median(xs).toFixed(1)} ms (median of ${xs.length})`;
  console.log(`dashboard first paint (open → first vault.info answer): ${fmt(paints)}; the frame element after ${fmt(frames)}`);
  console.log(`notes.list ${rows} rows through the channel: ${fmt(lists)}`);
  console.log(`tags.list over ${notes} notes (${tagRows} tags): ${fmt(tags)}`);
  console.log(`reload after a disk change (write → new frame painted): ${fmt(reloads)}`);
} finally {
  await context.close();
  await host.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
