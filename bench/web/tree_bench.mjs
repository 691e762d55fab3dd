// File tree benchmark on the headless host: `list_tree` time, first paint of the
// tree, scroll frame times and "Expand all folders" against one `list_tree` plus one
// render of every row (goal: at most 2×), for generated vaults of 10k, 50k and 100k entries.
// Not run by CI. Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/tree_bench.mjs [sizes...]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, showNotes, startHost } from '../../web/e2e/support.mjs';
import { median, openVault, pct } from './common.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (!sizes.length) sizes.push(10_000, 50_000, 100_000);

// `entries` files and folders: 1% folders at the root holding the notes, plus as many
// loose notes at the root, so the first level alone is large.
function makeVault(dir, entries) {
  const folders = Math.max(1, Math.round(entries / 100));
  const rootFiles = Math.round(entries * 0.1);
  const perFolder = Math.floor((entries - folders - rootFiles) / folders);
  for (let f = 0; f < folders; f++) {
    const fd = join(dir, `Folder ${f}`);
    mkdirSync(fd, { recursive: true });
    for (let i = 0; i < perFolder; i++) writeFileSync(join(fd, `Note ${i}.md`), '');
  }
  for (let i = 0; i < rootFiles; i++) writeFileSync(join(dir, `Loose ${i}.md`), '');
  return folders + rootFiles + folders * perFolder;
}


for (const n of sizes) {
  const home = mkdtempSync(join(tmpdir(), 'quill-tree-bench-'));
  const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
  const vault = join(home, 'Documents', 'vault');
  mkdirSync(vault, { recursive: true });
  const made = makeVault(vault, n);
  const host = startHost(home);
  const url = await host.url;
  const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
  try {
    const page = await context.newPage();
    await page.goto(url);
    await openVault(page, vault);
    // Let the first indexing pass settle before timing.
    await page.waitForTimeout(2000);
    const listTree = [];
    for (let i = 0; i < 5; i++) {
      listTree.push(await page.evaluate(async () => {
        const t0 = performance.now();
        await window.__QUILL__.invoke('list_tree', { expectedEpoch: null });
        return performance.now() - t0;
      }));
    }
    const paints = [];
    for (let i = 0; i < 3; i++) {
      await page.reload();
      // the tree paints behind the agent workspace the app starts in
      await page.locator('.tree-row').first().waitFor({ state: 'attached', timeout: 120_000 });
      paints.push(await page.evaluate(() => {
        const m = performance.getEntriesByName('pelmar:boot:tree-ready')[0];
        return { ready: m?.startTime ?? NaN, painted: performance.getEntriesByName('pelmar:boot:tree-painted')[0]?.startTime ?? NaN, now: performance.now() };
      }));
    }
    await showNotes(page);
    // Scroll the tree list by ten rows per frame for 240 frames.
    const frames = await page.evaluate(async () => {
      const el = document.querySelector('.tree-list');
      const out = [];
      let last = performance.now();
      for (let i = 0; i < 240; i++) {
        el.scrollTop += 320;
        await new Promise((r) => requestAnimationFrame(r));
        const now = performance.now();
        out.push(now - last);
        last = now;
      }
      return out;
    });
    // Opening every folder against its floor in the same page: one `list_tree` of the
    // whole vault plus one render of all its rows (a sort change re-flattens every row).
    const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const floorList = await page.evaluate(async () => {
      const t0 = performance.now();
      await window.__QUILL__.invoke('list_tree', { expectedEpoch: null });
      return performance.now() - t0;
    });
    const expandMs = await page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector('button[aria-label="Expand all folders"]').click();
      while (!(document.querySelector('button[aria-label="Collapse all folders"]') && document.querySelector('.tree-row[aria-level="2"]'))) {
        await new Promise((r) => setTimeout(r, 5));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - t0;
    });
    await frame();
    await page.getByRole('button', { name: 'Sort notes' }).click();
    const sortItem = page.getByRole('menuitemradio').filter({ hasText: 'Name (Z–A)' });
    await sortItem.waitFor();
    const renderMs = await sortItem.evaluate(async (el) => {
      const t0 = performance.now();
      el.click();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - t0;
    });
    const rowsShown = await page.locator('.tree-row').count();
    console.log(JSON.stringify({
      entries: made,
      listTreeMs: { median: +median(listTree).toFixed(1), all: listTree.map((x) => +x.toFixed(1)) },
      treeReadyMs: paints.map((p) => +p.ready.toFixed(0)),
      treePaintedMs: paints.map((p) => +p.painted.toFixed(0)),
      firstRowSeenMs: paints.map((p) => +p.now.toFixed(0)),
      scrollFrameMs: { median: +median(frames).toFixed(2), p95: +pct(frames, 0.95).toFixed(2), max: +Math.max(...frames).toFixed(2) },
      expandAllMs: +expandMs.toFixed(0),
      expandFloorMs: { listTree: +floorList.toFixed(0), renderAllRows: +renderMs.toFixed(0) },
      expandRatio: +(expandMs / (floorList + renderMs)).toFixed(2),
      domRowsAfterExpand: rowsShown,
    }));
  } finally {
    await context.close();
    await host.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  }
}
