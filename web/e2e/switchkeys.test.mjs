// End-to-end: keys typed right after switching to another note, by the tree,
// a tab, a search hit, a link, the next or previous tab (Ctrl+Tab, Ctrl+Shift+Tab)
// or a new note (Ctrl+N), at 0 to 2,000 ms after the switch, from a small note and
// from a 5 MB note, land in the note switched to, each exactly once, and never in
// the note left; read back from the files on disk.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, expectOn, launchBrowser, openVault, pageErrors, untilOn } from './support.mjs';

const DELAYS = [0, 20, 100, 500, 2000];
const VIAS = ['tree', 'tab', 'search', 'link', 'keys'];
const NAMES = { 'One.md': 'One', 'Two.md': 'Two', 'Big.md': 'Big', 'Fresh.md': 'Fresh' };
// A word only that note holds, for its search hit.
const WORDS = { 'One.md': 'salmonberry', 'Two.md': 'troutlily' };

// About `bytes` bytes of Markdown: headings, prose and lists.
function bigNote(bytes) {
  const parts = ['# Big\n\nSee [[One]] and [[Two]].\n\n'];
  let size = parts[0].length;
  for (let i = 0; size < bytes; i++) {
    const s = `## Part ${i}\n\nPlain prose of a long note, with **bold** words and a list.\n\n- first\n- second\n\n`;
    parts.push(s);
    size += s.length;
  }
  return parts.join('');
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

describe('keys typed while switching notes', { timeout: 900_000 }, () => {
  let browser, page, vault, errors;
  const file = (name) => join(vault, name);
  const read = (name) => readFileSync(file(name), 'utf8');
  const ready = (name) => page.locator(`.note-editor[data-ready="true"][data-path="${name}"]`);
  const row = (name) => page.locator(`.tree-row[data-tree-path="${name}"]`);
  let open = null;
  let n = 0;

  async function show(name) {
    if (open === name) return;
    await row(name).click();
    await expectOn(page, `${name} open`, () => ready(name).waitFor({ timeout: 120_000 }));
    open = name;
  }

  // The click (or key) that switches from the open note to `to`, by `via`.
  async function switchTo(to, via) {
    if (via === 'tree') await row(to).click();
    else if (via === 'tab') await page.locator('[role="tab"]', { hasText: NAMES[to] }).click();
    else if (via === 'search') {
      await page.getByRole('button', { name: 'Search notes' }).click();
      await page.getByPlaceholder('Search notes…').fill(WORDS[to]);
      const hit = page.locator('.search-hit', { hasText: NAMES[to] });
      await expectOn(page, `the search hit of ${to}`, () => hit.waitFor({ timeout: 30_000 }));
      await hit.click();
    } else if (via === 'keys') {
      // The tab after or before the open one, wrapping.
      const tabs = await page.locator('[role="tab"] .tab-name').allInnerTexts();
      const [at, want] = [tabs.indexOf(NAMES[open]), tabs.indexOf(NAMES[to])];
      const n = tabs.length;
      assert.ok(at >= 0 && want >= 0 && (want === (at + 1) % n || want === (at + n - 1) % n), `${to} next to ${open} among the tabs ${tabs}`);
      await page.keyboard.press(want === (at + 1) % n ? 'Control+Tab' : 'Control+Shift+Tab');
    } else await page.locator(`.note-editor[data-path="${open}"] .cm-wikilink`, { hasText: NAMES[to] }).first().click();
    open = to;
  }

  // Switches from `from` to `to` and types a word of its own, Backspace and Enter `delay` ms after the click;
  // the keys are on disk within `within` ms.
  async function switchAndType(from, to, via, delay, within = 30_000) {
    await show(from);
    const token = `k${++n}${via}${delay}z`;
    const others = Object.keys(NAMES).filter((x) => x !== to);
    const before = Object.fromEntries(Object.keys(NAMES).map((x) => [x, read(x)]));
    await switchTo(to, via);
    if (delay) await sleep(delay);
    await page.keyboard.type(`${token}q`);
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Enter');
    const what = `${token} typed ${delay} ms after switching from ${from} to ${to} by ${via}`;
    await untilOn(page, () => {
      const now = read(to);
      return now.split(`${token}\n`).length === 2 && now.replace(`${token}\n`, '') === before[to];
    }, `${what}: in ${to} exactly once, nothing else changed there`, within);
    for (const x of others) assert.equal(read(x) === before[x], true, `${what}: ${x} unchanged`);
  }

  before(async () => {
    browser = await launchBrowser({ home: 'quill-switchkeys-', ...appWindow });
    vault = join(browser.home, 'Documents', 'vault');
    mkdirSync(vault, { recursive: true });
    writeFileSync(file('One.md'), `# One\n\nThe first note, see [[Two]].\n\nA ${WORDS['One.md']} grows here.\n`);
    writeFileSync(file('Two.md'), `# Two\n\nThe second note, see [[One]].\n\nA ${WORDS['Two.md']} grows here.\n`);
    writeFileSync(file('Big.md'), bigNote(5_000_000));
    // Never opened before the test that types into it.
    writeFileSync(file('Fresh.md'), bigNote(5_000_000).replace('# Big', '# Fresh'));
    const host = browser.startHost();
    page = await browser.context.newPage();
    errors = pageErrors(page);
    await page.goto(await host.url);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
    await row('Two.md').waitFor({ timeout: 30_000 });
    // Every note once, so that each has its tab; and the search index knows both words.
    for (const name of ['Big.md', 'Two.md', 'One.md']) await show(name);
    await page.getByRole('button', { name: 'Search notes' }).click();
    await page.getByPlaceholder('Search notes…').fill(WORDS['Two.md']);
    await expectOn(page, 'the index built', () => page.locator('.search-hit', { hasText: 'Two' }).waitFor({ timeout: 60_000 }));
    await page.keyboard.press('Escape');
  });
  after(() => browser?.close());

  it('from a small note, by tree, tab, search hit and link', async () => {
    for (const via of VIAS)
      for (const delay of DELAYS) {
        const from = open === 'One.md' ? 'One.md' : 'Two.md';
        await switchAndType(from, from === 'One.md' ? 'Two.md' : 'One.md', via, delay);
      }
    assert.deepEqual(errors, []);
  });

  it('from the 5 MB note, by tree, tab, search hit and link', async () => {
    for (const via of VIAS)
      for (const [i, delay] of DELAYS.entries()) await switchAndType('Big.md', i % 2 ? 'One.md' : 'Two.md', via, delay);
    assert.deepEqual(errors, []);
  });

  it('into the 5 MB note, and into a new note made with Ctrl+N', async () => {
    // Opening the 5 MB note and saving it took up to 40 s on two loaded cores; the keys wait for its editor meanwhile.
    for (const delay of [0, 100, 2000]) await switchAndType('One.md', 'Big.md', 'tree', delay, 90_000);
    // A 5 MB note opened for the first time stores its first state once its editor is up: the keys
    // typed meanwhile are in its file, and in its stored state, once, as its next opening shows.
    await switchAndType('One.md', 'Fresh.md', 'tree', 0, 90_000);
    await switchAndType('Fresh.md', 'Two.md', 'tree', 0);
    await switchAndType('Two.md', 'Fresh.md', 'tree', 100, 90_000);
    await show('Two.md');
    const two = read('Two.md');
    await page.keyboard.press('Control+n');
    await page.keyboard.type('fresh words');
    await untilOn(page, () => {
      try {
        return read('Untitled.md').includes('fresh words');
      } catch {
        return false;
      }
    }, 'the words typed right after Ctrl+N in Untitled.md', 30_000);
    assert.equal(read('Two.md'), two);
    assert.equal(read('Untitled.md').split('fresh words').length, 2);
    assert.deepEqual(errors, []);
  });

  it('into a new note made with Ctrl+N, from a small note and from the 5 MB note', async () => {
    const notes = () => readdirSync(vault).filter((x) => x.endsWith('.md'));
    for (const from of ['Two.md', 'Big.md'])
      for (const delay of DELAYS) {
        await show(from);
        const token = `k${++n}new${delay}z`;
        const before = Object.fromEntries(notes().map((x) => [x, read(x)]));
        await page.keyboard.press('Control+n');
        if (delay) await sleep(delay);
        await page.keyboard.type(`${token}q`);
        await page.keyboard.press('Backspace');
        await page.keyboard.press('Enter');
        const what = `${token} typed ${delay} ms after Ctrl+N in ${from}`;
        let made = null;
        await untilOn(page, () => {
          const fresh = notes().filter((x) => !(x in before));
          made = fresh.length === 1 ? fresh[0] : null;
          return made !== null && read(made) === `${token}\n`;
        }, `${what}: in the one new note, exactly once`, 90_000);
        for (const [x, text] of Object.entries(before)) assert.equal(read(x) === text, true, `${what}: ${x} unchanged`);
        open = made;
      }
    assert.deepEqual(errors, []);
  });

  it('Ctrl+K in a note makes a link there; outside the editor it opens the search', async () => {
    await show('One.md');
    await ready('One.md').locator('.cm-content').focus();
    const before = read('One.md');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('otter');
    // An empty link, the caret in its address.
    await untilOn(page, () => read('One.md').split('[](otter)').length === 2, 'the link typed after Ctrl+K in One.md', 30_000);
    assert.equal(read('One.md').replace('[](otter)', ''), before);
    assert.equal(await page.getByPlaceholder('Search notes…').count(), 0);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+k');
    await page.getByPlaceholder('Search notes…').waitFor({ timeout: 10_000 });
    await page.keyboard.press('Escape');
    assert.equal(read('One.md').replace('[](otter)', ''), before);
    assert.deepEqual(errors, []);
  });
});
