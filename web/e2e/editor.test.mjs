// End-to-end: editing a note in the headless host's page writes the file and picks up outside edits;
// a save that failed is made once the folder can be written again, the note closed meanwhile; a link typed
// before its note exists shows as that note's backlink once a new note takes its title.
import { existsSync, mkdirSync, readdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeCalls, chromiumArgs, launchBrowser, lockFolder, openVault, pageErrors, shot, until } from './support.mjs';

const NOTE_ROW = '.tree-row[data-tree-path="note.md"], button.tree-row[title="note.md"]';

describe('note editor', { timeout: 180_000 }, () => {
  let browser, launchUrl, vault;
  const file = (name) => join(vault, name);
  const read = (name) => (existsSync(file(name)) ? readFileSync(file(name), 'utf8') : null);
  const onDisk = (name, text, what) => until(() => read(name) === text, `${what}: ${JSON.stringify(text)} in ${name}`).catch((e) => {
    throw new Error(`${e.message} (it holds ${JSON.stringify(read(name))})`);
  });

  before(async () => {
    browser = await launchBrowser({ home: 'quill-editor-e2e-', args: chromiumArgs.filter((a) => a !== '--headless') });
    vault = join(browser.home, 'Documents', 'vault');
    mkdirSync(join(vault, 'Docs'), { recursive: true });
    writeFileSync(file('note.md'), '# One\n\nfirst section\n\n# Two\n\nsecond section\n');
    writeFileSync(file('Welcome.md'), '# Welcome\n');
    writeFileSync(file('draft.md'), '# Draft\n\nbody\n');
    writeFileSync(file('links.md'), '# Links\n\n');
    writeFileSync(
      file('tour.md'),
      '---\ntitle: Tour\ntags: [a, b]\n---\n# Tour\n\nType `[[` to link to another note, see [[Welcome]] and `#code` #real.\n\n---\n\nend\n',
    );
    launchUrl = await browser.startHost().url;
  });

  after(() => browser?.close());

  // A page with the vault open and its tree shown.
  async function openPage() {
    const page = await browser.context.newPage();
    await page.goto(launchUrl);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
    await page.locator(NOTE_ROW).waitFor({ timeout: 15_000 });
    return page;
  }
  const editorOf = (page, path) => page.locator(`.note-editor[data-ready="true"][data-path="${path}"] .cm-content`);
  const uiStateCursor = (page, path) =>
    page.evaluate(async (path) => {
      const q = window.__QUILL__.invoke;
      const id = (await q('list_note_titles', {})).find((t) => t.path === path)?.id;
      const s = id ? await q('get_note_ui_state', { docId: id }) : null;
      return s ? JSON.parse(s).cursor?.anchor : null;
    }, path);

  it('typing reaches the file, an outside edit appears, folds survive reopening', async () => {
    const page = await openPage();
    await page.locator(NOTE_ROW).click();
    const content = page.locator('.note-editor .cm-content');
    await content.waitFor({ timeout: 15_000 });

    // Typing at the end reaches the file.
    await content.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('typed here');
    await until(() => read('note.md').includes('typed here'), 'the typed text on disk');

    // An outside edit shows up in the editor, the typed text stays.
    const now = read('note.md');
    writeFileSync(file('note.md'), 'outside line\n' + now);
    await until(async () => (await content.textContent()).includes('outside line'), 'the outside edit in the editor', 15_000);
    assert.match(await content.textContent(), /typed here/);

    // Fold the first section, put the cursor after "second", reload and reopen: both come back.
    await page.locator('.cm-line', { hasText: 'One' }).first().click();
    await page.keyboard.press('Control+Shift+BracketLeft');
    await page.locator('.cm-foldPlaceholder').first().waitFor({ timeout: 5_000 });
    await page.locator('.cm-line', { hasText: 'second section' }).click();
    await page.keyboard.press('Home');
    for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowRight');
    const cursor = read('note.md').indexOf('second section') + 6;
    await until(async () => (await uiStateCursor(page, 'note.md')) === cursor, 'the cursor and folds stored');
    await page.reload();
    await page.locator(NOTE_ROW).click();
    await page.locator('.note-editor[data-ready="true"] .cm-content').waitFor({ timeout: 15_000 });
    await page.locator('.cm-foldPlaceholder').first().waitFor({ timeout: 10_000 });
    assert.doesNotMatch(await page.locator('.note-editor .cm-content').textContent(), /first section/);
    await page.keyboard.type('Z');
    await until(() => read('note.md').includes('secondZ section'), 'typing at the restored cursor');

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

  it('what was typed while the folder could not be written reaches the file after the note is closed', async () => {
    mkdirSync(file('Locked'));
    writeFileSync(file('Locked/draft.md'), '# Draft\n');
    const page = await openPage();
    await page.locator('.tree-row[data-tree-path="Locked"]').click();
    await page.locator('.tree-row[data-tree-path="Locked/draft.md"]').click();
    await editorOf(page, 'Locked/draft.md').click();
    lockFolder(file('Locked'), true);
    try {
      await page.keyboard.press('Control+End');
      await page.keyboard.type('typed while locked');
      await page.locator('.toast', { hasText: 'Couldn\'t save "draft.md" to disk' }).waitFor({ timeout: 15_000 });
      await page.locator('.tree-row[data-tree-path="note.md"]').click();
      await editorOf(page, 'note.md').waitFor({ timeout: 15_000 });
      assert.equal(read('Locked/draft.md'), '# Draft\n');
    } finally {
      lockFolder(file('Locked'), false);
    }
    await onDisk('Locked/draft.md', '# Draft\ntyped while locked', 'the text typed while locked, once the folder can be written');
    await page.locator('.toast', { hasText: 'Saved "draft.md"' }).waitFor({ timeout: 30_000 });
    await page.close();
  });

  it('a new note from every place that makes one opens editable with the caret in it', async () => {
    const page = await openPage();
    const ways = [
      ['Ctrl+N', 'Untitled.md', () => page.keyboard.press('Control+n')],
      ['the tab strip', 'Untitled 1.md', () => page.locator('button.new-tab').click()],
      ['the tree header', 'Untitled 2.md', () => page.locator('.tree-head button[aria-label="New note"]').click()],
      ['a folder menu', 'Docs/Untitled.md', async () => {
        await page.locator('.tree-row[data-tree-path="Docs"]').click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'New note' }).click();
      }],
    ];
    for (const [way, path, create] of ways) {
      await create();
      await onDisk(path, '', `the note from ${way}`);
      await editorOf(page, path).waitFor({ timeout: 15_000 });
      await page.keyboard.type(`typed into ${way}`);
      await onDisk(path, `typed into ${way}`, 'the typing');
    }
    await page.close();
  });

  it('formatting keys, link completion and redo in a new note, checked on disk', async () => {
    const page = await openPage();
    const had = new Set(readdirSync(vault));
    await page.keyboard.press('Control+n');
    const name = await until(() => readdirSync(vault).find((n) => !had.has(n)), 'the new note on disk');
    const content = editorOf(page, name);
    await content.waitFor({ timeout: 15_000 });
    const caretAfter = async (n) => {
      await page.keyboard.press('Home');
      for (let i = 0; i < n; i++) await page.keyboard.press('ArrowRight');
    };

    // Bold and italic on an empty selection: typing goes between the marks, the key again ends
    // the span and leaves the caret after its closing marks.
    await page.keyboard.type('before  after');
    await onDisk(name, 'before  after', 'the typed line');
    for (const [key, marks] of [['Control+b', '**'], ['Control+i', '*']]) {
      await caretAfter(7);
      await page.keyboard.press(key);
      await page.keyboard.type('word');
      await onDisk(name, `before ${marks}word${marks} after`, `the word between ${marks}`);
      await page.keyboard.press(key);
      await page.keyboard.type('!');
      await onDisk(name, `before ${marks}word${marks}! after`, `${marks} toggled off, the caret after the marks`);
      // The same again after the file was set from outside, all within the write delay.
      writeFileSync(file(name), 'before  after');
      await until(async () => (await content.textContent()) === 'before  after', 'the outside text in the editor');
      await caretAfter(7);
      await page.keyboard.press(key);
      await page.keyboard.type('word');
      await page.keyboard.press(key);
      await page.keyboard.type('!');
      await onDisk(name, `before ${marks}word${marks}! after`, `${marks} toggled off after an outside change`);
      writeFileSync(file(name), 'before  after');
      await until(async () => (await content.textContent()) === 'before  after', 'the outside text in the editor');
    }

    // "[[" closes itself; accepting the completion leaves one "]]" and the caret after it.
    // The click comes right after the last key, where the option already was.
    await page.keyboard.press('End');
    await page.keyboard.type(' see [[We');
    const option = page.locator('.cm-tooltip-autocomplete li', { hasText: 'Welcome' });
    // the list may be drawn again while it settles: its option's place once it stands
    const at = await until(() => option.boundingBox(), "the option's place");
    await page.keyboard.type('l');
    await page.mouse.click(at.x + 8, at.y + at.height / 2);
    await page.keyboard.type('!');
    await onDisk(name, 'before  after see [[Welcome]]!', 'the accepted link');

    // Undo, then redo with Ctrl+Shift+Z (also when the browser reports a lower-case z) and Ctrl+Y.
    const full = 'before  after see [[Welcome]]!';
    await page.keyboard.press('Control+z');
    await until(() => read(name) !== full, 'the undo on disk');
    const undone = read(name);
    for (const redo of ['Control+Shift+Z', 'Control+Shift+z', 'Control+y']) {
      await page.keyboard.press(redo);
      await onDisk(name, full, `redo with ${redo}`);
      await page.keyboard.press('Control+z');
      await onDisk(name, undone, `undo after ${redo}`);
    }
    await page.close();
  });

  it('a link typed before its note exists becomes that note\'s backlink once a new note takes its title', async () => {
    const page = await openPage();
    await page.locator('.tree-row[data-tree-path="links.md"]').click();
    await editorOf(page, 'links.md').click();
    await page.keyboard.press('Control+End');
    // "[[" closes itself; nothing is named Beta yet, so the completion is left unused
    await page.keyboard.type('see [[Beta');
    await page.keyboard.press('Escape');
    await onDisk('links.md', '# Links\n\nsee [[Beta]]', 'the link to a note not made yet');
    const had = new Set(readdirSync(vault));
    await page.locator('.tree-head button[aria-label="New note"]').click();
    const name = await until(() => readdirSync(vault).find((n) => !had.has(n) && n.endsWith('.md')), 'the new note on disk');
    await editorOf(page, name).waitFor({ timeout: 15_000 });
    await page.keyboard.type('# Beta');
    await onDisk(name, '# Beta', 'the new note\'s title');
    const pill = page.locator('.backlinks-pill');
    await pill.filter({ hasText: '1 backlink' }).waitFor({ timeout: 15_000 });
    await pill.click();
    await page.getByRole('menuitem', { name: /links/ }).click();
    await editorOf(page, 'links.md').waitFor({ timeout: 15_000 });
    await page.close();
  });

  it('front matter shows as source, code spans hold no links or tags', async () => {
    const page = await openPage();
    // The property panel stands for the block unless properties show as source.
    await page.evaluate(() => localStorage.setItem('context.appearanceOverrides.v1', JSON.stringify({ properties: 'source' })));
    await page.reload();
    await page.locator(NOTE_ROW).waitFor({ timeout: 15_000 });
    await page.locator('.tree-row[data-tree-path="tour.md"]').click();
    const content = editorOf(page, 'tour.md');
    await content.waitFor({ timeout: 15_000 });
    const look = await content.evaluate((root) => {
      const lines = [...root.querySelectorAll('.cm-line')];
      const fm = lines.filter((l) => l.classList.contains('cm-frontmatter'));
      const size = (e) => parseFloat(getComputedStyle(e).fontSize);
      return {
        fm: fm.map((l) => l.textContent),
        fmMono: fm.every((l) => /mono/i.test(getComputedStyle(l).fontFamily)),
        fmPlain: fm.every((l) => [...l.querySelectorAll('*')].every((e) => size(e) === size(l) && !/underline/.test(getComputedStyle(e).textDecorationLine))),
        hr: lines.filter((l) => l.classList.contains('cm-hr')).length,
        wikilinks: [...root.querySelectorAll('.cm-wikilink')].map((e) => e.textContent),
        tags: [...root.querySelectorAll('.cm-hashtag')].map((e) => e.textContent),
      };
    });
    assert.deepEqual(look, {
      // The fence lines hide while no selection touches the block.
      fm: ['title: Tour', 'tags: [a, b]'],
      fmMono: true,
      fmPlain: true,
      hr: 1,
      wikilinks: ['Welcome'],
      tags: ['#real'],
    });
    // Typing inside the code span's "[[" offers no link completion (by the time the text is on disk
    // a completion would have opened).
    await page.locator('.cm-line', { hasText: 'Type' }).click({ position: { x: 2, y: 4 } });
    await page.keyboard.press('Home');
    for (let i = 0; i < 8; i++) await page.keyboard.press('ArrowRight');
    await page.keyboard.type('W');
    await until(() => read('tour.md').includes('Type `[[W` to link'), 'the letter typed inside the code span');
    assert.equal(await page.locator('.cm-tooltip-autocomplete').count(), 0);
    await shot(page, 'editor-front-matter');
    await page.close();
  });

  it('keys typed right after a rename from the title, while the rename runs, land at the start of the body', async () => {
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(launchUrl);
    assert.equal(await openVault(page, vault), undefined);
    const calls = await bridgeCalls(page);
    await page.reload();
    await page.locator('.tree-row[data-tree-path="draft.md"]').click();
    await editorOf(page, 'draft.md').waitFor({ timeout: 15_000 });
    await page.locator('.note-editor[data-path="draft.md"] .cm-note-title-input').click();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('Renamed');
    // The rename is held at the host while the user goes on typing.
    const release = calls.hold('rename_path');
    const renaming = calls.next('rename_path');
    await page.keyboard.press('Enter');
    await renaming;
    await page.keyboard.type('Hello ');
    release();
    await onDisk('Renamed.md', 'Hello # Draft\n\nbody\n', 'the keys typed during the rename in the body');
    assert.ok(!existsSync(file('draft.md')) && !readdirSync(vault).some((n) => n.startsWith('RenamedHello')), 'one rename, to the typed name');
    assert.equal(await page.locator('.note-editor[data-path="Renamed.md"] .cm-note-title-input').inputValue(), 'Renamed');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
