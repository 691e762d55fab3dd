// End-to-end: the graph view against the headless host and the real back end,
// on vaults the tests write; Chromium draws WebGL2 on SwiftShader.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, chromiumArgs, expectOn, launchBrowser, openVault, pageErrors, shot, untilOn } from './support.mjs';

const gpuArgs = [...chromiumArgs, '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];

// Note → the notes it links to; a self-link and a repeated link count once or not at all.
const NOTES = {
  'Alpha.md': ['Beta', 'Gamma', 'Beta', 'Alpha'],
  'Beta.md': ['Gamma'],
  'Projects/Gamma.md': [],
  'Projects/Delta.md': ['Alpha'],
  'Lonely.md': [],
};

function writeNote(vault, path, links) {
  mkdirSync(join(vault, path, '..'), { recursive: true });
  const name = path.split('/').pop().replace(/\.md$/, '');
  writeFileSync(join(vault, path), `# ${name}\n\n${links.map((l) => `[[${l}]]`).join(' ')}\n`);
}

// What the header should say for the notes on disk: linked notes of all notes, distinct links.
function expectedCounts(vault) {
  const names = new Map(Object.keys(NOTES).map((p) => [p.split('/').pop().replace(/\.md$/, ''), p]));
  const edges = new Set();
  for (const path of names.values()) {
    for (const m of readFileSync(join(vault, path), 'utf8').matchAll(/\[\[([^\]]+)\]\]/g)) {
      const target = names.get(m[1]);
      if (target && target !== path) edges.add(`${path}→${target}`);
    }
  }
  const linked = new Set([...edges].flatMap((e) => e.split('→')));
  const total = names.size;
  const notes = linked.size < total ? `${linked.size} of ${total} notes` : `${total} notes`;
  return `${notes} · ${edges.size} ${edges.size === 1 ? 'link' : 'links'}`;
}

async function openWorkspace(page, launchUrl, vault, firstNote, timeout = 20_000) {
  await page.goto(launchUrl);
  assert.equal(await openVault(page, vault), undefined);
  await page.reload();
  await page.locator(firstNote ? `.tree-row[data-tree-path="${firstNote}"]` : '.tree-row').first().waitFor({ timeout });
}

const counts = (page) => page.locator('.graph-counts').textContent().catch(() => null);

// Sweeps the real mouse over the canvas row by row until the tooltip names `title`;
// answers the point where it does. Big nodes (the largest node size) keep it short.
async function findNode(page, title, step = 80) {
  await page.evaluate(() => {
    if (window.__graphHits) return;
    window.__graphHits = {};
    const tip = document.querySelector('.graph-tooltip');
    window.addEventListener('pointermove', (e) => {
      if (tip && !tip.hidden) window.__graphHits[tip.textContent] = [e.clientX, e.clientY];
    });
  });
  const box = await page.locator('.graph-canvas').boundingBox();
  for (let pass = 0; pass < 3; pass++) {
    await page.evaluate(() => (window.__graphHits = {}));
    for (let y = box.y + 56; y < box.y + box.height - 24; y += step) {
      await page.mouse.move(box.x + 4, y);
      await page.mouse.move(box.x + box.width - 4, y, { steps: Math.round(box.width / step) });
      const hit = await page.evaluate((t) => window.__graphHits[t], title);
      if (!hit) continue;
      await page.mouse.move(hit[0], hit[1]);
      const tip = page.locator('.graph-tooltip');
      if ((await tip.isVisible()) && (await tip.textContent()) === title) return hit;
    }
  }
  throw new Error(`no node titled ${title} under the mouse`);
}

