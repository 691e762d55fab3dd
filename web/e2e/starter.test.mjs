// End-to-end: a new vault gets the starter notes on disk, opens its welcome
// note, and indexes the links between the notes.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, createVaultInPicker, launchBrowser, pageErrors, shot } from './support.mjs';

const STARTER = [
  'Welcome.md', 'AGENTS.md',
  'Getting Started/AGENTS.md', 'Getting Started/How ORLA Quill works.md', 'Getting Started/Keyboard shortcuts.md',
  'Getting Started/Working with your AI.md', 'Getting Started/Collaborating with your team.md',
  'Concepts/AGENTS.md', 'Concepts/Local-first notes.md', 'Concepts/Wikilinks and backlinks.md', 'Concepts/Maps of Content.md',
  'Concepts/Atomic notes.md', 'Concepts/Daily notes.md', 'Concepts/The graph view.md',
  'Examples/AGENTS.md', 'Examples/Reading list.md', 'Examples/How to Take Smart Notes.md', 'Examples/Website launch.md',
  'Examples/Meeting notes.md', 'Examples/Ideas inbox.md', 'Examples/Weekly review.md',
];

// Markdown files under the vault, skipping its private folders.
function notesOnDisk(root, dir = root) {
  const out = [];
  for (const name of readdirSync(dir)) {
    if (name.startsWith('.')) continue;
    const full = join(dir, name);
    if (statSync(full).isDirectory()) out.push(...notesOnDisk(root, full));
    else if (name.endsWith('.md')) out.push(relative(root, full));
  }
  return out;
}

describe('starter vault', { timeout: 120_000 }, () => {
  let browser, host;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-starter-', ...appWindow });
    host = browser.startHost();
  });
  after(() => browser?.close());

  it('writes the starter notes into a new vault and opens the welcome note', async () => {
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(await host.url);
    const vaultPath = await createVaultInPicker(page, 'Garden');
    assert.ok(vaultPath && vaultPath.startsWith(browser.home), `vault inside the temporary home: ${vaultPath}`);

    await page.getByRole('tab', { name: /Welcome/ }).waitFor({ timeout: 10_000 });
    for (const folder of ['Getting Started', 'Concepts', 'Examples']) {
      await page.locator('.tree-row', { hasText: folder }).first().waitFor({ timeout: 5_000 });
    }
    await shot(page, 'starter-welcome');

    assert.deepEqual(notesOnDisk(vaultPath).sort(), [...STARTER].sort());
    const read = (p) => readFileSync(join(vaultPath, p), 'utf8');
    assert.match(read('Welcome.md'), /^# Welcome to ORLA Quill\n/);
    assert.match(read('Welcome.md'), /\[\[How ORLA Quill works\]\]/);
    assert.match(read('AGENTS.md'), /^---\ntype: guide\nstatus: active\ntags: \[meta, routing, guide\]\n---\n/);
    for (const [f, tag] of [['Getting Started', 'getting-started'], ['Concepts', 'concepts'], ['Examples', 'examples']]) {
      assert.match(read(`${f}/AGENTS.md`), new RegExp(`^---\\ntype: index\\nstatus: active\\ntags: \\[${tag}, guide\\]\\n---\\n`));
    }

    // The index sees the links: the welcome note's backlinks come from the notes that link to it.
    const backlinks = await page.evaluate(async () => {
      const q = window.__QUILL__;
      const titles = await q.invoke('list_note_titles', { expectedEpoch: null });
      const welcome = titles.find((t) => t.path === 'Welcome.md');
      const links = await q.invoke('get_backlinks', { noteId: welcome.id });
      return links.map((l) => l.path ?? l.sourcePath).sort();
    });
    assert.deepEqual(backlinks, ['Concepts/The graph view.md', 'Examples/Weekly review.md']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
