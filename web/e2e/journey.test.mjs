// Journeys of the everyday note loop against the headless host: only the keys,
// clicks and fields a user has (no test hooks), every result read back from disk.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, createVaultInPicker, expectOn, launchBrowser, pageErrors, shot, untilOn } from './support.mjs';

const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : null);

// Waits until `file` holds exactly `want`; the failure shows what it held last.
async function fileIs(page, file, want, what, ms = 10_000) {
  let last = null;
  try {
    await untilOn(page, () => (last = read(file)) === want, what, ms);
  } catch (e) {
    const held = last === null ? 'no such file' : JSON.stringify(last.length > 400 ? `…${last.slice(-400)}` : last);
    throw new Error(`${e.message}\n  wanted: ${JSON.stringify(want.length > 400 ? `…${want.slice(-400)}` : want)}\n  on disk: ${held}`);
  }
}

// Waits for the editor of `path` to be ready with the keyboard in it.
async function editorFocused(page, path, ms = 15_000) {
  await expectOn(page, `the editor of ${path} ready`, () =>
    page.locator(`.note-editor[data-path="${path}"][data-ready="true"]`).waitFor({ timeout: ms }));
  await untilOn(page, () => page.evaluate((p) => document.activeElement?.closest('.note-editor')?.dataset.path === p, path),
    `the keyboard in the editor of ${path}`);
}

// Accepts the highlighted option of the completion list with Enter.
async function pickCompletion(page, label) {
  await seen(page, page.locator('.cm-tooltip-autocomplete:not(.cm-tooltip-autocomplete-disabled) [role="option"][aria-selected="true"]',
    { hasText: label }), `the completion list offering ${label}`);
  // A person reads the list before pressing Enter; the list ignores keys in its first 75 ms.
  await page.waitForTimeout(200);
  await page.keyboard.press('Enter');
}

const seen = (page, locator, what, ms = 10_000) => expectOn(page, what, () => locator.waitFor({ timeout: ms }));
const nameIs = (page, name) => page.locator('.tab-name', { hasText: new RegExp(`^${name}$`) });
const tabName = (page, name) => page.locator('[role="tab"]').locator(nameIs(page, name));
const activeTab = (page, name) => page.locator('[role="tab"][aria-selected="true"]', { has: nameIs(page, name) });

// Opens a folder the user types into the picker's "Open by path" field.
async function openByPath(page, path, name) {
  await seen(page, page.getByRole('button', { name: 'Open by path' }), 'the vault picker');
  await page.getByRole('button', { name: 'Open by path' }).click();
  await page.keyboard.type(path);
  await page.keyboard.press('Enter');
  await seen(page, page.locator('#vault-sidebar .vault-name', { hasText: name }), `the vault ${name} open`, 20_000);
}

