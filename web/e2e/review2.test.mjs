// End-to-end: two devices, each its own headless host and home, one
// collaboration stand-in. A note edited on the second device while its app was
// closed is deleted by the teammate; the edit is kept as a recovery copy, and
// once the teammate brings the note back, the review tab restores the copy
// into it, and the text reaches the teammate.
import { readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { expectOn, untilOn, pageErrors, shot, startCollabServer, until } from './support.mjs';
import { PASSWORD, syncedDevice } from './devices.mjs';

const NOTE = '# Plan\n\nfirst draft\n';
const OFFLINE = '# Plan\n\nfirst draft\nwritten while the app was closed\n';

describe('change review between two devices', { timeout: 240_000 }, () => {
  let server;
  const browsers = [];

  before(async () => {
    server = await startCollabServer();
  });
  after(async () => {
    for (const b of browsers) await b.close();
    await server?.stop();
  });

  // each device its own browser, host and home, signed in with the team's folder bound
  const device = async (prefix, email, orgId, files) => {
    const d = await syncedDevice(server, { prefix, email, orgId, files, browsers });
    return { ...d, url: await d.host.url };
  };

  // The buttons under `selector` keep their content, overlap neither each other nor the window controls.
  async function buttonsClear(page, selector) {
    const boxes = await page.evaluate((sel) => {
      const box = (el) => { const r = el.getBoundingClientRect(); return { l: r.left, r: r.right, t: r.top, b: r.bottom, name: el.getAttribute('aria-label') || el.textContent,
        spills: el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1 }; };
      return { buttons: [...document.querySelectorAll(sel)].filter((e) => e.getBoundingClientRect().width > 0).map(box),
        controls: [...document.querySelectorAll('.window-controls')].map(box) };
    }, selector);
    const overlap = (x, y) => x.l < y.r - 0.5 && y.l < x.r - 0.5 && x.t < y.b - 0.5 && y.t < x.b - 0.5;
    assert.ok(boxes.controls.length > 0 && boxes.buttons.length > 1);
    for (const x of boxes.buttons) assert.ok(!x.spills, `${x.name} spills out of its button`);
    for (const [i, x] of boxes.buttons.entries())
      for (const y of [...boxes.buttons.slice(i + 1), ...boxes.controls]) assert.ok(!overlap(x, y), `${x.name} overlaps ${y.name || 'the window controls'}`);
  }

  const trashCopies = (folder) => {
    const root = join(folder, '.context', 'trash');
    if (!existsSync(root)) return [];
    return readdirSync(root).filter((s) => existsSync(join(root, s, 'plan.md'))).map((s) => readFileSync(join(root, s, 'plan.md'), 'utf8'));
  };

  it('the review tab restores a recovery copy into its note', async () => {
    const { user: ada, token: adaToken } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
    const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea' });
    const { org } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });

    const a = await device('quill-review2-a-', 'ada@example.test', org.id, { 'plan.md': NOTE, 'other.md': '# Other\n' });
    const b = await device('quill-review2-b-', 'bea@example.test', org.id, {});
    await until(() => existsSync(join(b.folder, 'plan.md')) && readFileSync(join(b.folder, 'plan.md'), 'utf8') === NOTE, 'the note on the second device', 90_000);
    // the tree lists what sync brought
    await expectOn(b.page, 'the arrived notes in the second tree', () => b.page.locator('.tree-row[data-tree-path="other.md"]').waitFor({ timeout: 30_000 }));
    await b.page.locator('.tree-row[data-tree-path="plan.md"]').waitFor({ timeout: 30_000 });
    // the header's buttons sit side by side, clear of the window controls
    await buttonsClear(b.page, '.header-actions button');

    // Bea's app closes; she edits the file; Ada deletes the note meanwhile.
    await b.page.close();
    writeFileSync(join(b.folder, 'plan.md'), OFFLINE);
    await server.control('DELETE', '/log');
    const row = a.page.locator('.tree-row[data-tree-path="plan.md"]');
    await row.click({ button: 'right' });
    await a.page.getByRole('menuitem', { name: /^Delete/ }).click();
    const confirm = a.page.getByRole('alertdialog');
    if (await confirm.count()) await confirm.getByRole('button', { name: /Delete/ }).click();
    const deleted = await until(async () => (await server.control('GET', '/log')).requests
      .find((e) => e.method === 'DELETE' && /^\/api\/notes\/[^/]+$/.test(e.path) && e.status < 300), 'the note deleted on the server', 30_000);
    const docId = deleted.path.split('/').pop();

    // Bea's app opens again: the deletion arrives, her text is kept as a copy for review.
    const page = await b.browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(b.url);
    await untilOn(page, () => trashCopies(b.folder).includes(OFFLINE), 'the offline text kept in the trash', 60_000);
    await page.getByRole('button', { name: /^Panel(,|$)/ }).click();
    await page.getByRole('dialog', { name: 'Panel' }).getByRole('button', { name: /^Review changes \(\d+\)$/ }).click({ timeout: 30_000 });
    await page.keyboard.press('Escape');
    const list = page.getByRole('region', { name: 'Changes to review' });
    const item = list.getByRole('option').filter({ hasText: 'Deleted by a teammate' });
    await item.click();
    await page.getByText('The note no longer exists here. This is your version.', { exact: false }).waitFor({ timeout: 10_000 });
    assert.equal(await page.getByRole('button', { name: 'Restore this copy' }).count(), 0);
    await shot(page, 'review2-1-copy');

    // Ada brings the note back from the server's trash, without Bea's text; the review now compares the copy with it.
    const asAda = (path, method = 'GET') => fetch(`${server.url}${path}`, { method, headers: { Authorization: `Bearer ${adaToken}`, 'content-type': 'application/json' }, ...(method === 'POST' ? { body: '{}' } : {}) });
    assert.equal((await (await asAda(`/api/notes/${docId}/trash-content`)).json()).content, NOTE);
    // from her Activity: the deleted note previews as a read-only tab, and Restore brings it back for everyone
    await a.page.getByRole('button', { name: /^Panel(,|$)/ }).click();
    const trashRow = a.page.getByRole('dialog', { name: 'Panel' }).locator('.activity-row.type-trash', { hasText: 'plan.md' });
    await expectOn(a.page, 'the deleted note in the activity feed', () => trashRow.waitFor({ timeout: 30_000 }));
    await buttonsClear(a.page, '.right-panel-head button');
    await trashRow.locator('.activity-head').press('Enter');
    await trashRow.getByText(/^Purges on \d{1,2} [A-Z][a-z]{2} \d{4}$/).waitFor({ timeout: 10_000 });
    await trashRow.getByText('Deleted on the server. It stays in Trash until purged; Restore brings it back for everyone.').waitFor();
    await trashRow.getByRole('button', { name: 'Preview' }).click();
    await a.page.locator('.tab--virtual', { hasText: 'plan (deleted)' }).waitFor({ timeout: 10_000 });
    await a.page.getByText('first draft').first().waitFor({ timeout: 10_000 });
    if (!(await trashRow.isVisible())) await a.page.getByRole('button', { name: /^Panel(,|$)/ }).click();
    await trashRow.getByRole('button', { name: 'Restore' }).click();
    await until(async () => (await server.control('GET', '/log')).requests.some((e) => e.method === 'POST' && e.path === `/api/notes/${docId}/restore` && e.status === 200),
      'the note restored from the feed', 30_000);
    await until(() => existsSync(join(b.folder, 'plan.md')) && readFileSync(join(b.folder, 'plan.md'), 'utf8') === NOTE, 'the note back with its text on the second device', 60_000);
    await item.click();
    await expectOn(page, 'the comparison with the note back', () => page.locator('.compare-body .cm-editor').waitFor({ timeout: 30_000 }));
    await page.getByText('Current: plan').waitFor();
    // counts reads of a copy that fail, so a deleted copy asked for again shows
    await page.evaluate(() => {
      const bridge = window.__QUILL__;
      const invoke = bridge.invoke.bind(bridge);
      window.__failedCopyReads = 0;
      bridge.invoke = (cmd, args) => {
        const p = invoke(cmd, args);
        if (cmd === 'read_trash_copy') p.catch(() => void window.__failedCopyReads++);
        return p;
      };
    });
    await page.getByRole('button', { name: 'Restore this copy' }).click();
    await item.filter({ hasText: 'Copy restored' }).waitFor({ timeout: 30_000 });
    await page.getByRole('button', { name: 'Keep both' }).waitFor({ timeout: 10_000 });
    await until(() => existsSync(join(a.folder, 'plan.md')) && readFileSync(join(a.folder, 'plan.md'), 'utf8') === OFFLINE,
      'the restored text reaches the first device', 60_000);
    await until(() => readFileSync(join(b.folder, 'plan.md'), 'utf8') === OFFLINE, 'the restored text on the second disk', 30_000);
    await page.locator('.tab[title="plan.md"]').click();
    await page.locator('.note-editor[data-path="plan.md"] .cm-content', { hasText: 'written while the app was closed' }).waitFor({ timeout: 10_000 });
    assert.equal(trashCopies(b.folder).includes(OFFLINE), false, 'the restored copy is deleted');
    assert.equal(await page.evaluate(() => window.__failedCopyReads), 0, 'the deleted copy is not read again');
    await shot(a.page, 'review2-2-teammate');
    assert.deepEqual([...a.errors, ...b.errors, ...errors], []);
  });
});
