// End-to-end: tab menu, the deleted-on-disk banner and What's New on the headless host.
import { mkdtempSync, rmSync, unlinkSync, existsSync, renameSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { chromiumArgs, startHost } from './support.mjs';

const shots = process.env.QUILL_SHOTS;

describe('banners and prompts', { timeout: 120_000 }, () => {
  let home, userData, context, host;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'quill-banners-'));
    userData = mkdtempSync(join(tmpdir(), 'quill-banners-chromium-'));
    context = await chromium.launchPersistentContext(userData, {
      executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs, colorScheme: 'light',
      viewport: { width: 1200, height: 760 }, timeout: 30_000,
    });
  });
  after(async () => {
    await context?.close();
    await host?.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  });

  const shot = async (page, name) => shots && page.screenshot({ path: join(shots, `${name}.png`) });

  it('closes tabs from the tab menu, reports a note deleted on disk, and shows What\'s New once', async () => {
    host = startHost(home);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(await host.url);
    await page.getByRole('button', { name: /New vault/ }).click();
    await page.getByPlaceholder('Untitled Vault').fill('Banner Bay');
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.locator('.tree-row', { hasText: 'Welcome' }).first().waitFor({ timeout: 15_000 });
    const vaultPath = await page.evaluate(() => window.__QUILL__.invoke('get_last_vault').then((v) => v.path));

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
    const text = readFileSync(file);
    unlinkSync(file);
    await new Promise((r) => setTimeout(r, 150));
    writeFileSync(file, text);
    await page.waitForTimeout(4_000);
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
    await page.reload();
    await page.locator('.tree-row', { hasText: 'Welcome' }).first().waitFor({ timeout: 15_000 });
    await page.waitForTimeout(500);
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
    const u = new URL(await host.url);
    const hook = await fetch(`${u.origin}/test/dialog`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${u.searchParams.get('token')}`, Origin: u.origin, 'Content-Type': 'application/json' },
      body: JSON.stringify({ folder: moved }),
    });
    assert.equal(hook.status, 200);
    await missing.getByRole('button', { name: 'Locate folder…' }).click();
    await missing.waitFor({ state: 'detached', timeout: 10_000 });
    assert.equal(await page.evaluate(() => window.__QUILL__.invoke('get_last_vault').then((v) => v.path)), moved);
    await page.locator('.tree-row', { hasText: 'Welcome' }).first().waitFor({ timeout: 10_000 });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