describe('graph view', { timeout: 240_000 }, () => {
  let browser, launchUrl, vault;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-graph-e2e-', ...appWindow, args: gpuArgs });
    vault = join(browser.home, 'Documents', 'vault');
    for (const [path, links] of Object.entries(NOTES)) writeNote(vault, path, links);
    launchUrl = await browser.startHost().url;
  });
  after(() => browser?.close());

  it('opens with Ctrl+G and the title-bar button, counts the notes and links on disk, draws on WebGL2 and closes with Escape', async () => {
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await openWorkspace(page, launchUrl, vault, 'Alpha.md');
    await page.evaluate(() => document.activeElement?.blur());

    await page.keyboard.press('Control+g');
    const view = page.getByRole('dialog', { name: 'Graph view' });
    await view.waitFor();
    const want = expectedCounts(vault);
    assert.equal(want, '4 of 5 notes · 4 links');
    await untilOn(page, async () => (await counts(page)) === want, `the header to say "${want}"`);
    const diag = page.locator('.graph-diag');
    await untilOn(page, async () => (await diag.textContent()).startsWith('webgl ✓ · nodes 4'), 'the WebGL diagnostic line');
    assert.equal(await page.locator('.graph-fallback').count(), 0);
    // The window buttons turn white on the graph's background.
    const wc = await page.locator('.wc-btn').first().evaluate((b) => [getComputedStyle(b).color, getComputedStyle(b).backgroundColor]);
    assert.deepEqual(wc, ['rgb(255, 255, 255)', 'rgb(8, 9, 16)']);
    await shot(page, 'graph-light');
    await page.getByRole('button', { name: 'Graph settings' }).click();
    await page.getByRole('complementary', { name: 'Graph settings' }).waitFor();
    await shot(page, 'graph-settings-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await untilOn(page, () => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), 'the dark theme');
    await shot(page, 'graph-settings-dark');
    await page.getByRole('button', { name: 'Graph settings' }).click();
    await shot(page, 'graph-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-graph-open')), false);
    await shot(page, 'graph-button-light');

    // On Linux the button sits in the title-bar tools, as on Windows.
    const button = page.locator('.titlebar-tools').getByRole('button', { name: 'Open graph view' });
    assert.equal(await button.getAttribute('title'), 'Graph view (Ctrl+G)');
    await button.click();
    await view.waitFor();
    await untilOn(page, async () => (await counts(page)) === want, 'the counts again');
    await page.keyboard.press('Control+g');
    await view.waitFor({ state: 'detached' });
    await button.click();
    await page.getByRole('button', { name: 'Close graph' }).click();
    await view.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('changes its counts when links and notes change on disk', async () => {
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await openWorkspace(page, launchUrl, vault, 'Alpha.md');
    await page.keyboard.press('Control+g');
    await untilOn(page, async () => (await counts(page)) === expectedCounts(vault), 'the first counts');

    // A modified note patches the graph: one more link.
    NOTES['Beta.md'] = ['Gamma', 'Delta'];
    writeNote(vault, 'Beta.md', NOTES['Beta.md']);
    await untilOn(page, async () => (await counts(page)) === '4 of 5 notes · 5 links', 'a fifth link', 20_000);
    // The unlinked note gets a link and shows.
    NOTES['Lonely.md'] = ['Alpha'];
    writeNote(vault, 'Lonely.md', NOTES['Lonely.md']);
    await untilOn(page, async () => (await counts(page)) === '5 notes · 6 links', 'the once unlinked note', 20_000);
    // A new note is a full reload.
    NOTES['Fresh.md'] = ['Alpha', 'Beta'];
    writeNote(vault, 'Fresh.md', NOTES['Fresh.md']);
    assert.equal(expectedCounts(vault), '6 notes · 8 links');
    await untilOn(page, async () => (await counts(page)) === '6 notes · 8 links', 'the new note', 20_000);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('drags a node without opening it, and a click (a move under 4 px) opens the note and closes the graph', async () => {
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await openWorkspace(page, launchUrl, vault, 'Alpha.md');
    await page.keyboard.press('Control+g');
    const view = page.getByRole('dialog', { name: 'Graph view' });
    await untilOn(page, async () => (await counts(page)) === expectedCounts(vault), 'the counts');
    // Large nodes close together are the easiest to hit.
    await page.getByRole('button', { name: 'Graph settings' }).click();
    for (const [name, key, value] of [['Node size', 'End', '4.0'], ['Link distance', 'Home', '1.0']]) {
      await page.getByRole('slider', { name }).focus();
      await page.keyboard.press(key);
      const shown = page.locator('.graph-slider', { has: page.getByRole('slider', { name }) }).locator('output');
      await untilOn(page, async () => (await shown.textContent()) === value, `${name} at ${value}`);
    }
    await page.getByRole('button', { name: 'Graph settings' }).click();
    await shot(page, 'graph-big-nodes');

    let [x, y] = await expectOn(page, 'the node "Gamma" under the mouse', () => findNode(page, 'Gamma'));
    await page.mouse.down();
    await page.mouse.move(x + 40, y + 30, { steps: 6 });
    await page.mouse.up();
    assert.equal(await view.count(), 1, 'a drag keeps the graph open');

    // The drag set the layout moving again: press only once Beta stays under the pointer for ten frames.
    // (Two sweeps finding the same spot is not a test of rest: the sweep's grid and the tooltip's lag decide that.)
    const tip = page.locator('.graph-tooltip');
    [x, y] = await untilOn(page, async () => {
      const at = await findNode(page, 'Beta').catch(() => null);
      if (!at) return null;
      for (let i = 0; i < 10; i++) {
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
        await page.mouse.move(at[0] + (i % 2), at[1]);
        if (!(await tip.isVisible()) || (await tip.textContent()) !== 'Beta') return null;
      }
      return at;
    }, 'the node "Beta" at rest under the mouse', 30_000);
    assert.match(await page.locator('.graph-canvas').getAttribute('class'), /is-hovering-node/);
    await page.mouse.down();
    await page.mouse.move(x + 2, y + 1);
    await page.mouse.up();
    await view.waitFor({ state: 'detached' });
    const tab = page.getByRole('tab', { selected: true });
    await untilOn(page, async () => (await tab.getAttribute('title').catch(() => null)) === 'Beta.md', 'the note Beta open');
    await untilOn(page, async () => (await page.locator('.cm-note-title-input').inputValue().catch(() => '')) === 'Beta', 'the title Beta');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('graph view without WebGL', { timeout: 120_000 }, () => {
  it('shows the capped 2D picture and says why', async () => {
    const browser = await launchBrowser({ home: 'quill-graph-2d-', ...appWindow, args: [...chromiumArgs, '--disable-webgl'] });
    try {
      const vault = join(browser.home, 'Documents', 'vault');
      for (const [path, links] of Object.entries(NOTES)) writeNote(vault, path, links);
      const launchUrl = await browser.startHost().url;
      const page = await browser.context.newPage();
      const errors = pageErrors(page);
      const logged = [];
      page.on('console', (m) => logged.push(m.text()));
      await openWorkspace(page, launchUrl, vault, 'Alpha.md');
      await page.keyboard.press('Control+g');
      const note = page.locator('.graph-fallback');
      await note.waitFor();
      assert.equal(await note.textContent(), 'WebGL unavailable — showing capped 2D fallback. WebGL2 is not available');
      assert.ok(logged.some((l) => l.startsWith('[graph] WebGL init failed:')), logged.join('\n'));
      await untilOn(page, async () => (await counts(page)) === expectedCounts(vault), 'the counts in 2D');
      await shot(page, 'graph-2d');
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });
});
