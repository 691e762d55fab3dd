// Key latency and open time of the note editor against a bare CodeMirror
// editor (no bridge, no live preview, no saving) holding the same text in the
// same page, on the headless host. Key latency is key press to the frame
// after it, for notes of 1 MB and 5 MB: typed one key every PACE ms (each key
// saved before the next: the save is part of what the page does meanwhile)
// and in a burst of BURST keys 30 ms apart (past the bridge's snapshot of the
// log). The same bare editor with CodeMirror's Markdown language (and its code languages) shows
// what of the cost is the parser's own: app against it is the part of ours. Open time, medians of
// OPENS notes of each size: the tree row's mousedown to the first frame after the editor's ready
// marker, timed in the page, for a note opened the first time (filled from its file) and again
// (from its stored state), against both bare editors made with the note's text to their first
// frame, the text fetched over the same transport as the app's (the host's `read_note` from the
// page) and in memory; the ratios show what of the open is ours beyond bringing the text in. The
// driver's count (click call to the marker seen, first opens) comes last: it adds the driver's
// checks and polling. Before any figure, the app opens a note of 300 KB and both bare editors are
// made once, so the workers, chunks and compiled code a first large note brings are in. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/keys_bench.mjs [bytes...]
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, startHost } from '../../web/e2e/support.mjs';
import { median, note, openFromSmall, pct, showVault } from './common.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (!sizes.length) sizes.push(1_000_000, 5_000_000);
const PACE = 400;
const PACED_KEYS = 25;
const BURST = 70;
const OPENS = 3;
const web = resolve(import.meta.dirname, '../../web');

// The bare editor, bundled from the front end's own CodeMirror packages.
function bareBundle(dir) {
  symlinkSync(join(web, 'node_modules'), join(dir, 'node_modules'));
  writeFileSync(join(dir, 'bare.mjs'), `
import { EditorView, keymap } from '@codemirror/view';
import { EditorState } from '@codemirror/state';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { languages } from '@codemirror/language-data';
const base = () => [history(), keymap.of([...defaultKeymap, ...historyKeymap])];
window.__bare = (parent, doc) => new EditorView({ parent, state: EditorState.create({ doc, extensions: base() }) });
window.__bareMd = (parent, doc) =>
  new EditorView({ parent, state: EditorState.create({ doc, extensions: [base(), markdown({ base: markdownLanguage, codeLanguages: languages })] }) });
`);
  execFileSync(join(web, 'node_modules/.bin/rolldown'), [join(dir, 'bare.mjs'), '--file', join(dir, 'bare.js'), '--format', 'iife'], { stdio: 'ignore' });
  return readFileSync(join(dir, 'bare.js'), 'utf8');
}

const home = mkdtempSync(join(tmpdir(), 'quill-keys-bench-'));
const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
const vault = join(home, 'Documents', 'vault');
mkdirSync(vault, { recursive: true });
writeFileSync(join(vault, 'small.md'), '# Small\n\ntext\n');
const names = sizes.map((b) => `big-${b}.md`);
const texts = sizes.map((b) => note(b));
names.forEach((n, i) => writeFileSync(join(vault, n), texts[i]));
const copies = (i) => Array.from({ length: OPENS }, (_, r) => `open-${sizes[i]}-${r}.md`);
sizes.forEach((_, i) => copies(i).forEach((n) => writeFileSync(join(vault, n), texts[i])));
const warm = note(300_000);
writeFileSync(join(vault, 'warm.md'), warm);
const bare = bareBundle(home);

