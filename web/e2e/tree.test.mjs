// End-to-end: file tree operations in the headless host's page, checked on disk.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openVault, shot, testHook, until } from './support.mjs';

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true }).filter((d) => d.isFile()).map((d) => d.name);
}

describe('file tree', { timeout: 120_000 }, () => {
  let browser, launchUrl, vault, outside;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-tree-e2e-' });
    vault = join(browser.home, 'Documents', 'vault');
    outside = join(browser.home, 'Downloads');
    mkdirSync(join(vault, 'Docs'), { recursive: true });
    mkdirSync(join(vault, 'Archive'), { recursive: true });
    mkdirSync(outside, { recursive: true });
    writeFileSync(join(vault, 'Plan.md'), '# Plan\n');
    writeFileSync(join(vault, 'Docs', 'old.md'), '# Old\n');
    writeFileSync(join(vault, 'Note 10.md'), 'ten\n');
    writeFileSync(join(vault, 'Note 2.md'), 'two\n');
    writeFileSync(join(outside, 'report.csv'), 'a,b\n1,2\n');
    writeFileSync(join(outside, 'loose.md'), '# Loose\n');
    writeFileSync(join(outside, 'one.txt'), 'one');
    writeFileSync(join(outside, 'two.csv'), 'x,y');
    writeFileSync(join(outside, 'three.zip'), 'PK');
    launchUrl = await browser.startHost().url;
  });

  after(() => browser?.close());

  it('creates, renames, moves by drag and deletes on disk; desktop drops land in the vault', async () => {
    const page = await browser.context.newPage();
    await page.goto(launchUrl);
    assert.equal(await openVault(page, vault), undefined);
    await page.evaluate(() => localStorage.setItem('context.treeSort', 'name'));
    await page.reload();
    const row = (path) => page.locator(`.tree-row[data-tree-path="${path}"]`);
    await row('Plan.md').waitFor({ timeout: 15_000 });

    // Folders first, then natural order by name.
    const order = await page.locator('.tree-row').evaluateAll((els) => els.map((e) => e.dataset.treePath));
    assert.deepEqual(order, ['Archive', 'Docs', 'Note 2.md', 'Note 10.md', 'Plan.md']);

    // New note and new folder from the header; the new folder is renamed in place.
    await page.getByRole('button', { name: 'New note' }).first().click();
    await until(() => existsSync(join(vault, 'Untitled.md')), 'Untitled.md on disk');
    await page.getByRole('button', { name: 'New folder' }).first().click();
    await until(() => existsSync(join(vault, 'New Folder')), 'New Folder on disk');
    const input = page.locator('.tree-rename');
    await input.waitFor({ timeout: 5_000 });
    await input.fill('Projects');
    await input.press('Enter');
    await until(() => existsSync(join(vault, 'Projects')) && !existsSync(join(vault, 'New Folder')), 'the folder renamed');

    // Rename from the context menu keeps the extension; the open note follows and its old file stays gone.
    await row('Plan.md').click();
    await page.locator('.note-editor[data-path="Plan.md"][data-ready="true"]').waitFor({ timeout: 15_000 });
    await row('Plan.md').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    await page.locator('.tree-rename').fill('Budget');
    await page.locator('.tree-rename').press('Enter');
    await until(() => existsSync(join(vault, 'Budget.md')) && !existsSync(join(vault, 'Plan.md')), 'Budget.md on disk');
    await page.locator('.tree-row.selected[data-tree-path="Budget.md"]').waitFor({ timeout: 10_000 });
    await page.waitForTimeout(1200);
    assert.ok(!existsSync(join(vault, 'Plan.md')), 'the old name does not come back');

    // Drag Budget.md onto the middle of the Docs row.
    await row('Budget.md').waitFor();
    const from = await row('Budget.md').boundingBox();
    const to = await row('Docs').boundingBox();
    await page.mouse.move(from.x + 40, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 40, from.y + from.height / 2 + 10, { steps: 3 });
    await page.mouse.move(to.x + 40, to.y + to.height / 2, { steps: 8 });
    await page.locator('.tree-row.drop-target[data-tree-path="Docs"]').waitFor({ timeout: 5_000 });
    await page.mouse.up();
    await until(() => existsSync(join(vault, 'Docs', 'Budget.md')) && !existsSync(join(vault, 'Budget.md')), 'Budget.md moved into Docs');

    // A drag onto the folder's own child offers no target; Escape cancels.
    await row('Docs').click();
    await row('Docs/old.md').waitFor();
    const docs = await row('Docs').boundingBox();
    const child = await row('Docs/old.md').boundingBox();
    await page.mouse.move(docs.x + 40, docs.y + docs.height / 2);
    await page.mouse.down();
    await page.mouse.move(child.x + 40, child.y + child.height / 2, { steps: 6 });
    assert.equal(await page.locator('.tree-row.drop-target').count(), 0);
    await page.keyboard.press('Escape');
    await page.mouse.up();
    assert.ok(existsSync(join(vault, 'Docs', 'old.md')));

    // Delete from the context menu: gone from the folder, a copy in the trash.
    await row('Docs/old.md').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await until(() => !existsSync(join(vault, 'Docs', 'old.md')), 'old.md deleted');
    assert.ok(filesUnder(join(vault, '.context', 'trash')).includes('old.md'), 'a copy of old.md is in the trash');
    await row('Docs/old.md').waitFor({ state: 'detached' });

    // A file dropped from outside onto the Archive row lands in Archive.
    const hook = async (route, body) => assert.equal((await testHook(launchUrl, route, body)).status, 200);
    const drop = (type, paths, position) => hook('/test/drag-drop', { type, paths, position });
    const archive = await row('Archive').boundingBox();
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    const at = { x: (archive.x + 40) * dpr, y: (archive.y + archive.height / 2) * dpr };
    await drop('enter', [join(outside, 'report.csv')], at);
    await page.locator('.tree-row.drop-target[data-tree-path="Archive"]').waitFor({ timeout: 5_000 });
    await drop('drop', [join(outside, 'report.csv')], at);
    await until(() => existsSync(join(vault, 'Archive', 'report.csv')), 'report.csv imported into Archive');
    await page.getByText('Imported 1 file').waitFor({ timeout: 5_000 });
    assert.ok(existsSync(join(outside, 'report.csv')), 'the outside file stays where it was');

    // Import and export from the row menu, through the scripted dialogs.
    await hook('/test/dialog', { files: [join(outside, 'one.txt')] });
    await row('Archive').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Import files…' }).click();
    await until(() => existsSync(join(vault, 'Archive', 'one.txt')), 'one.txt imported into Archive');
    await hook('/test/dialog', { save: join(outside, 'exported.md') });
    await row('Docs/Budget.md').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Export…' }).click();
    await until(() => existsSync(join(outside, 'exported.md')), 'Budget.md exported');
    assert.equal(readFileSync(join(outside, 'exported.md'), 'utf8'), '# Plan\n');

    // Dropped outside the tree with no note open: into the root, and opened.
    await page.evaluate(() => document.querySelectorAll('.tab-close').forEach((b) => b.click()));
    await drop('drop', [join(outside, 'loose.md')], { x: 900 * dpr, y: 400 * dpr });
    await until(() => existsSync(join(vault, 'loose.md')), 'loose.md imported into the root');
    await row('loose.md').waitFor({ timeout: 5_000 });

    // Three files dropped on an open note become three links on three lines.
    await row('Note 2.md').click();
    // The editor of the note opened before still reads ready until it is swapped out.
    await page.locator('.note-editor[data-path="Note 2.md"][data-ready="true"]').waitFor({ timeout: 15_000 });
    await drop('drop', ['one.txt', 'two.csv', 'three.zip'].map((n) => join(outside, n)), { x: 900 * dpr, y: 300 * dpr });
    const note = await until(() => {
      const text = readFileSync(join(vault, 'Note 2.md'), 'utf8');
      return (text.match(/\]\(\/attachments\/[0-9a-f]{16}\.\w+\)/g) ?? []).length === 3 && text;
    }, 'three attachment links in the note', 15_000);
    assert.match(note, /\[one\.txt\]\(\/attachments\/[0-9a-f]{16}\.txt\)\n!?\[two(\.csv)?\]\([^)]+\)\n\[three\.zip\]\([^)]+\)/);
    assert.equal(filesUnder(join(vault, 'attachments')).length, 3);
    await shot(page, 'tree-e2e');
    await page.close();
  });
});

