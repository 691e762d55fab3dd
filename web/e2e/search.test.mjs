// End-to-end: the search modal beside a 5 MB note, against the headless host and the real back end.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, launchBrowser, openVault, pageErrors } from './support.mjs';

// Prose of exactly `bytes` bytes in which "ledger" is about every 30th word.
function largeNote(bytes) {
  const words = ['plan', 'river', 'budget', 'the', 'and', 'garden', 'market', 'signal', 'review', 'draft'];
  const parts = ['# Big\n\n'];
  let size = parts[0].length;
  for (let i = 0; size < bytes - 16; i++) {
    const w = (i * 7919) % 30 === 0 ? 'ledger' : words[(i * 31) % words.length];
    const piece = w + (i % 14 === 13 ? '. ' : ' ');
    parts.push(piece);
    size += piece.length;
  }
  parts.push('x'.repeat(bytes - size - 1), '\n');
  return parts.join('');
}

describe('search', { timeout: 120_000 }, () => {
  let browser, launchUrl, vault;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-search-e2e-', ...appWindow });
    vault = join(browser.home, 'Documents', 'vault');
    mkdirSync(vault, { recursive: true });
    writeFileSync(join(vault, 'Big.md'), largeNote(5_000_000));
    writeFileSync(join(vault, 'Small.md'), '# Small\n\nThe ledger is closed.\n');
    launchUrl = await browser.startHost().url;
  });
  after(() => browser?.close());

  it('says it is searching, never "No matches", until a common word\'s hits beside a 5 MB note are in', async (t) => {
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(launchUrl);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
    await page.locator('.tree-row[data-tree-path="Big.md"]').waitFor({ timeout: 15_000 });

    // Every state the result list passes through, with its time.
    await page.evaluate(() => {
      window.__states = [];
      const note = () => {
        const list = document.querySelector('.search-results');
        const state = !list ? 'hidden'
          : list.querySelector('.search-status') ? 'searching'
          : list.querySelector('.search-hit') ? 'hits'
          : list.querySelector('.search-empty') ? 'no matches' : 'blank';
        if (window.__states.at(-1)?.state !== state) window.__states.push({ state, at: performance.now() });
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+k');
    const input = page.getByPlaceholder('Search notes…');
    await input.waitFor();

    // Twice: right after the vault opened (its index may still be built), then once it is idle.
    for (const round of ['first', 'second']) {
      await input.fill('');
      await page.waitForFunction(() => window.__states.at(-1)?.state === 'hidden');
      const start = await page.evaluate(() => {
        window.__states = [];
        return performance.now();
      });
      await input.pressSequentially('ledger', { delay: 40 });
      const typed = await page.evaluate(() => performance.now());
      const big = page.locator('.search-hit', { hasText: 'Big' });
      await big.waitFor({ timeout: 60_000 });
      await page.locator('.search-hit', { hasText: 'Small' }).waitFor();
      const states = await page.evaluate(() => window.__states);
      const shown = states.find((s) => s.state === 'hits');
      t.diagnostic(`${round} search: hits ${Math.round(shown.at - start)} ms after the first keystroke, ` +
        `${Math.round(shown.at - typed)} ms after the last (180 ms of it the pause the modal waits for)`);
      assert.equal(states[0].state, 'searching', JSON.stringify(states));
      assert.deepEqual(states.slice(0, states.indexOf(shown)).filter((s) => s.state !== 'searching'), [], JSON.stringify(states));
      assert.equal(await big.locator('.search-snippet mark').first().textContent(), 'ledger');
      assert.ok((await big.locator('.search-snippet').textContent()).length < 200);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('finds a word in a vault of 400 notes opened for the first time', async () => {
    // Enough notes that the first indexing builds its text index beside the other tables.
    const many = join(browser.home, 'Documents', 'many');
    mkdirSync(join(many, 'sub'), { recursive: true });
    for (let i = 0; i < 400; i++) {
      writeFileSync(join(many, i % 2 ? 'sub' : '', `Note ${i}.md`), `# Note ${i}\n\nShared words about plans.\n\nOnly here: zq${i}x.\n`);
    }
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(launchUrl);
    assert.equal(await openVault(page, many), undefined);
    await page.reload();
    await page.locator('.tree-row').first().waitFor({ timeout: 15_000 });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+k');
    const input = page.getByPlaceholder('Search notes…');
    await input.waitFor();
    await input.pressSequentially('zq123x', { delay: 30 });
    const hit = page.locator('.search-hit', { hasText: 'Note 123' });
    await hit.waitFor({ timeout: 30_000 });
    assert.equal(await page.locator('.search-hit').count(), 1);
    assert.equal(await hit.locator('.search-snippet mark').first().textContent(), 'zq123x');
    // Enter opens it.
    await page.keyboard.press('Enter');
    await page.locator('.cm-note-title-input').waitFor();
    assert.equal(await page.locator('.cm-note-title-input').inputValue(), 'Note 123');
    // The scratch file of the first indexing is gone from the vault's app folder.
    assert.ok(existsSync(join(many, '.context', 'index.sqlite')));
    assert.deepEqual(readdirSync(join(many, '.context')).filter((n) => n.includes('fts-build')), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
