// Small pieces the page benchmarks share.
import { join } from 'node:path';
import { showNotes } from '../../web/e2e/support.mjs';

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

/** Markdown of about `bytes` bytes: sections of a heading, paragraphs, a list and a code block. */
export function note(bytes) {
  const section = (i) =>
    `## Section ${i}\n\nA paragraph of ordinary prose with **bold**, *emphasis*, a [[Wiki link]] and a #tag in it, ` +
    `long enough to wrap across the editor column once or twice.\n\n- first item\n- second item\n  - nested item\n\n` +
    '```js\nconst x = ' + i + ';\n```\n\n';
  let out = '# Big note\n\n';
  for (let i = 0; out.length < bytes; i++) out += section(i);
  return out.slice(0, bytes);
}

/** Once the app's page is loaded in `page`: opens `vault` through the page's own bridge. */
export async function openVault(page, vault) {
  await page.waitForFunction(() => !!window.__QUILL__);
  await page.evaluate((p) => window.__QUILL__.invoke('open_vault', { path: p }), vault);
}

/** Loads the app in `page`, opens `vault` and shows its notes; the tree row of `first` is up. */
export async function showVault(page, url, vault, first) {
  await page.goto(url);
  await openVault(page, vault);
  await page.reload();
  await showNotes(page);
  await page.locator(`.tree-row[data-tree-path="${first}"]`).waitFor({ timeout: 60_000 });
}

/**
 * Opens `name` by its tree row (`row` gives a row's selector), coming from small.md. Answers the
 * milliseconds from the row's mousedown to the first frame after the editor's ready marker, timed in
 * the page as the bare editors are (`ms`); the driver's own count, click call to the marker seen
 * (`driverMs`: it adds the driver's checks before the click and its polling, which waits for the
 * page's thread); and the marker.
 */
export async function openFromSmall(page, row, name) {
  await page.locator(row('small.md')).click();
  await page.locator('.note-editor[data-ready="true"][data-path="small.md"]').waitFor({ timeout: 60_000 });
  await page.evaluate((name) => {
    window.__openMs = new Promise((ok) => {
      let down = null;
      const onDown = (e) => (down ??= e.timeStamp);
      document.addEventListener('mousedown', onDown, true);
      const seen = new MutationObserver(() => {
        if (down === null || !document.querySelector(`.note-editor[data-ready="true"][data-path="${CSS.escape(name)}"]`)) return;
        seen.disconnect();
        document.removeEventListener('mousedown', onDown, true);
        requestAnimationFrame(() => setTimeout(() => ok(performance.now() - down), 0));
      });
      seen.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-ready'] });
    });
  }, name);
  const t0 = Date.now();
  await page.locator(row(name)).click();
  const ready = page.locator(`.note-editor[data-ready="true"][data-path="${name}"]`);
  await ready.waitFor({ timeout: 300_000 });
  const driverMs = Date.now() - t0;
  return { ms: await page.evaluate(() => window.__openMs), driverMs, ready };
}

// A CPU profile read as frames: self and total time per frame (ms), the busy
// time, and each sample's stack, leaf first.
export function profileFrames(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const label = (n) => {
    const f = n.callFrame;
    const file = f.url ? f.url.slice(f.url.lastIndexOf('/') + 1) : '';
    return `${f.functionName || '(anon)'} ${file}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
  };
  const self = new Map();
  const total = new Map();
  const add = (m, k, v) => m.set(k, (m.get(k) ?? 0) + v);
  const { samples, timeDeltas } = profile;
  const stack = (i) => {
    const chain = [];
    for (let id = samples[i]; id !== undefined; id = parent.get(id)) chain.push(label(byId.get(id)));
    return chain;
  };
  let busy = 0;
  for (let i = 0; i < samples.length; i++) {
    const dt = (timeDeltas[i + 1] ?? 0) / 1000;
    const n = byId.get(samples[i]);
    add(self, label(n), dt);
    if (n.callFrame.functionName !== '(idle)') busy += dt;
    for (const k of new Set(stack(i))) add(total, k, dt);
  }
  return { self, total, busy, stack, add, samples, timeDeltas };
}

// Where each sample of a CPU profile went, by the sources behind its frames: `maps` is a folder
// holding the page's chunks built with hidden source maps (the same chunk names as the page's).
// Answers the milliseconds per phase; a sample counts for the innermost frame of our own code, or
// failing that for the library of its innermost frame.
export async function profilePhases(profile, maps) {
  const { readdirSync, readFileSync } = await import('node:fs');
  const { SourceMapConsumer } = (await import('../../web/node_modules/source-map-js/source-map.js')).default;
  const consumers = new Map();
  for (const f of readdirSync(join(maps, 'assets')).filter((f) => f.endsWith('.js.map')))
    consumers.set(f.slice(0, -4), new SourceMapConsumer(JSON.parse(readFileSync(join(maps, 'assets', f), 'utf8'))));
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const source = new Map();
  const sourceOf = (n) => {
    if (source.has(n.id)) return source.get(n.id);
    const f = n.callFrame;
    const file = f.url.slice(f.url.lastIndexOf('/') + 1);
    const c = consumers.get(file);
    const s = c ? (c.originalPositionFor({ line: f.lineNumber + 1, column: f.columnNumber }).source ?? file) : file;
    const short = s.replace(/^.*?\/web\/(node_modules\/|src\/)/, '$1');
    source.set(n.id, short);
    return short;
  };
  const own = (s) => s.startsWith('src/');
  const lib = (s) =>
    /^node_modules\/(@codemirror|@lezer|crelt|style-mod|w3c-keyname)\//.test(s) ? 'CodeMirror' :
    /^node_modules\/y-codemirror/.test(s) ? 'Yjs binding' :
    /^node_modules\/(yjs|lib0)\//.test(s) ? 'Yjs' :
    /^node_modules\/(react|react-dom|scheduler|zustand)\//.test(s) ? 'React' :
    s === '' ? 'native' : s.startsWith('node_modules/') ? s.split('/')[1] : s;
  const GLUE = /^src\/editor\/(Editor\.tsx|createEditorState\.ts)$/;
  const phase = (leaf) => {
    const name = leaf.callFrame.functionName;
    if (['(idle)', '(program)', '(garbage collector)'].includes(name)) return name;
    const chain = [];
    for (let id = leaf.id; id !== undefined; id = parent.get(id)) chain.push(byId.get(id));
    const srcs = chain.map(sourceOf);
    const at = srcs.findIndex(own);
    const inner = srcs.find((s) => s !== '') ?? '';
    const library = lib(inner);
    if (at < 0) return library === 'native' ? `native ${name}` : library;
    const s = srcs[at];
    if (GLUE.test(s)) return library === 'CodeMirror' || library === 'Yjs binding' ? library : s.replace(/^src\//, 'ours: ');
    if (s.startsWith('src/editor/')) return `ours: editor extensions (${s.slice(11)})`;
    if (s.startsWith('src/bridge/')) return library === 'Yjs' ? 'ours: bridge, Yjs work' : `ours: bridge (${s.slice(11)})`;
    const react = srcs.slice(at).some((x) => lib(x) === 'React');
    return `ours: ${s.split('/')[1]}${react ? ' (React render)' : ''}`;
  };
  const out = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const k = phase(byId.get(profile.samples[i]));
    out.set(k, (out.get(k) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1000);
  }
  return out;
}
