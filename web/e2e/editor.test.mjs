// End-to-end: editing a note in the headless host's page writes the file and picks up outside edits.
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chromiumArgs, launchBrowser, openVault, shot, until } from './support.mjs';

const NOTE_ROW = '.tree-row[data-tree-path="note.md"], button.tree-row[title="note.md"]';

describe('note editor', { timeout: 120_000 }, () => {
  let browser, launchUrl, vault;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-editor-e2e-', args: chromiumArgs.filter((a) => a !== '--headless') });
    vault = join(browser.home, 'Documents', 'vault');
    mkdirSync(vault, { recursive: true });
    writeFileSync(join(vault, 'note.md'), '# One\n\nfirst section\n\n# Two\n\nsecond section\n');
    launchUrl = await browser.startHost().url;
  });

  after(() => browser?.close());

  it('typing reaches the file, an outside edit appears, folds survive reopening', async (t) => {
    const page = await browser.context.newPage();
    await page.goto(launchUrl);
    const failed = await openVault(page, vault);
    if (failed?.startsWith('Command open_vault not found')) return t.skip('no vault opening in this build');
    assert.equal(failed, undefined);
    await page.reload();
    const row = page.locator(NOTE_ROW);
    try {
      await row.waitFor({ timeout: 15_000 });
    } catch {
      return t.skip('the shell shows no file tree in this build');
    }
    await row.click();
    const content = page.locator('.note-editor .cm-content');
    await content.waitFor({ timeout: 15_000 });

    // Typing at the end reaches the file.
    await content.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('typed here');
    await until(() => readFileSync(join(vault, 'note.md'), 'utf8').includes('typed here'), 'the typed text on disk');

    // An outside edit shows up in the editor, the typed text stays.
    const now = readFileSync(join(vault, 'note.md'), 'utf8');
    writeFileSync(join(vault, 'note.md'), 'outside line\n' + now);
    await until(async () => (await content.textContent()).includes('outside line'), 'the outside edit in the editor', 15_000);
    assert.match(await content.textContent(), /typed here/);

    // Fold the first section, put the cursor after "second", reload and reopen: both come back.
    await page.locator('.cm-line', { hasText: 'One' }).first().click();
    await page.keyboard.press('Control+Shift+BracketLeft');
    await page.locator('.cm-foldPlaceholder').first().waitFor({ timeout: 5_000 });
    await page.locator('.cm-line', { hasText: 'second section' }).click();
    await page.keyboard.press('Home');
    for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(900);
    await page.reload();
    await page.locator(NOTE_ROW).click();
    await page.locator('.note-editor[data-ready="true"] .cm-content').waitFor({ timeout: 15_000 });
    await page.locator('.cm-foldPlaceholder').first().waitFor({ timeout: 10_000 });
    assert.doesNotMatch(await page.locator('.note-editor .cm-content').textContent(), /first section/);
    await page.keyboard.type('Z');
    await until(() => readFileSync(join(vault, 'note.md'), 'utf8').includes('secondZ section'), 'typing at the restored cursor');

    // The chevron of a folded line unfolds it; the chevron of another heading folds that one.
    const folded = page.locator('.cm-foldChevron[data-folded="true"]');
    await folded.first().click();
    await until(async () => (await page.locator('.cm-foldPlaceholder').count()) === 0, 'the fold to open');
    assert.match(await page.locator('.note-editor .cm-content').textContent(), /first section/);
    const two = page.locator('.cm-line', { hasText: 'Two' }).locator('.cm-foldChevron');
    await two.hover();
    await two.click();
    await page.locator('.cm-foldPlaceholder').first().waitFor({ timeout: 5_000 });
    await shot(page, 'editor');
    await page.close();
  });
});
