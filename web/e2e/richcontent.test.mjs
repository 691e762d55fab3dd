// Journeys through rich note content: properties and the inline title, table
// cells, picture resizing, HTML blocks, diagrams and pasting a web page —
// with the real keyboard and mouse, results checked on disk.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openVault, pageErrors, shot, untilOn } from './support.mjs';

const XSS_CASES = JSON.parse(readFileSync(new URL('../src/previews/xssCases.json', import.meta.url), 'utf8'));
// A 64×32 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAEAAAAAgCAIAAAAt/+nTAAAATklEQVR4nO3PUQkAIBTAwBfHOMY2liH8OITBAtzm7PV1wwUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAUNaEEDWtCAFjx2ASo0AJfYQ3FsAAAAAElFTkSuQmCC',
  'base64',
);

describe('rich note content', { timeout: 240_000 }, () => {
  let browser, launchUrl, vault;
  const file = (name) => join(vault, name);
  const read = (name) => (existsSync(file(name)) ? readFileSync(file(name), 'utf8') : null);

  before(async () => {
    browser = await launchBrowser({ home: 'quill-rich-e2e-', permissions: ['clipboard-read', 'clipboard-write'] });
    vault = join(browser.home, 'Documents', 'vault');
    mkdirSync(join(vault, 'attachments'), { recursive: true });
    writeFileSync(join(vault, 'attachments', 'pic.png'), PNG);
    writeFileSync(file('Plain.md'), 'Just text.\n');
    writeFileSync(file('Listy.md'), '---\ntags:\n    - one\n    - two\nstatus: draft\n---\nbody\n');
    writeFileSync(file('Odd.md'), '---\nbase: &anchor 1\nother: *anchor\n---\nfirst line\n');
    writeFileSync(file('Grid.md'), 'Before\n\n| Fruit | Count |\n| --- | --- |\n| apple | 1 |\n| pear | 2 |\n\nAfter\n');
    writeFileSync(file('Pic.md'), 'Look:\n\n![Pic](attachments/pic.png)\n\nend\n');
    const blocks = XSS_CASES.map(([, html]) => `<div>${html}</div>`).join('\n\n');
    writeFileSync(
      file('Html.md'),
      `Top\n\n<div><script>window.__xss = 1</script><form action="https://evil.example/"><button id="go">Go</button></form><a id="out" href="https://evil.example/">out</a></div>\n\n${blocks}\n\n\`\`\`mermaid\ngraph TD; Start-->Finish;\n\`\`\`\n\nBottom\n`,
    );
    launchUrl = await browser.startHost().url;
  });
  after(() => browser?.close());

  async function openNote(name) {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1200, height: 860 });
    const errors = pageErrors(page);
    await page.goto(launchUrl);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
    await page.locator(`.tree-row[data-tree-path="${name}"]`).click();
    await page.locator(`.note-editor[data-ready="true"][data-path="${name}"]`).waitFor({ timeout: 15_000 });
    return { page, errors };
  }
  const onDisk = (page, name, test, what) =>
    untilOn(page, () => test(read(name) ?? ''), `${what} in ${name}`, 15_000).catch((e) => {
      throw new Error(`${e.message}\n${name} holds ${JSON.stringify(read(name))}`, { cause: e });
    });

  it('a property added to a note without front matter creates the block; the inline title renames the file', async () => {
    const { page, errors } = await openNote('Plain.md');
    await page.getByRole('button', { name: 'Add property' }).click();
    await onDisk(page, 'Plain.md', (t) => t === '---\nproperty:\n---\nJust text.\n', 'the new block');
    // The new name field is focused and selected: type over it, then the value.
    await page.keyboard.type('status');
    await page.keyboard.press('Enter');
    await onDisk(page, 'Plain.md', (t) => t.startsWith('---\nstatus:\n---\n'), 'the renamed property');
    await page.locator('.prop-row input[aria-label="status"]').click();
    await page.keyboard.type('true');
    await page.keyboard.press('Enter');
    // A text that would read back as a checkbox is quoted.
    await onDisk(page, 'Plain.md', (t) => t === '---\nstatus: "true"\n---\nJust text.\n', 'the quoted value');
    await shot(page, 'rich-1-properties');

    const title = page.locator('.cm-note-title-input');
    await title.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('Renamed.');
    await page.keyboard.press('Enter');
    await untilOn(page, () => existsSync(file('Renamed.md')) && !existsSync(file('Plain.md')), 'the file renamed on disk', 15_000);
    assert.equal(read('Renamed.md'), '---\nstatus: "true"\n---\nJust text.\n');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a block-list edit keeps its style; unsupported YAML shows the banner and stays byte-identical', async () => {
    const { page } = await openNote('Listy.md');
    await page.locator('.prop-row input[aria-label="tags"]').click();
    await page.keyboard.type('three');
    await page.keyboard.press('Enter');
    await onDisk(page, 'Listy.md', (t) => t === '---\ntags:\n    - one\n    - two\n    - three\nstatus: draft\n---\nbody\n', 'the block list');
    await page.close();

    const odd = await openNote('Odd.md');
    const before = read('Odd.md');
    await odd.page.locator('.cm-fm-banner', { hasText: "Properties can't be shown" }).waitFor({ timeout: 10_000 });
    await odd.page.locator('.cm-line', { hasText: 'first line' }).click();
    await odd.page.keyboard.press('End');
    await odd.page.keyboard.type(' and more');
    await onDisk(odd.page, 'Odd.md', (t) => t.includes('first line and more'), 'the body edit');
    assert.equal(read('Odd.md').slice(0, 40), before.slice(0, 40));
    assert.ok(read('Odd.md').startsWith('---\nbase: &anchor 1\nother: *anchor\n---\n'));
    await shot(odd.page, 'rich-2-banner');
    await odd.page.close();
  });

  it('a cell edit and a disk edit elsewhere in the table both survive', async () => {
    const { page } = await openNote('Grid.md');
    await page.locator('.cm-md-table td', { hasText: 'apple' }).click();
    const input = page.locator('.cm-md-cell-input');
    await input.waitFor({ timeout: 5_000 });
    await page.keyboard.press('End');
    await page.keyboard.type(' pie');
    // Someone changes another cell on disk while the cell is open.
    writeFileSync(file('Grid.md'), read('Grid.md').replace('| pear | 2 |', '| pear | 20 |'));
    await untilOn(page, () => page.locator('.cm-md-table td', { hasText: '20' }).count(), 'the disk edit in the grid', 15_000);
    assert.equal(await input.inputValue(), 'apple pie');
    await page.keyboard.press('Tab');
    await onDisk(page, 'Grid.md', (t) => t.includes('| apple pie | 1 |') && t.includes('| pear | 20 |'), 'both edits');
    await shot(page, 'rich-3-table');
    await page.close();
  });

  it('resizing a picture rewrites only the width digits', async () => {
    const { page } = await openNote('Pic.md');
    const img = page.locator('.cm-md-img');
    await untilOn(page, () => img.evaluate((i) => i.complete && i.naturalWidth > 0), 'the picture to load');
    const drag = async (dx) => {
      await img.hover();
      const box = await page.locator('.cm-md-img-handle').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2, { steps: 5 });
      await page.mouse.up();
    };
    await drag(80);
    await onDisk(page, 'Pic.md', (t) => /^Look:\n\n!\[Pic\|\d+\]\(attachments\/pic\.png\)\n\nend\n$/.test(t), 'a width in the alt text');
    const first = Number(/\|(\d+)\]/.exec(read('Pic.md'))[1]);
    await drag(40);
    await onDisk(page, 'Pic.md', (t) => /\|(\d+)\]/.exec(t)?.[1] !== String(first), 'the new width');
    assert.match(read('Pic.md'), /^Look:\n\n!\[Pic\|\d+\]\(attachments\/pic\.png\)\n\nend\n$/);
    await shot(page, 'rich-4-picture');
    await page.close();
  });

  it('HTML blocks can neither run code nor navigate; a mermaid fence shows an SVG', async () => {
    const { page, errors } = await openNote('Html.md');
    const start = page.url();
    await page.locator('.cm-md-html #out').waitFor({ timeout: 10_000 });
    const html = await page.locator('.note-editor').evaluate((el) => [...el.querySelectorAll('.cm-md-html')].map((b) => b.innerHTML));
    for (const [name, , forbidden] of XSS_CASES) {
      const bad = new RegExp(forbidden, 'i');
      assert.ok(html.every((h) => !bad.test(h)), `${name} survived in Chromium`);
    }
    assert.equal(await page.locator('.cm-md-html form').count(), 0);
    // A press on the link or the button shows the block's source; neither leaves the page.
    for (const id of ['#out', '#go']) {
      await page.locator('.cm-line', { hasText: 'Top' }).click();
      const box = await page.locator(`.cm-md-html ${id}`).boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.locator('.cm-line', { hasText: '<form' }).waitFor({ timeout: 5_000 });
      assert.equal(page.url(), start);
    }
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.locator('.cm-md-mermaid svg').waitFor({ timeout: 20_000 });
    assert.match(await page.locator('.cm-md-mermaid svg').innerHTML(), /Finish/);
    await page.locator('.cm-md-mermaid').scrollIntoViewIfNeeded();
    await shot(page, 'rich-5-html-diagram');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('pasting a web page with a table gives a pipe table', async () => {
    const { page } = await openNote('Grid.md');
    await page.locator('.cm-line', { hasText: 'After' }).click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.evaluate(async () => {
      const html = '<html><body><h2>Prices</h2><table><tr><th>Item</th><th>Cost</th></tr><tr><td>Tea</td><td>3 | 4</td></tr></table></body></html>';
      await navigator.clipboard.write([
        new ClipboardItem({ 'text/html': new Blob([html], { type: 'text/html' }), 'text/plain': new Blob(['Prices Item Cost Tea 3 | 4'], { type: 'text/plain' }) }),
      ]);
    });
    await page.keyboard.press('Control+v');
    await onDisk(page, 'Grid.md', (t) => t.includes('## Prices\n\n| Item | Cost |\n| --- | --- |\n| Tea | 3 \\| 4 |'), 'the pasted pipe table');
    await page.close();
  });
});
