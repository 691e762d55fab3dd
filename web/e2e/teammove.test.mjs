// End-to-end: Bea types in a note while Ada renames it, or its folder, from her
// tree. Every word Bea typed must end up once, in her order, in the note under
// its new name on both disks and on the server, and the old path must not come
// back. The moment of the rename and the typing speed come from a seed
// (QUILL_MOVE_SEED=n replays one). As a soak, under load, QUILL_MOVE_SEEDS=a-b
// runs a range: cd web && QUILL_BUILD_DIR=../build/<dir> QUILL_MOVE_SEEDS=1-20 node --test e2e/teammove.test.mjs
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shot, startCollabServer, until } from './support.mjs';
import { rng } from './convergence.mjs';
import { PASSWORD, openFromTree, signedInDevice, syncLines } from './syncDevices.mjs';

const CASES = [
  { what: 'the note', files: { 'Plan.md': '# Plan\n\nbody\n' }, open: 'Plan.md', row: 'Plan.md', name: 'Plan two', moved: 'Plan two.md' },
  { what: 'its folder', files: { 'proj/Plan.md': '# Plan\n\nbody\n', 'proj/other.md': '# Other\n' }, open: 'proj/Plan.md', row: 'proj', name: 'work', moved: 'work/Plan.md' },
];
const range = (process.env.QUILL_MOVE_SEEDS ?? '11-12').split('-').map(Number);
const SEEDS = process.env.QUILL_MOVE_SEED
  ? [Number(process.env.QUILL_MOVE_SEED)]
  : Array.from({ length: range[1] - range[0] + 1 }, (_, k) => range[0] + k);

// Under load a case takes half a minute and more: the whole run gets two minutes a case.
describe("a teammate's rename while she types", { timeout: Math.max(600_000, SEEDS.length * CASES.length * 120_000) }, () => {
  let server;
  const browsers = [];
  let n = 0;
  before(async () => {
    server = await startCollabServer();
  });
  after(async () => {
    for (const b of browsers) await b.close().catch(() => {});
    await server?.stop();
  });

  async function team(files) {
    const k = ++n;
    const { user: ada } = await server.control('POST', '/accounts', { email: `ada${k}@example.test`, password: PASSWORD, name: 'Ada' });
    const { user: bea } = await server.control('POST', '/accounts', { email: `bea${k}@example.test`, password: PASSWORD, name: 'Bea' });
    const { org, vaultId } = await server.control('POST', '/orgs', { name: `Team ${k}`, ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
    const a = await signedInDevice(server, browsers, { prefix: `quill-move-a${k}-`, email: `ada${k}@example.test`, orgId: org.id, files });
    const b = await signedInDevice(server, browsers, { prefix: `quill-move-b${k}-`, email: `bea${k}@example.test`, orgId: org.id });
    const read = (d, p) => (existsSync(join(d.folder, p)) ? readFileSync(join(d.folder, p), 'utf8') : null);
    await until(() => Object.entries(files).every(([p, t]) => read(b, p) === t), 'the notes on the second device', 90_000);
    const token = (await server.control('POST', '/accounts', { email: `ada${k}@example.test` })).token;
    const serverText = async (path) => {
      const res = await fetch(`${server.url}/api/notes?vaultId=${vaultId}`, { headers: { authorization: `Bearer ${token}` } });
      const note = (await res.json()).notes.find((x) => x.relPath === path);
      return note ? (await server.control('GET', `/doc?vaultId=${vaultId}&docId=${note.id}`)).text : null;
    };
    return { a, b, read, serverText };
  }

  for (const seed of SEEDS)
    for (const c of CASES)
      it(`seed ${seed}: ${c.what} renamed while the other types in it`, async () => {
        const r = rng(seed);
        const { a, b, read, serverText } = await team(c.files);
        if (c.row !== c.open) await b.page.locator(`.tree-row[data-tree-path="${c.row}"]`).click();
        await openFromTree(b.page, c.open, 30_000);
        await b.page.locator(`.note-editor[data-path="${c.open}"] .cm-content`).click();
        await b.page.keyboard.press('Control+End');

        // Bea types a word a line; each line goes into the note shown under whichever name it has now,
        // a word typed while it closes and opens again under its new name too.
        await b.page.evaluate(() => {
          window.editorChanges = 0;
          const editor = (n) => n.nodeType === 1 && (n.matches('.note-editor') || !!n.querySelector('.note-editor'));
          new MutationObserver((rs) => {
            for (const r of rs) if (r.type === 'attributes' ? r.target.matches('.note-editor') : [...r.removedNodes].some(editor)) window.editorChanges++;
          }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-ready', 'data-path'], childList: true });
        });
        const changes = () => b.page.evaluate(() => window.editorChanges);
        const words = Array.from({ length: 8 }, (_, i) => `w${i}-${seed}-${r.int(100, 999)}`);
        const whole = [];
        const delay = r.int(20, 80);
        let shown = c.open;
        const typing = (async () => {
          for (const w of words) {
            for (;;) {
              const name = shown;
              const editor = b.page.locator(`.note-editor[data-ready="true"][data-path="${name}"]`);
              await editor.waitFor({ timeout: 30_000 });
              // the note opened again under its new name: she clicks back into it if the caret is not there
              if (await b.page.evaluate((p) => document.activeElement?.closest('.note-editor')?.getAttribute('data-path') === p, name)) break;
              try {
                await editor.locator('.cm-content').click({ timeout: 10_000 });
                await b.page.keyboard.press('Control+End');
                break;
              } catch (e) {
                // the note moved away under her click: she clicks into it where it went
                if (shown === name) throw e;
              }
            }
            const at = await changes();
            await b.page.keyboard.press('Enter');
            await b.page.keyboard.type(w, { delay });
            if ((await changes()) === at) whole.push(w);
          }
        })();
        await new Promise((ok) => setTimeout(ok, r.int(200, 2500)));
        await a.page.locator(`.tree-row[data-tree-path="${c.row}"]`).click({ button: 'right' });
        await a.page.getByRole('menu', { name: `Actions for ${c.row}` }).getByRole('menuitem', { name: 'Rename' }).click();
        await a.page.locator('.tree-rename').fill(c.name);
        await a.page.locator('.tree-rename').press('Enter');
        shown = c.moved;
        await typing;

        const once = (t) => t !== null && words.every((w, i) => t.split(w).length === 2 && (i === 0 || t.indexOf(words[i - 1]) < t.indexOf(w)));
        let last = null;
        try {
          await until(async () => {
            last = { ada: read(a, c.moved), bea: read(b, c.moved), server: await serverText(c.moved), adaOld: read(a, c.open), beaOld: read(b, c.open) };
            return once(last.ada) && last.ada === last.bea && last.bea === last.server && last.adaOld === null && last.beaOld === null;
          }, `every word once in ${c.moved}, and ${c.open} gone`, 60_000);
        } catch (e) {
          await shot(b.page, `teammove-${seed}-${c.row}`);
          assert.fail(`seed ${seed}: ${e.message}\nwords ${words.join(' ')}, typed whole ${whole.join(' ')}\n${JSON.stringify(last, null, 1)}\nAda:\n${syncLines(a.logs)}\nBea:\n${syncLines(b.logs)}`);
        }
        assert.deepEqual([...a.errors, ...b.errors], []);
      });
});
