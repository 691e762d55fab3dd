// End-to-end: the vault settings of a local vault (the sections that need
// sync show their gate, General shows the folder, Import / Export bring files
// in and copy the vault out through the host's dialogs), and the right panel.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, createVaultInPicker, launchBrowser, pageErrors, shot, tempDir, testHook, untilOn } from './support.mjs';

describe('collaboration surfaces', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser({ home: 'quill-vaultsettings-', ...appWindow });
  });
  after(() => browser?.close());

  it('gates the synced sections, imports files and exports the vault', async () => {
    const host = browser.startHost();
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const errors = pageErrors(page);
    const url = await host.url;
    await page.goto(url);
    const folder = await createVaultInPicker(page, 'Field Notes');

    await page.locator('.vault-name-btn').click();
    await page.getByRole('menuitem', { name: /Vault settings/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Local vault settings' });
    await dialog.waitFor({ timeout: 10_000 });
    await dialog.getByText('This vault lives only on this computer.', { exact: false }).waitFor();
    assert.equal(await dialog.locator('.vault-general code').textContent(), folder);
    // The vault icon: a preset, then a colour for it, reach the sidebar's tile.
    await dialog.getByRole('radiogroup', { name: 'Icon', exact: true }).getByRole('radio', { name: 'star', exact: true }).click();
    await dialog.getByRole('radiogroup', { name: 'Icon colour' }).getByRole('radio', { name: 'Red' }).click();
    await page.locator('#vault-sidebar .vault-tile[data-icon="star"][data-color="red"]').first().waitFor({ timeout: 5_000 });
    await shot(page, 'vaultsettings-1-general', dialog);

    const nav = dialog.getByRole('navigation', { name: 'Settings sections' });
    // Signed out with a local folder in the recents, the Vaults page is offered.
    await nav.getByRole('button', { name: 'Vaults', exact: true }).waitFor({ timeout: 5_000 });
    for (const [section, label] of [['Members and access', 'Members and access unlocks with sync'], ['MCP', 'MCP unlocks with sync'], ['Versioning', 'Versioning unlocks with sync']]) {
      await nav.getByRole('button', { name: section }).click();
      await dialog.getByRole('heading', { name: label }).waitFor();
    }
    await dialog.getByRole('button', { name: 'Turn on sync & sharing →' }).click();
    await dialog.getByRole('button', { name: 'Sign in to turn on' }).waitFor();

    // Import a file from outside, then export the whole vault.
    const outside = tempDir('quill-vaultsettings-outside-');
    writeFileSync(join(outside, 'brought.md'), '# Brought in\n');
    await nav.getByRole('button', { name: 'Import / Export' }).click();
    assert.equal((await testHook(url, '/test/dialog', { files: [join(outside, 'brought.md')] })).status, 200);
    await dialog.getByRole('button', { name: 'Import files…' }).click();
    await dialog.getByRole('status').filter({ hasText: 'Imported 1 file.' }).waitFor({ timeout: 10_000 });
    await page.locator('.tree-row', { hasText: 'brought' }).first().waitFor({ timeout: 10_000 });

    const dest = join(outside, 'copy');
    mkdirSync(dest);
    await testHook(url, '/test/dialog', { folder: dest });
    await dialog.getByRole('button', { name: 'Export entire vault…' }).click();
    await dialog.getByRole('status').filter({ hasText: 'Exported the vault.' }).waitFor({ timeout: 10_000 });
    await untilOn(page, () => {
      const hit = [join(dest, 'brought.md'), join(dest, 'Field Notes', 'brought.md')].find(existsSync);
      return hit && readFileSync(hit, 'utf8') === '# Brought in\n';
    }, 'the exported copy holds the imported note');
    await shot(page, 'vaultsettings-2-export', dialog);

    // A local vault's Appearance page holds only the theme of this device.
    await nav.getByRole('button', { name: 'Appearance' }).click();
    const theme = dialog.getByRole('button', { name: /^Theme: / });
    const before = await theme.getAttribute('aria-label');
    await theme.click();
    await untilOn(page, async () => (await theme.getAttribute('aria-label')) !== before, 'the theme button moves on');
    assert.equal(await dialog.getByRole('switch').count(), 0);

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // The right panel: an empty feed, and no history for a note that does not sync.
    await page.getByRole('button', { name: /^Panel(,|$)/ }).click();
    const panel = page.getByRole('dialog', { name: 'Panel' });
    await panel.getByText('No activity yet.').waitFor({ timeout: 5_000 });
    await panel.getByRole('button', { name: 'Version history' }).click();
    await panel.getByText('Open a synced note to see its version history.').waitFor();
    await shot(page, 'collab-3-panel', panel);
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  });
});