describe('expanding every folder', { timeout: 120_000 }, () => {
  let browser;
  after(() => browser?.close());

  it('opens the folders of every depth from the header and folds them again', async () => {
    browser = await launchBrowser({ home: 'quill-tree-expand-' });
    const vault = join(browser.home, 'Documents', 'vault');
    for (const dir of ['Projects/2026/Q1', 'Archive/Old', '.hidden']) mkdirSync(join(vault, dir), { recursive: true });
    for (const file of ['Projects/2026/Q1/plan.md', 'Projects/2026/notes.md', 'Projects/brief.md', '.hidden/secret.md', 'Readme.md']) {
      writeFileSync(join(vault, file), '# x\n');
    }
    const page = await browser.context.newPage();
    await page.goto(await browser.startHost().url);
    assert.equal(await openVault(page, vault), undefined);
    await page.evaluate(() => localStorage.setItem('context.treeSort', 'name'));
    await page.reload();
    const rows = () => page.locator('.tree-row').evaluateAll((els) => els.map((e) => `${e.getAttribute('aria-level')} ${e.dataset.treePath}`));
    await page.locator('.tree-row[data-tree-path="Readme.md"]').waitFor({ timeout: 15_000 });
    assert.deepEqual(await rows(), ['1 Archive', '1 Projects', '1 Readme.md']);

    await page.getByRole('button', { name: 'Expand all folders' }).click();
    const all = [
      '1 Archive', '2 Archive/Old', '1 Projects', '2 Projects/2026', '3 Projects/2026/Q1', '4 Projects/2026/Q1/plan.md',
      '3 Projects/2026/notes.md', '2 Projects/brief.md', '1 Readme.md',
    ];
    await until(async () => JSON.stringify(await rows()) === JSON.stringify(all), 'every folder open, hidden ones left out');
    await shot(page, 'tree-expanded');

    await page.getByRole('button', { name: 'Collapse all folders' }).click();
    await until(async () => JSON.stringify(await rows()) === JSON.stringify(['1 Archive', '1 Projects', '1 Readme.md']), 'every folder closed');
    await page.getByRole('button', { name: 'Expand all folders' }).waitFor();
    await page.close();
  });
});