const host = startHost(home);
const url = await host.url;
// The page's policy allows its own scripts only; the bare editor comes in as an inline one.
const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs, bypassCSP: true });
const row = (p) => `.tree-row[data-tree-path="${p}"]`;
const ms = (x) => `${Math.round(x)} ms`.padEnd(9);
const ratio = (a, b) => `${(a / b).toFixed(1)}×`.padEnd(7);
try {
  const page = await context.newPage();
  await showVault(page, url, vault, 'small.md');
  await page.addScriptTag({ content: bare });
  await page.waitForTimeout(3000); // first indexing pass

  // The bare editor (`__bare` or `__bareMd`) over the editor pane; answers the milliseconds to its first frame.
  // With `fetch` the note's text is first read from the host (`text` is then its path).
  const openBare = (text, make, fetch = false) =>
    page.evaluate(async ([text, make, fetch]) => {
      document.querySelector('#bare-host')?.remove();
      const box = document.querySelector('.editor-area').getBoundingClientRect();
      const el = Object.assign(document.createElement('div'), { id: 'bare-host' });
      Object.assign(el.style, { position: 'fixed', left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`,
        height: `${box.height}px`, background: 'white', zIndex: 1000, overflow: 'hidden', display: 'flex' });
      document.body.append(el);
      const t0 = performance.now();
      // As the app reads a large note: its arguments as a Blob, which goes by the page's fetch.
      const doc = fetch ? await window.__QUILL__.invoke('read_note', new Blob([JSON.stringify({ path: text, expectedEpoch: null })], { type: 'application/json' })) : text;
      const view = window[make](el, doc);
      view.dom.style.flex = '1';
      await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
      window.__bareView = view;
      return performance.now() - t0;
    }, [text, make, fetch]);

  // Frame latency of each key typed into `content` (a selector) from now on: PACE-spaced keys, then a burst.
  async function typeInto(content) {
    await page.locator(content).click();
    await page.keyboard.press('Control+End');
    await page.evaluate((sel) => {
      window.__keyLat = [];
      document.querySelector(sel).addEventListener('keydown', (e) => {
        const t = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keyLat.push(performance.now() - t), 0));
      }, true);
    }, content);
    const start = performance.now();
    for (let k = 0; k < PACED_KEYS; k++) {
      const due = start + k * PACE;
      if (due > performance.now()) await new Promise((ok) => setTimeout(ok, due - performance.now()));
      await page.keyboard.press('KeyQ');
    }
    await page.waitForTimeout(1000);
    const paced = await page.evaluate(() => window.__keyLat.splice(0));
    for (let k = 0; k < BURST; k++) {
      await page.keyboard.press(k % 10 === 9 ? 'Space' : 'KeyA');
      await page.waitForTimeout(30);
    }
    await page.waitForTimeout(1500);
    return { paced, burst: await page.evaluate(() => window.__keyLat.splice(0)) };
  }

 // Warm-up (see the header).
  await openFromSmall(page, row, 'warm.md');
  for (const make of ['__bare', '__bareMd'])
    for (const fetch of [false, true]) {
      await openBare(fetch ? 'warm.md' : warm, make, fetch);
      await page.evaluate(() => {
        window.__bareView.destroy();
        document.querySelector('#bare-host').remove();
      });
    }
  await page.waitForTimeout(1500);

  console.log('size     typing                      app p50  app p99  bare p50 bare p99 ratio p50 ratio p99 md p50   md p99   app/md p50 app/md p99');
  const opens = [];
  for (const [i, name] of names.entries()) {
    const label = `${(sizes[i] / 1_000_000).toFixed(0)} MB`.padEnd(9);
    await openFromSmall(page, row, name);
    const app = await typeInto('.note-editor .cm-content');
    await page.waitForTimeout(1500); // the last save and snapshot settle
    const typeBare = async (make) => {
      const open = await openBare(texts[i], make);
      const keys = await typeInto('#bare-host .cm-content');
      await page.evaluate(() => {
        window.__bareView.destroy();
        document.querySelector('#bare-host').remove();
      });
      return { open, keys };
    };
    const b = await typeBare('__bare');
    const m = await typeBare('__bareMd');
    for (const kind of ['paced', 'burst']) {
      const what = kind === 'paced' ? `one key every ${PACE} ms, saved` : `${BURST} keys 30 ms apart`;
      const [a50, a99] = [pct(app[kind], 0.5), pct(app[kind], 0.99)];
      const [b50, b99, m50, m99] = [pct(b.keys[kind], 0.5), pct(b.keys[kind], 0.99), pct(m.keys[kind], 0.5), pct(m.keys[kind], 0.99)];
      console.log(`${label}${what.padEnd(28)}${ms(a50)}${ms(a99)}${ms(b50)}${ms(b99)}${ratio(a50, b50)}   ${ratio(a99, b99)}   ${ms(m50)}${ms(m99)}${ratio(a50, m50)}    ${ratio(a99, m99)}`);
    }
  }
  for (const [i] of names.entries()) {
    const label = `${(sizes[i] / 1_000_000).toFixed(0)} MB`.padEnd(9);
    const t = { first: [], again: [], driver: [], bare: [], md: [], bareMem: [], mdMem: [] };
    for (const name of copies(i)) {
      const first = await openFromSmall(page, row, name);
      t.first.push(first.ms);
      t.driver.push(first.driverMs);
      await page.waitForTimeout(1500); // its first snapshot is stored
      t.again.push((await openFromSmall(page, row, name)).ms);
      // The bare editors on a quiet page: the large note's editor, still parsing, gives way to the small one's.
      await page.locator(row('small.md')).click();
      await page.locator('.note-editor[data-ready="true"][data-path="small.md"]').waitFor({ timeout: 60_000 });
      await page.waitForTimeout(1500);
      for (const [k, make, fetch] of [['bare', '__bare', true], ['md', '__bareMd', true], ['bareMem', '__bare', false], ['mdMem', '__bareMd', false]]) {
        t[k].push(await openBare(fetch ? name : texts[i], make, fetch));
        await page.evaluate(() => {
          window.__bareView.destroy();
          document.querySelector('#bare-host').remove();
        });
      }
    }
    const m = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)]));
    opens.push([label, m]);
  }
  console.log(`\nopen, medians of ${OPENS}      text fetched from the host                            text in memory`);
  console.log('size     first     again     bare      md        first/bare first/md again/md   bare      md        first/md   first (driver)');
  for (const [label, m] of opens)
    console.log(`${label}${ms(m.first)} ${ms(m.again)} ${ms(m.bare)} ${ms(m.md)} ${ratio(m.first, m.bare)}    ${ratio(m.first, m.md)}  ${ratio(m.again, m.md)}  ${ms(m.bareMem)} ${ms(m.mdMem)} ${ratio(m.first, m.mdMem)}    ${ms(m.driver)}`);
} finally {
  await context.close();
  await host.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
