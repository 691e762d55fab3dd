// Graph view benchmark on the headless host with Chromium on SwiftShader:
// for vaults of N notes with about 3N links, the time from Ctrl+G to the first
// frame and to a calm layout (page simulation up to 8,000 notes, the worker
// above), frame times while dragging a node, the page's JS heap, and the time
// of the commands behind a patch of 100 notes against a full load. With --2d,
// the frame time of the capped 2D drawing at 600 notes instead. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/graph_bench.mjs [--2d] [sizes...]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, showNotes, startHost } from '../../web/e2e/support.mjs';
import { openVault, pct } from './common.mjs';

const flat = process.argv.includes('--2d');
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (!sizes.length) sizes.push(...(flat ? [600] : [1_000, 10_000, 50_000]));

const ms = (x) => `${Math.round(x)} ms`;

// N notes in 50 folders, each linking to 3 others chosen by a fixed generator.
function makeVault(dir, n) {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let f = 0; f < 50; f++) mkdirSync(join(dir, `f${f}`), { recursive: true });
  for (let i = 0; i < n; i++) {
    const links = [1, 2, 3].map(() => `[[n${Math.floor(rnd() * n)}]]`).join(' ');
    writeFileSync(join(dir, `f${i % 50}`, `n${i}.md`), `# n${i}\n\n${links}\n`);
  }
}

// Frame intervals from the page's own animation frames while `during` runs.
async function frameTimes(page, during) {
  await page.evaluate(() => {
    window.__ft = [];
    window.__ftOn = true;
    let last = 0;
    const f = (t) => {
      if (last) window.__ft.push(t - last);
      last = t;
      if (window.__ftOn) requestAnimationFrame(f);
    };
    requestAnimationFrame(f);
  });
  await during();
  return page.evaluate(() => {
    window.__ftOn = false;
    return window.__ft;
  });
}

// A node near the middle of the canvas, found with the mouse.
async function nodeNearCentre(page) {
  const box = await page.locator('.graph-canvas').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  for (let k = 0; k < 600; k++) {
    const a = k * 0.5;
    const r = 3 * Math.sqrt(k) * 4;
    const x = cx + r * Math.cos(a);
    const y = cy + r * Math.sin(a);
    await page.mouse.move(x, y);
    if (/is-hovering-node/.test((await page.locator('.graph-canvas').getAttribute('class')) ?? '')) return [x, y];
  }
  return null;
}

const args = [...chromiumArgs, flat ? '--disable-webgl' : '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
for (const n of sizes) {
  const home = mkdtempSync(join(tmpdir(), 'quill-graph-bench-'));
  const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
  const vault = join(home, 'Documents', 'vault');
  mkdirSync(vault, { recursive: true });
  makeVault(vault, n);
  const host = startHost(home);
  const context = await chromium.launchPersistentContext(userData, {
    executablePath: '/usr/bin/chromium', headless: true, args, viewport: { width: 1200, height: 760 },
  });
  try {
    const page = await context.newPage();
    await page.goto(await host.url);
    await openVault(page, vault);
    await page.reload();
    await showNotes(page);
    await page.locator('.tree-row').first().waitFor({ timeout: 300_000 });
    await page.waitForFunction(async (n) => (await window.__QUILL__.invoke('list_note_titles', { expectedEpoch: null })).length === n,
      n, { timeout: 600_000, polling: 1000 });

    const start = await page.evaluate(() => performance.now());
    await page.keyboard.press('Control+g');
    const marks = await page.waitForFunction(() => {
      const m = (name) => performance.getEntriesByName(`pelmar:graph:${name}`)[0]?.startTime;
      return m('first-frame') && m('settled') ? [m('first-frame'), m('settled')] : null;
    }, null, { timeout: 900_000, polling: 200 }).then((h) => h.jsonValue());
    const line = await page.locator('.graph-diag').textContent();
    const counts = await page.locator('.graph-counts').textContent();

    const idle = await frameTimes(page, () => page.waitForTimeout(3000));
    let drag = [];
    const at = await nodeNearCentre(page);
    if (at) {
      drag = await frameTimes(page, async () => {
        await page.mouse.down();
        for (let k = 1; k <= 90; k++) await page.mouse.move(at[0] + 80 * Math.sin(k / 9), at[1] + 60 * (1 - Math.cos(k / 9)));
        await page.mouse.up();
      });
    }
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const heap = metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0;

    // The commands behind a patch of 100 modified notes and behind a full load.
    const io = await page.evaluate(async (n) => {
      const q = window.__QUILL__;
      const paths = Array.from({ length: 100 }, (_, i) => Math.floor((i * n) / 100)).map((k) => `f${k % 50}/n${k}.md`);
      let t = performance.now();
      const metas = await Promise.all(paths.map((path) => q.invoke('get_note_meta', { path })));
      await q.invoke('graph_edges_for', { noteIds: metas.map((m) => m.id) });
      const patch = performance.now() - t;
      t = performance.now();
      await Promise.all([q.invoke('list_note_titles', { expectedEpoch: null }), q.invoke('graph_edges', {})]);
      return { patch, full: performance.now() - t };
    }, n);

    console.log(`${n} notes (${counts}; ${flat ? '2D' : line.split(' · ').slice(0, 2).join(' · ')}):`);
    console.log(`  first frame ${ms(marks[0] - start)}, calm layout ${ms(marks[1] - start)} after Ctrl+G`);
    console.log(`  frames idle p50 ${ms(pct(idle, 0.5))} p95 ${ms(pct(idle, 0.95))}` +
      (drag.length ? `; dragging a node p50 ${ms(pct(drag, 0.5))} p95 ${ms(pct(drag, 0.95))}` : '; no node found to drag'));
    console.log(`  JS heap ${(heap / 1048576).toFixed(0)} MiB; commands: patch of 100 notes ${ms(io.patch)}, full load ${ms(io.full)}`);
  } finally {
    await context.close();
    await host.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  }
}
