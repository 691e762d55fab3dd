// Note editor benchmark on the headless host: open-to-ready (tree click to the
// editor's ready marker) and keystroke latency (key press to the frame after the
// change) for notes of 1 MB, 5 MB and 10 MiB; then typing at a steady pace that
// lets every key be saved: key press to the frame while saves run, and key press
// to the key's byte reaching the note file on disk; for notes of 1 MB and more
// also once the editor's first parse of the note is done (typing right after
// opening shares the page with that parse). Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/editor_bench.mjs [bytes...]
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, startHost } from '../../web/e2e/support.mjs';
import { note, openFromSmall, pct, showVault } from './common.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (!sizes.length) sizes.push(10_000, 1_000_000, 5_000_000, 10 * 1024 * 1024);
const KEYS = 60;
// Saved typing: one key every PACE ms, slower than the bridge's write delay.
const SAVED_KEYS = 16;
const PACE = 450;
// How long a note stays open before the settled run (the editor parses a large note in the background).
const SETTLE = 35_000;

const ms = (x) => `${Math.round(x)} ms`;

const home = mkdtempSync(join(tmpdir(), 'quill-editor-bench-'));
const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
const vault = join(home, 'Documents', 'vault');
mkdirSync(vault, { recursive: true });
writeFileSync(join(vault, 'small.md'), '# Small\n\ntext\n');
const names = sizes.map((b) => `big-${b}.md`);
sizes.forEach((b, i) => writeFileSync(join(vault, names[i]), note(b)));

const host = startHost(home);
const url = await host.url;
const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
const row = (p) => `.tree-row[data-tree-path="${p}"], button.tree-row[title="${p}"]`;
try {
  const page = await context.newPage();
  await showVault(page, url, vault, 'small.md');
  await page.waitForTimeout(3000); // first indexing pass

  async function open(name) {
    const { ms, ready } = await openFromSmall(page, row, name);
    return [ms, Number(await ready.getAttribute('data-open-ms'))];
  }

  // Frame latency of every key typed from now on.
  async function watchKeys() {
    await page.evaluate(() => {
      window.__keyLat = [];
      document.querySelector('.note-editor .cm-content').addEventListener('keydown', (e) => {
        const t = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keyLat.push(performance.now() - t), 0));
      }, true);
    });
  }

  // Types SAVED_KEYS one-byte keys at the end of the note, PACE ms apart, and
  // notes when the file on disk first holds each one.
  async function savedTyping(name) {
    const file = join(vault, name);
    await page.locator('.note-editor .cm-content').click();
    await page.keyboard.press('Control+End');
    await watchKeys();
    const base = statSync(file).size;
    const pressed = [];
    const reached = [];
    const poll = setInterval(() => {
      const n = statSync(file, { throwIfNoEntry: false })?.size - base;
      for (let k = reached.length; k < n && k < pressed.length; k++) reached.push(performance.now() - pressed[k]);
    }, 2);
    const start = performance.now();
    for (let k = 0; k < SAVED_KEYS; k++) {
      const due = start + k * PACE;
      if (due > performance.now()) await new Promise((ok) => setTimeout(ok, due - performance.now()));
      pressed.push(performance.now());
      await page.keyboard.press('KeyQ');
    }
    const end = performance.now() + 60_000;
    while (reached.length < SAVED_KEYS && performance.now() < end) await new Promise((ok) => setTimeout(ok, 20));
    clearInterval(poll);
    const frames = await page.evaluate(() => window.__keyLat);
    return { frames, disk: reached };
  }

  console.log('size        open (first, editor part)  open (again, editor part)  key p50   key p95');
  for (const [i, name] of names.entries()) {
    const first = await open(name);
    const again = await open(name);
    await page.locator('.note-editor .cm-content').click();
    await watchKeys();
    for (let k = 0; k < KEYS; k++) {
      await page.keyboard.press(k % 10 === 9 ? 'Space' : 'KeyA');
      await page.waitForTimeout(30);
    }
    await page.waitForTimeout(500);
    const lat = await page.evaluate(() => window.__keyLat);
    const mb = sizes[i] < 100_000 ? `${(sizes[i] / 1000).toFixed(0)} kB` : (sizes[i] / 1_048_576).toFixed(1) + ' MiB';
    const both = ([all, part]) => `${ms(all)} (${ms(part)})`.padEnd(27);
    console.log(`${mb.padEnd(12)}${both(first)}${both(again)}${ms(pct(lat, 0.5)).padEnd(10)}${ms(pct(lat, 0.95))}`);
    await page.waitForTimeout(1500); // let the write and the log settle before the next note
  }

  console.log(`\ntyping one key every ${PACE} ms, each saved (${SAVED_KEYS} keys)`);
  console.log('size                frame p50  frame p95  to disk p50  to disk p95');
  const runs = names.map((name, i) => [name, i, false]);
  names.forEach((name, i) => sizes[i] >= 1_000_000 && runs.push([name, i, true]));
  for (const [name, i, settled] of runs) {
    await open(name);
    if (settled) await page.waitForTimeout(SETTLE);
    const { frames, disk } = await savedTyping(name);
    const mb = sizes[i] < 100_000 ? `${(sizes[i] / 1000).toFixed(0)} kB` : (sizes[i] / 1_048_576).toFixed(1) + ' MiB';
    const label = settled ? `${mb}, open ${SETTLE / 1000} s` : mb;
    const lost = disk.length < SAVED_KEYS ? ` (${SAVED_KEYS - disk.length} keys never reached disk)` : '';
    console.log(`${label.padEnd(20)}${ms(pct(frames, 0.5)).padEnd(11)}${ms(pct(frames, 0.95)).padEnd(11)}` +
      `${ms(pct(disk, 0.5)).padEnd(13)}${ms(pct(disk, 0.95))}${lost}`);
    await page.waitForTimeout(1500);
  }
} finally {
  await context.close();
  await host.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
