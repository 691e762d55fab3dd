// Note editor benchmark on the headless host: open-to-ready (tree click to the
// editor's ready marker) and keystroke latency (key press to the frame after the
// change) for notes of 1 MB, 5 MB and 10 MiB. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/editor_bench.mjs [bytes...]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, startHost } from '../../web/e2e/support.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (!sizes.length) sizes.push(10_000, 1_000_000, 5_000_000, 10 * 1024 * 1024);
const KEYS = 60;

// Markdown of about `bytes` bytes: sections of a heading, paragraphs, a list and a code block.
function note(bytes) {
  const section = (i) =>
    `## Section ${i}\n\nA paragraph of ordinary prose with **bold**, *emphasis*, a [[Wiki link]] and a #tag in it, ` +
    `long enough to wrap across the editor column once or twice.\n\n- first item\n- second item\n  - nested item\n\n` +
    '```js\nconst x = ' + i + ';\n```\n\n';
  let out = '# Big note\n\n';
  for (let i = 0; out.length < bytes; i++) out += section(i);
  return out.slice(0, bytes);
}

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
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
  await page.goto(url);
  await page.waitForFunction(() => !!window.__QUILL__);
  await page.evaluate((p) => window.__QUILL__.invoke('open_vault', { path: p }), vault);
  await page.reload();
  await page.locator(row('small.md')).waitFor({ timeout: 60_000 });
  await page.waitForTimeout(3000); // first indexing pass

  async function open(name) {
    await page.locator(row('small.md')).click();
    await page.locator('.note-editor[data-ready="true"][data-path="small.md"]').waitFor({ timeout: 60_000 });
    const t0 = Date.now();
    await page.locator(row(name)).click();
    const ready = page.locator(`.note-editor[data-ready="true"][data-path="${name}"]`);
    await ready.waitFor({ timeout: 300_000 });
    return [Date.now() - t0, Number(await ready.getAttribute('data-open-ms'))];
  }

  console.log('size        open (first, editor part)  open (again, editor part)  key p50   key p95');
  for (const [i, name] of names.entries()) {
    const first = await open(name);
    const again = await open(name);
    await page.locator('.note-editor .cm-content').click();
    await page.evaluate(() => {
      window.__keyLat = [];
      document.querySelector('.note-editor .cm-content').addEventListener('keydown', (e) => {
        const t = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keyLat.push(performance.now() - t), 0));
      }, true);
    });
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
} finally {
  await context.close();
  await host.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
