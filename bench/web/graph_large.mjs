// The graph view on a vault too large for the page's own layout, on the headless
// host with Chromium on SwiftShader: 8,500 linked notes arranged in the layout
// worker until they settle; a worker that fails leaves the page to arrange the
// 8,000 most linked notes, and "Refresh graph" tries the worker again. Prints the
// time of each phase; any wrong count or page error fails the run. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/graph_large.mjs [notes]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { appWindow, chromiumArgs, launchBrowser, openVault, pageErrors, untilOn } from '../../web/e2e/support.mjs';

const N = Number(process.argv[2]) || 8500;
const CAP = 8000;
const gpuArgs = [...chromiumArgs, '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
const counts = (page) => page.locator('.graph-counts').textContent().catch(() => null);
const times = {};
const timed = async (name, fn) => {
  const t0 = performance.now();
  await fn();
  times[name] = Math.round(performance.now() - t0);
};

const browser = await launchBrowser({ home: 'quill-graph-big-', ...appWindow, args: gpuArgs });
try {
  const vault = join(browser.home, 'Documents', 'vault');
  mkdirSync(vault, { recursive: true });
  for (let i = 0; i < N; i++) writeFileSync(join(vault, `n${i}.md`), `[[n${(i + 1) % N}]]\n`);
  const launchUrl = await browser.startHost().url;
  const page = await browser.context.newPage();
  const errors = pageErrors(page);
  await timed('openAndIndexMs', async () => {
    await page.goto(launchUrl);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
    await page.locator('.tree-row').first().waitFor({ timeout: 120_000 });
    await untilOn(page, () => page.evaluate(async (n) => (await window.__QUILL__.invoke('list_note_titles', { expectedEpoch: null })).length === n, N),
      'all notes indexed', 120_000);
  });
  const arranging = page.getByText(`Arranging ${N} notes…`);
  await timed('workerArrangeMs', async () => {
    await page.keyboard.press('Control+g');
    await arranging.waitFor({ timeout: 60_000 });
    await arranging.waitFor({ state: 'detached', timeout: 400_000 });
  });
  assert.equal(await counts(page), `${N} notes · ${N} links`);
  await untilOn(page, async () => (await page.locator('.graph-diag').textContent()).startsWith(`webgl ✓ · nodes ${N}`), 'the diagnostic line');

  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Graph view' }).waitFor({ state: 'detached' });
  const logged = [];
  page.on('console', (m) => logged.push(m.text()));
  const workerScript = /\/assets\/simWorker-[^/]*\.js$/;
  await page.route(workerScript, (r) => r.fulfill({ contentType: 'text/javascript', body: 'throw new Error("broken layout worker");' }));
  await timed('pageFallbackMs', async () => {
    await page.keyboard.press('Control+g');
    const capped = new RegExp(`^${CAP} of ${N} notes · \\d+ links$`);
    await untilOn(page, async () => capped.test((await counts(page)) ?? ''), 'the page cap in the header', 60_000);
  });
  assert.ok(logged.some((l) => l.startsWith('[graph] layout worker failed')), logged.join('\n'));
  assert.equal(await arranging.count(), 0);

  await page.unroute(workerScript);
  await timed('refreshArrangeMs', async () => {
    await page.getByRole('button', { name: 'Refresh graph' }).click();
    await arranging.waitFor({ timeout: 60_000 });
    await arranging.waitFor({ state: 'detached', timeout: 400_000 });
  });
  assert.equal(await counts(page), `${N} notes · ${N} links`);
  assert.deepEqual(errors, []);
  console.log(JSON.stringify({ notes: N, ...times }));
} finally {
  await browser.close();
}