describe('journeys', { timeout: 240_000 }, () => {
  it('a new note: typed with bold, a link and a tag, found, renamed, reopened at the caret, undone and redone', async () => {
    const browser = await launchBrowser({ home: 'quill-journey-', ...appWindow });
    try {
      const host = browser.startHost(false);
      const page = await browser.context.newPage();
      const errors = pageErrors(page);
      await page.goto(await host.url);
      await seen(page, page.getByRole('button', { name: /New vault/ }), 'the vault picker of a fresh home');
      const vault = await expectOn(page, 'a new vault from the picker', () => createVaultInPicker(page, 'Field Notes'));
      assert.ok(vault?.startsWith(browser.home), `vault inside the temporary home: ${vault}`);
      await editorFocused(page, 'Welcome.md');

      // Ctrl+N; Down leaves the note's title for its body.
      await page.keyboard.press('Control+n');
      await untilOn(page, () => existsSync(join(vault, 'Untitled.md')), 'Untitled.md on disk after Ctrl+N');
      await editorFocused(page, 'Untitled.md');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.type('# Harbour log');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.keyboard.type('The tide was ');
      await page.keyboard.press('Control+b');
      await page.keyboard.type('calm');
      await page.keyboard.press('Control+b');
      await page.keyboard.type(' today, see [[Meeting');
      await pickCompletion(page, 'Meeting notes');
      await page.keyboard.type(' and the #harbour crew spotted a kittiwake.');
      const text = '# Harbour log\n\nThe tide was **calm** today, see [[Meeting notes]] and the #harbour crew spotted a kittiwake.';
      await fileIs(page, join(vault, 'Untitled.md'), text, 'the typed note on disk');
      await shot(page, 'journey-typed');

      // From another note, Ctrl+P finds the new word; Enter opens the hit.
      await tabName(page, 'Welcome').click();
      await editorFocused(page, 'Welcome.md');
      await page.keyboard.press('Control+p');
      await seen(page, page.getByPlaceholder('Search notes…'), 'the search field after Ctrl+P');
      await page.keyboard.type('kittiwake');
      await seen(page, page.locator('.search-hit', { hasText: 'Untitled' }), 'the new note among the hits for kittiwake');
      await page.keyboard.press('Enter');
      await seen(page, activeTab(page, 'Untitled'), 'the new note open from its search hit');
      await editorFocused(page, 'Untitled.md');

      // Renamed in the file tree: the file moves, the open note follows.
      await page.locator('.tree-row[data-tree-path="Untitled.md"]').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Rename' }).click();
      await seen(page, page.locator('.tree-rename'), 'the rename field in the tree');
      await page.keyboard.type('Harbour log');
      await page.keyboard.press('Enter');
      const renamed = join(vault, 'Harbour log.md');
      await fileIs(page, renamed, text, 'the note renamed to Harbour log.md');
      assert.ok(!existsSync(join(vault, 'Untitled.md')), 'Untitled.md is gone after the rename');
      await seen(page, activeTab(page, 'Harbour log'), 'the tab following the rename');

      // The caret after "The tide", the tab closed and the note reopened from the tree: typing lands there.
      await page.locator('.note-editor[data-path="Harbour log.md"] .cm-content').click();
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      for (let i = 0; i < 'The tide'.length; i++) await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Control+w');
      await expectOn(page, 'the tab of Harbour log closed by Ctrl+W', () =>
        page.getByRole('tab', { name: /^Harbour log/ }).waitFor({ state: 'detached', timeout: 10_000 }));
      await page.locator('.tree-row[data-tree-path="Harbour log.md"]').click();
      await editorFocused(page, 'Harbour log.md');
      await page.keyboard.type(' line');
      const typed = text.replace('The tide', 'The tide line');
      await fileIs(page, renamed, typed, 'typing at the caret restored on reopening');

      // Undo and redo with every key, each followed on disk.
      for (const [key, want, what] of [
        ['Control+z', text, 'Ctrl+Z undoing the typing'],
        ['Control+Shift+KeyZ', typed, 'Ctrl+Shift+Z redoing it'],
        ['Control+z', text, 'Ctrl+Z undoing it again'],
        ['Control+y', typed, 'Ctrl+Y redoing it'],
      ]) {
        await page.keyboard.press(key);
        await fileIs(page, renamed, want, what);
      }
      await shot(page, 'journey-done');
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });

  it('a vault with a 5 MB note: search answers without a false "No matches", typing in the note reaches the disk', async () => {
    const browser = await launchBrowser({ home: 'quill-journey-big-', ...appWindow });
    try {
      const vault = join(browser.home, 'Documents', 'Harbour');
      mkdirSync(vault, { recursive: true });
      writeFileSync(join(vault, 'Tides.md'), '# Tides\n\nThe tide comes in twice a day.\n');
      const lines = [];
      for (let size = 0, i = 0; size < 5 * 1024 * 1024; i++) {
        const line = `${i % 40 === 0 ? `## Watch ${i / 40}\n\n` : ''}Entry ${i}: the tide turned at the harbour wall and the gulls went quiet.\n`;
        lines.push(line);
        size += line.length;
      }
      const big = `# Harbour book\n\n${lines.join('')}`;
      writeFileSync(join(vault, 'Harbour book.md'), big);

      const host = browser.startHost(false);
      const page = await browser.context.newPage();
      const errors = pageErrors(page);
      await page.goto(await host.url);
      await openByPath(page, vault, 'Harbour');
      await seen(page, page.locator('.tree-row[data-tree-path="Harbour book.md"]'), 'the big note in the tree');

      // Every state of the search list is watched: "No matches" must never show for a word both notes hold.
      await page.evaluate(() => {
        window.__falseEmpty = false;
        new MutationObserver(() => {
          if (document.querySelector('.search-empty')) window.__falseEmpty = true;
        }).observe(document.body, { childList: true, subtree: true, characterData: true });
      });
      await page.keyboard.press('Control+p');
      await seen(page, page.getByPlaceholder('Search notes…'), 'the search field after Ctrl+P');
      await page.keyboard.type('tide');
      const hit = page.locator('.search-hit', { hasText: 'Harbour book' });
      await seen(page, hit, 'the big note among the hits for "tide"', 30_000);
      assert.equal(await page.evaluate(() => window.__falseEmpty), false, '"No matches" showed while the search ran');
      await shot(page, 'journey-big-search');

      await hit.click();
      await editorFocused(page, 'Harbour book.md', 30_000);
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' Last light.');
      await fileIs(page, join(vault, 'Harbour book.md'), `${big} Last light.`, 'typing at the end of the big note on disk', 30_000);
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });

  it('a binary x.md opens as a file card, without an error pop-up, and the other tabs still show their notes', async () => {
    const browser = await launchBrowser({ home: 'quill-journey-binary-', ...appWindow });
    try {
      const vault = join(browser.home, 'Documents', 'Shelf');
      mkdirSync(vault, { recursive: true });
      writeFileSync(join(vault, 'a.md'), '# Alpha\n\nalpha text\n');
      writeFileSync(join(vault, 'b.md'), '# Beta\n\nbeta text\n');
      // A PNG signature and header, then every byte value: not UTF-8.
      const png = Buffer.concat([
        Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489', 'hex'),
        Buffer.from(Array.from({ length: 1024 }, (_, i) => (i * 37) % 256)),
      ]);
      writeFileSync(join(vault, 'x.md'), png);

      const host = browser.startHost(false);
      const page = await browser.context.newPage();
      const errors = pageErrors(page);
      await page.goto(await host.url);
      await openByPath(page, vault, 'Shelf');
      const row = (p) => page.locator(`.tree-row[data-tree-path="${p}"]`);
      const showsNote = async (tab, path, words) => {
        await tabName(page, tab).click();
        await seen(page, activeTab(page, tab), `the tab ${tab} active`);
        await seen(page, page.locator(`.note-editor[data-path="${path}"][data-ready="true"] .cm-content`, { hasText: words }),
          `the editor showing ${path}`);
      };
      for (const p of ['a.md', 'b.md']) {
        await seen(page, row(p), `${p} in the tree`);
        await row(p).click();
        await editorFocused(page, p);
      }

      await row('x.md').click();
      const card = page.locator('.file-preview-card[aria-label="x.md"]');
      await seen(page, card, 'x.md shown as a file card');
      await seen(page, activeTab(page, 'x'), 'the tab of x.md active');
      await shot(page, 'journey-binary-card');
      assert.equal(await page.getByRole('alert').count(), 0, 'no error pop-up');
      assert.doesNotMatch(await page.locator('body').innerText(), /UTF-8/);

      await showsNote('a', 'a.md', 'alpha text');
      await showsNote('b', 'b.md', 'beta text');
      await tabName(page, 'x').click();
      await seen(page, card, 'x.md shown as a file card again from its tab');
      assert.ok(readFileSync(join(vault, 'x.md')).equals(png), 'x.md is left as it was');
      assert.equal(read(join(vault, 'a.md')), '# Alpha\n\nalpha text\n');
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });
});
