// End-to-end: the application itself against the headless host and the real back end.
import { writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, createVaultInPicker, launchBrowser, pageErrors, shot } from './support.mjs';

describe('application', { timeout: 150_000 }, () => {
  let browser;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-app-', ...appWindow });
  });
  after(() => browser?.close());

  it('boots, reveals, creates a vault, searches it, and reopens it after a restart', async () => {
    const { context, home } = browser;
    let host = browser.startHost();
    let page = await context.newPage();
    const errors = pageErrors(page);
    await page.goto(await host.url);
    await page.waitForFunction(() => performance.getEntriesByName('pelmar:boot:revealed').length === 1, null, { timeout: 10_000 });
    for (const mark of ['script', 'react-mount', 'window-shown', 'tree-painted']) {
      await page.waitForFunction((m) => performance.getEntriesByName(`pelmar:boot:${m}`).length === 1, mark, { timeout: 10_000 });
    }
    await page.getByRole('button', { name: /New vault/ }).waitFor({ timeout: 10_000 });
    assert.equal(await page.getAttribute('html', 'data-platform'), 'linux');
    assert.equal(await page.getByRole('button', { name: 'Close window' }).count(), 1);
    await shot(page, '1-picker');

    const vaultPath = await createVaultInPicker(page, 'Field Notes', () => shot(page, '2-naming'));
    assert.ok(vaultPath && vaultPath.startsWith(home), `vault inside the temporary home: ${vaultPath}`);
    await page.locator('.tree-row', { hasText: 'Welcome' }).waitFor({ timeout: 10_000 });

    // A note written on disk becomes searchable; its markup stays text.
    writeFileSync(join(vaultPath, 'Harbour log.md'),
      '# Harbour log\n\nThe zebrafish <script>window.__pwned = 1</script> count rose today.\n');
    await page.locator('.tree-row', { hasText: 'Harbour log' }).waitFor({ timeout: 10_000 });
    // The new vault opens its welcome note; Ctrl+K inside the editor makes a link, so search from outside it,
    // once the editor has taken the focus it takes when it opens.
    await page.locator('.note-editor[data-path="Welcome.md"][data-ready="true"]').waitFor({ timeout: 15_000 });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+k');
    const input = page.getByPlaceholder('Search notes…');
    await input.waitFor();
    let hit;
    for (let i = 0; i < 40; i++) {
      await input.fill('');
      await input.fill('zebrafish');
      hit = page.locator('.search-hit', { hasText: 'Harbour log' });
      try {
        await hit.waitFor({ timeout: 500 });
        break;
      } catch {}
    }
    await hit.waitFor({ timeout: 1_000 });
    const snippet = await hit.locator('.search-snippet').textContent();
    assert.match(snippet, /<script>window\.__pwned = 1<\/script>/);
    assert.equal(await hit.locator('.search-snippet mark').first().textContent(), 'zebrafish');
    assert.equal(await hit.locator('.search-snippet script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await shot(page, '3-search');

    await input.fill('nothingmatchesthis');
    await page.locator('.search-empty', { hasText: 'No matches' }).waitFor({ timeout: 5_000 });
    await input.fill('zebrafish');
    await page.locator('.search-hit', { hasText: 'Harbour log' }).waitFor({ timeout: 5_000 });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.cm-note-title-input')?.value === 'Harbour log', null, { timeout: 5_000 });
    await page.getByRole('tab', { name: /Harbour log/ }).waitFor();
    await shot(page, '4-note');
    assert.deepEqual(errors, []);
    await page.close();

    // Restart: the same home reopens the vault without the picker.
    await host.stop();
    host = browser.startHost();
    page = await context.newPage();
    await page.goto(await host.url);
    await page.locator('#vault-sidebar .vault-name', { hasText: 'Field Notes' }).waitFor({ timeout: 15_000 });
    await page.waitForFunction(() => performance.getEntriesByName('pelmar:boot:tree-ready').length === 1, null, { timeout: 10_000 });
    assert.equal(await page.getByRole('button', { name: /New vault/ }).count(), 0);
    assert.ok(existsSync(join(vaultPath, 'Welcome.md')));
    await page.close();
  });
});
