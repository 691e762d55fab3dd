// End-to-end: the vault switcher in the sidebar header against the headless host.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, bridgeCalls, createVaultInPicker, launchBrowser, pageErrors, shot as shotAs } from './support.mjs';

describe('vault switcher', { timeout: 120_000 }, () => {
  let browser;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-switcher-', ...appWindow });
  });
  after(() => browser?.close());

  const shot = (page, name) => shotAs(page, `switcher-${name}`);
  // The named vault is open and no switch is under way any more.
  const nameIs = async (page, name) => {
    await page.locator('#vault-sidebar .vault-name', { hasText: new RegExp(`^${name}$`) }).waitFor({ timeout: 15_000 });
    await page.locator('.vault-head .spinner').waitFor({ state: 'detached', timeout: 15_000 });
  };
  const openSwitcher = async (page) => {
    await page.locator('.vault-name-btn').click();
    await page.getByRole('menu', { name: 'Vaults' }).waitFor({ timeout: 5_000 });
  };

  it('creates a second vault from the switcher, switches between both, and Ctrl+1 switches back', async () => {
    const host = browser.startHost();
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(await host.url);

    await createVaultInPicker(page, 'Almanac');
    await nameIs(page, 'Almanac');
    const first = await page.getAttribute('#vault-sidebar .vault-name', 'title');
    assert.ok(first?.startsWith(browser.home), `first vault inside the temporary home: ${first}`);
    // The home here is a temporary folder, not /home/<name>: the path shows in full.
    assert.equal(await page.locator('.vault-path').textContent(), first);

    // New vault from the switcher: a blank name cannot be created; Escape folds the field.
    await openSwitcher(page);
    await shot(page, '1-one-vault');
    await page.getByRole('menuitem', { name: 'New vault' }).click();
    const field = page.getByPlaceholder('Vault name');
    assert.equal(await page.getByRole('button', { name: 'Create', exact: true }).isDisabled(), true);
    await field.press('Escape');
    assert.equal(await field.count(), 0);
    await page.getByRole('menu', { name: 'Vaults' }).waitFor();
    await page.getByRole('menuitem', { name: 'New vault' }).click();
    // A refused name shows the message under the field and keeps it open.
    await field.fill('a/b');
    await field.press('Enter');
    await page.locator('.inline-field-error', { hasText: 'invalid vault name' }).waitFor({ timeout: 15_000 });
    assert.equal(await field.inputValue(), 'a/b');
    await field.fill('  Zettel Box  ');
    await shot(page, '2-naming');
    await field.press('Enter');
    await nameIs(page, 'Zettel Box');
    const second = await page.getAttribute('#vault-sidebar .vault-name', 'title');
    assert.equal(dirname(second), dirname(first), 'created in the vaults root');
    await page.locator('.tree-row', { hasText: 'Welcome' }).waitFor({ timeout: 10_000 });
    assert.ok(existsSync(join(second, 'Welcome.md')), 'the new vault is seeded');

    // Both vaults are listed by name with their shortcuts; the open one is ticked.
    await openSwitcher(page);
    const rows = page.getByRole('menuitemradio');
    await page.waitForFunction(() => document.querySelectorAll('[role="menuitemradio"]').length === 2, null, { timeout: 5_000 });
    assert.deepEqual(await rows.locator('.vault-row-name').allTextContents(), ['Almanac', 'Zettel Box']);
    assert.deepEqual(await rows.locator('kbd').allTextContents(), ['Ctrl+1', 'Ctrl+2']);
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.getAttribute('aria-checked'))), ['false', 'true']);
    await shot(page, '3-two-vaults');
    await rows.filter({ hasText: 'Almanac' }).click();
    await nameIs(page, 'Almanac');
    assert.equal(await page.getByRole('menu', { name: 'Vaults' }).count(), 0);

    // Shortcuts: Ctrl+2 to the second, Ctrl+1 back; Ctrl+3 names no row.
    await page.locator('.editor-area').click();
    await page.keyboard.press('Control+2');
    await nameIs(page, 'Zettel Box');
    await page.locator('.tree-row', { hasText: 'Welcome' }).waitFor({ timeout: 10_000 });
    await page.keyboard.press('Control+1');
    await nameIs(page, 'Almanac');
    await page.keyboard.press('Control+3');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#vault-sidebar .vault-name').textContent(), 'Almanac');

    // The path copies itself.
    await page.locator('.vault-path').click();
    await page.getByRole('status', { name: 'Path copied' }).waitFor({ timeout: 5_000 });
    await shot(page, '4-copied');

    // Home closes the vault and returns to the picker.
    await openSwitcher(page);
    await page.getByRole('menuitem', { name: /Home/ }).click();
    await page.getByRole('button', { name: /New vault/ }).waitFor({ timeout: 10_000 });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a note whose editor starts late leaves the keyboard in the switcher field', async () => {
    const host = browser.startHost();
    const page = await browser.context.newPage();
    await page.goto(await host.url);
    await createVaultInPicker(page, 'Late Start');
    await page.locator('.note-editor[data-ready="true"]').waitFor({ timeout: 15_000 });
    // The note list held back on the next load: the open note's editor starts once it comes.
    const bridge = await bridgeCalls(page);
    const release = bridge.hold('list_note_titles');
    await page.reload();
    await nameIs(page, 'Late Start');
    await openSwitcher(page);
    await page.getByRole('menuitem', { name: 'New vault' }).click();
    await page.getByPlaceholder('Vault name').fill('a/b');
    release();
    await page.locator('.note-editor[data-ready="true"]').waitFor({ timeout: 15_000 });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), 'Vault name');
    // The keyboard, not the field: a press on the field would focus it first.
    await page.keyboard.press('Enter');
    await page.locator('.inline-field-error', { hasText: 'invalid vault name' }).waitFor({ timeout: 15_000 });
    await page.close();
  });
});
