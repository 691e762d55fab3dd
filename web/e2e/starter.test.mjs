// End-to-end: a new vault gets the starter notes on disk, opens its welcome
// note, and indexes the links between the notes.
import { mkdtempSync, rmSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { chromiumArgs, startHost } from './support.mjs';

const shots = process.env.QUILL_SHOTS;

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
  let home, userData, context, host;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'quill-starter-'));
    userData = mkdtempSync(join(tmpdir(), 'quill-starter-chromium-'));
    context = await chromium.launchPersistentContext(userData, {
      executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs, colorScheme: 'light',
      viewport: { width: 1200, height: 760 }, timeout: 30_000,
    });
    host = startHost(home);
  });
  after(async () => {
    await context?.close();
    await host?.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  });

  it('writes the starter notes into a new vault and opens the welcome note', async () => {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(await host.url);
    await page.getByRole('button', { name: /New vault/ }).click();
    await page.getByPlaceholder('Untitled Vault').fill('Garden');
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.locator('#vault-sidebar .vault-name', { hasText: 'Garden' }).waitFor({ timeout: 15_000 });
    const vaultPath = await page.getAttribute('#vault-sidebar .vault-name', 'title');
    assert.ok(vaultPath && vaultPath.startsWith(home), `vault inside the temporary home: ${vaultPath}`);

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

  async function shot(page, name) {
    if (shots) await page.screenshot({ path: join(shots, `${name}.png`) });
  }
});
