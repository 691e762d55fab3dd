// End to end: the personal appearance controls change the open note and the
// tree at once (computed styles), and a restart of the program keeps them.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, launchBrowser, openVault, pageErrors, shot, signInFromPicker, startCollabServer, until } from './support.mjs';

const PASSWORD = 'password123';

describe('personal appearance', { timeout: 240_000 }, () => {
  let browser;
  let server;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-appearance-', ...appWindow });
    server = await startCollabServer();
    await server.control('POST', '/accounts', { email: 'fay@example.test', password: PASSWORD, name: 'Fay' });
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
  });

  // What a person sees of the six settings, read from the page's computed styles.
  const looks = (page) => page.evaluate(() => {
    const content = document.querySelector('.cm-content');
    const column = document.querySelector('.note-view');
    const area = document.querySelector('.editor-area');
    const glyph = document.querySelector('.tree-row[data-tree-path="Ordner"] .tree-glyph');
    return {
      textSize: content && getComputedStyle(content).fontSize,
      measure: area && getComputedStyle(area).getPropertyValue('--editor-measure').trim(),
      columnWidth: column && getComputedStyle(column).maxWidth,
      areaWidth: area && area.getBoundingClientRect().width,
      lineNumbers: document.querySelectorAll('.cm-lineNumbers .cm-gutterElement').length > 0,
      folderColoured: !!glyph && glyph.style.color !== '',
    };
  });

  async function openNote(page) {
    await page.locator('.tree-row[data-tree-path="note.md"], button.tree-row[title="note.md"]').first().click({ timeout: 20_000 });
    await page.locator('.cm-content', { hasText: 'Erste Zeile' }).waitFor({ timeout: 20_000 });
  }

  it('applies each control to the note and the tree, and keeps them after a restart', async () => {
    const vault = join(browser.home, 'Documents', 'Notizen');
    mkdirSync(join(vault, 'Ordner'), { recursive: true });
    writeFileSync(join(vault, 'note.md'), '# Notiz\n\nErste Zeile\nZweite Zeile\n');
    writeFileSync(join(vault, 'Ordner', 'a.md'), 'a\n');

    let host = browser.startHost();
    let page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(await host.url);
    assert.equal(await openVault(page, vault), undefined);
    // The vault opened behind the page's back: the page starts again with it, as after a launch.
    await page.reload();
    await page.locator('#vault-sidebar').waitFor({ timeout: 20_000 });
    await openNote(page);
    await signInFromPicker(page, server.url, 'fay@example.test', PASSWORD, page.locator('.account-bar'));
    // The built-in defaults: full width, 16 px, no line numbers, automatic colours.
    await until(async () => (await looks(page)).folderColoured, 'the folder coloured automatically');
    assert.deepEqual(await looks(page).then((l) => [l.textSize, l.measure, l.columnWidth, l.lineNumbers]), ['16px', '100%', '100%', false]);

    await page.locator('.account-bar').click();
    await page.getByRole('menuitem', { name: /Account settings/ }).click();
    const settings = page.getByRole('dialog', { name: 'Account settings' });
    await settings.getByRole('button', { name: 'Appearance' }).click();
    await settings.getByLabel('Text size').fill('20');
    await settings.getByLabel('Content width').fill('60');
    await settings.getByText('60 characters').waitFor();
    await settings.getByRole('switch', { name: 'Line numbers' }).click();
    await settings.getByRole('switch', { name: 'Automatic file colors' }).click();
    // In the dark theme the page marked in the settings list still reads clearly.
    const theme = settings.getByRole('button', { name: /^Theme: / });
    for (let i = 0; i < 3 && !/^Theme: Dark/.test((await theme.getAttribute('aria-label')) ?? ''); i++) await theme.click();
    await until(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), 'the dark theme');
    const contrast = await settings.getByRole('button', { name: 'Appearance' }).evaluate((b) => {
      const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = (c) => {
        const [r, g, bl] = rgb(c).map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      };
      const st = getComputedStyle(b);
      const [hi, lo] = [lum(st.color), lum(st.backgroundColor)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    });
    assert.ok(contrast >= 4.5, `the marked page's text against its background: ${contrast.toFixed(2)}:1`);
    await shot(page, 'appearance-1-personal', settings);
    await settings.getByRole('button', { name: 'Close settings' }).click();
    await settings.waitFor({ state: 'detached' });

    // Applied to the open note without reopening it, and to the tree.
    const changed = async () => {
      const l = await looks(page);
      return l.textSize === '20px' && l.measure === '60ch' && l.lineNumbers && !l.folderColoured
        && l.columnWidth.endsWith('px') && parseFloat(l.columnWidth) < l.areaWidth;
    };
    await until(changed, 'the appearance applied to the note and the tree');
    await shot(page, 'appearance-2-applied');

    // A restart of the program: a new host process, the same vault and settings.
    await page.close();
    await host.stop();
    host = browser.startHost();
    page = await browser.context.newPage();
    const againErrors = pageErrors(page);
    await page.goto(await host.url);
    await page.locator('#vault-sidebar').waitFor({ timeout: 20_000 });
    await openNote(page);
    await until(changed, 'the appearance kept after the restart');
    assert.deepEqual(errors, []);
    assert.deepEqual(againErrors, []);
  });
});
