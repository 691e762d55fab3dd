// End-to-end: tab menu, the deleted-on-disk banner and What's New on the headless host.
import { unlinkSync, existsSync, renameSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, bridgeCalls, createVaultInPicker, lastVaultPath, launchBrowser, pageErrors, shot, testHook, until } from './support.mjs';

describe('banners and prompts', { timeout: 120_000 }, () => {
  let browser;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-banners-', ...appWindow });
  });
  after(() => browser?.close());

  it('closes tabs from the tab menu, reports a note deleted on disk, and shows What\'s New once', async () => {
    const host = browser.startHost();
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    const bridge = await bridgeCalls(page);
    await page.goto(await host.url);
    await createVaultInPicker(page, 'Banner Bay');
    await page.locator('.tree-row', { hasText: 'Welcome' }).first().waitFor({ timeout: 15_000 });
    const vaultPath = await lastVaultPath(page);

    // Two tabs; the menu of the last one cannot close tabs to its right.
    await page.locator('.tree-row', { hasText: 'Welcome' }).first().click();
    await page.getByRole('tab', { name: /Welcome/ }).waitFor();
    await page.locator('.new-tab').click();
    const untitled = page.getByRole('tab', { name: /Untitled/ });
    await untitled.waitFor({ timeout: 10_000 });
    await untitled.click({ button: 'right' });
    const menu = page.getByRole('menu', { name: 'Tab actions for Untitled' });
    await menu.waitFor();
    assert.equal(await menu.getByRole('menuitem', { name: 'Close tabs to the right' }).isDisabled(), true);
    assert.equal(await menu.getByRole('menuitem', { name: 'Close others' }).isDisabled(), false);
    await shot(page, 'banners-1-tab-menu');
    await menu.getByRole('menuitem', { name: 'Close others' }).click();
    await page.getByRole('tab', { name: /Welcome/ }).waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('tab').count(), 1);

    // The open note removed on disk: after the check, the banner offers to close it.
    const file = join(vaultPath, 'Untitled.md');
    assert.ok(existsSync(file));
    const banner = page.locator('[data-banner="removed-on-disk"]');
    // Saved by another editor through a removal and a rewrite: the note stays open, no banner.
    await page.evaluate(() => {
      window.__removed = [];
      return window.__QUILL__.listen('files-changed', (e) =>
        window.__removed.push(...(e.payload?.changes ?? []).filter((c) => c.kind === 'removed').map((c) => c.path)));
    });
    const checked = bridge.next('note_exists');
    const text = readFileSync(file);
    unlinkSync(file);
    await page.waitForFunction(() => window.__removed.includes('Untitled.md'), null, { timeout: 10_000 });
    writeFileSync(file, text);
    assert.deepEqual(await (await checked).answer, { status: 200, value: true }, 'the removal check finds the rewritten note');
    assert.equal(await banner.count(), 0);
    unlinkSync(file);
    await banner.waitFor({ timeout: 10_000 });
    assert.equal((await banner.locator('.banner-text').textContent()).trim(), 'Untitled.md was deleted on disk.');
    await shot(page, 'banners-2-removed');
    await banner.getByRole('button', { name: 'Close note' }).click();
    await banner.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('tab').count(), 0);

    // Release notes of the running version show once after a reload.
    await page.evaluate(async () => {
      const version = await window.__QUILL__.invoke('plugin:app|version');
      localStorage.setItem('context.justUpdated', JSON.stringify({
        version, notes: `## v${version}\n- **Tabs** have a menu\n- Banners take turns\n\nSee the assets below.`,
      }));
    });
    await page.reload();
    const dialog = page.getByRole('dialog', { name: "What's new" });
    await dialog.waitFor({ timeout: 15_000 });
    assert.deepEqual(await dialog.locator('li').allTextContents(), ['Tabs have a menu', 'Banners take turns']);
    await shot(page, 'banners-3-whats-new');
    await dialog.getByRole('button', { name: 'Nice — let’s go' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('context.justUpdated')), null);
    // The dialog decides once the page knows the running version: wait for every such answer.
    const since = bridge.calls.length;
    const versions = () => bridge.calls.slice(since).filter((c) => c.cmd === 'plugin:app|version');
    await page.reload();
    await page.locator('.tree-row', { hasText: 'Welcome' }).first().waitFor({ timeout: 15_000 });
    await until(() => versions().length > 0 && versions().every((c) => c.answered), 'the version answers');
    // One more call through the bridge: the page has handled the answers that came before it.
    await page.evaluate(() => window.__QUILL__.invoke('plugin:app|version'));
    assert.equal(await page.getByRole('dialog', { name: "What's new" }).count(), 0);

    // The vault folder moved away: the next focus finds it missing; locating it reopens it.
    const moved = vaultPath + ' moved';
    renameSync(vaultPath, moved);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const missing = page.locator('[data-banner="root-missing"]');
    await missing.waitFor({ timeout: 10_000 });
    assert.match(await missing.textContent(), /This vault's folder is missing\. It was moved, renamed or deleted\./);
    assert.equal(await missing.getByRole('button', { name: 'Restore here' }).count(), 0);
    await shot(page, 'banners-4-root-missing');
    const hook = await testHook(await host.url, '/test/dialog', { folder: moved });
    assert.equal(hook.status, 200);
    await missing.getByRole('button', { name: 'Locate folder…' }).click();
    await missing.waitFor({ state: 'detached', timeout: 10_000 });
    assert.equal(await lastVaultPath(page), moved);
    await page.locator('.tree-row', { hasText: 'Welcome' }).first().waitFor({ timeout: 10_000 });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
