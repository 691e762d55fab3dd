// End-to-end: what sync does when a device loses something. Two devices, each
// its own headless host and home, one collaboration stand-in: a note deleted
// by a teammate while this device edited it offline is kept as a recovery
// copy; notes whose access was revoked leave only once the server confirms it,
// unsent edits copied first; an edit refused as read-only is copied and the
// note put back; attachments deleted by the hundred stay on the server; a vault folder
// renamed away pauses sync and deletes nothing; the stand-in restarted mid-run
// converges, and what was edited or written while the app was closed is sent
// at its next start, the note opened from a search hit shown to the teammate;
// a teammate's edit this device could not save to disk is saved once it can.
import { existsSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { lockFolder, shot, startCollabServer, startKeyring, until } from './support.mjs';
import { openApp } from './devices.mjs';
import { PASSWORD, openFromTree, signedInDevice, syncLines } from './syncDevices.mjs';

const trashCopies = (folder, name) => {
  const root = join(folder, '.context', 'trash');
  if (!existsSync(root)) return [];
  return readdirSync(root)
    .map((stamp) => join(root, stamp, name))
    .filter((p) => existsSync(p))
    .map((p) => readFileSync(p, 'utf8'));
};

describe('vault sync when things go missing', { timeout: 600_000 }, () => {
  let server;
  const browsers = [];
  let teams = 0;
  let keyring;

  before(async () => {
    server = await startCollabServer();
  });
  after(async () => {
    for (const b of browsers) await b.close();
    await server?.stop();
    await keyring?.stop();
  });

  async function team() {
    const n = ++teams;
    const { user: ada } = await server.control('POST', '/accounts', { email: `ada${n}@example.test`, password: PASSWORD, name: 'Ada' });
    const { user: bea } = await server.control('POST', '/accounts', { email: `bea${n}@example.test`, password: PASSWORD, name: 'Bea' });
    const { org } = await server.control('POST', '/orgs', { name: `Team ${n}`, ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
    return { n, ada, bea, org };
  }
  // `env`: a keyring's bus, so the session outlives a restart of the host
  const device = (t, who, files, env = {}) =>
    signedInDevice(server, browsers, { prefix: `quill-vsync3-${who}${t.n}-`, email: `${who === 'a' ? 'ada' : 'bea'}${t.n}@example.test`, orgId: t.org.id, files, env });
  const requests = async (method, pattern) => (await server.control('GET', '/log')).requests.filter((r) => r.method === method && pattern.test(r.path ?? r.url ?? ''));
  const report = (...devs) => devs.map((d, i) => `device ${i}:\n${syncLines(d.logs)}`).join('\n');

  it('a note deleted by a teammate while it was edited offline leaves a recovery copy and a review item', async () => {
    const t = await team();
    const a = await device(t, 'a', { 'keep.md': '# Keep\n', 'plan.md': '# Plan\n\nfirst draft\n' });
    const b = await device(t, 'b', {});
    await until(() => existsSync(join(b.folder, 'plan.md')) && readFileSync(join(b.folder, 'plan.md'), 'utf8').includes('first draft'), 'the note on the second device', 90_000);

    // the second device goes away and its person edits the note offline
    await b.page.close();
    writeFileSync(join(b.folder, 'plan.md'), '# Plan\n\nfirst draft\nwritten offline by Bea\n');
    rmSync(join(a.folder, 'plan.md'));
    try {
      await until(async () => (await requests('DELETE', /\/api\/notes\/[^/]+$/)).length > 0 || (await requests('POST', /notes\/delete-batch/)).length > 0,
        'the delete on the server', 30_000);
    } catch (e) {
      console.log(report(a));
      throw e;
    }

    // back online: the file goes, the offline text stays in the trash, the review says so
    const page = await b.browser.context.newPage();
    b.page = page;
    page.on('console', (m) => b.logs.push(m.text()));
    await page.goto(await b.host.url);
    try {
      await until(() => !existsSync(join(b.folder, 'plan.md')), 'the deleted note gone from the second disk', 60_000);
    } catch (e) {
      await shot(page, 'vaultsync3-0-offline-delete');
      console.log(report(b));
      throw e;
    }
    assert.deepEqual(trashCopies(b.folder, 'plan.md'), ['# Plan\n\nfirst draft\nwritten offline by Bea\n']);
    await page.locator('.banner-reconcile, [data-banner="reconcile"]', { hasText: 'Deleted by a teammate' }).first().waitFor({ timeout: 20_000 });
    assert.ok(existsSync(join(b.folder, 'keep.md')));
    await shot(page, 'vaultsync3-1-recovered');
  });

  it('revoked access takes notes off the device only after the access check, keeping unsent edits', async () => {
    const t = await team();
    const files = Object.fromEntries(Array.from({ length: 30 }, (_, k) => [`s${k}.md`, `# Shared ${k}\n`]));
    const a = await device(t, 'a', files);
    const b = await device(t, 'b', {});
    const has = (d, k, text = `# Shared ${k}\n`) => existsSync(join(d.folder, `s${k}.md`)) && readFileSync(join(d.folder, `s${k}.md`), 'utf8') === text;
    await until(() => Object.keys(files).every((_, k) => has(b, k)), 'every note on the second device', 90_000);
    const mapped = () => {
      const cp = JSON.parse(readFileSync(join(a.folder, '.context', 'config.json'), 'utf8'));
      const docs = cp.docs ?? cp.sync?.docs ?? {};
      const vaultId = cp.serverVaultId ?? cp.sync?.serverVaultId;
      const idOf = (p) => docs[p] ?? Object.keys(docs).find((id) => docs[id] === p);
      const ids = Array.from({ length: 25 }, (_, k) => idOf(`s${k}.md`));
      return vaultId && ids.every(Boolean) ? { vaultId, ids } : null;
    };
    const { vaultId, ids } = await until(mapped, 'the notes mapped on the first device', 30_000);

    // the second device's edit cannot reach the server
    await server.control('DELETE', '/log');
    await server.control('POST', '/faults', { method: 'POST', path: '/api/sync-token', status: 503, times: 10_000 });
    writeFileSync(join(b.folder, 's0.md'), '# Shared 0\n\nBea wrote this and never sent it\n');
    await until(async () => (await requests('POST', /\/api\/sync-token$/)).length > 0, 'the second device trying to send its edit', 30_000);

    for (const docId of ids) await server.control('POST', '/access', { vaultId, docId, userId: t.bea.id, mode: 'none' });
    try {
      await until(() => ids.every((_, k) => !existsSync(join(b.folder, `s${k}.md`))), 'the revoked notes gone from the second disk', 60_000);
    } catch (e) {
      await shot(b.page, 'vaultsync3-5-revoked');
      console.log(report(b));
      throw e;
    } finally {
      await server.control('DELETE', '/faults');
    }
    assert.ok((await requests('POST', /\/access-check$/)).length > 0, 'the server confirmed the lost access');
    assert.deepEqual(trashCopies(b.folder, 's0.md'), ['# Shared 0\n\nBea wrote this and never sent it\n']);
    for (let k = 25; k < 30; k++) assert.ok(has(b, k), `s${k}.md stays`);
    for (let k = 0; k < 30; k++) assert.ok(existsSync(join(a.folder, `s${k}.md`)), 'the owner keeps every note');
    await b.page.locator('[data-banner="reconcile"]', { hasText: 'Kept on this device' }).waitFor({ timeout: 20_000 });
  });

  it('an edit the server refuses as read-only is copied, and the note goes back to the server text', async () => {
    const t = await team();
    const a = await device(t, 'a', { 'rules.md': '# Rules\n\nas agreed\n' });
    const b = await device(t, 'b', {});
    await until(() => existsSync(join(b.folder, 'rules.md')), 'the note on the second device', 90_000);
    const { vaultId, docId } = await until(() => {
      const cp = JSON.parse(readFileSync(join(a.folder, '.context', 'config.json'), 'utf8'));
      const docs = cp.docs ?? cp.sync?.docs ?? {};
      const id = docs['rules.md'] ?? Object.keys(docs).find((k) => docs[k] === 'rules.md');
      const vid = cp.serverVaultId ?? cp.sync?.serverVaultId;
      return id && vid ? { vaultId: vid, docId: id } : null;
    }, 'the note mapped on the first device', 30_000);
    await server.control('POST', '/access', { vaultId, docId, userId: t.bea.id, mode: 'view' });

    writeFileSync(join(b.folder, 'rules.md'), '# Rules\n\nas agreed\nBea changes the rules\n');
    try {
      await until(() => trashCopies(b.folder, 'rules.md').length > 0 && readFileSync(join(b.folder, 'rules.md'), 'utf8') === '# Rules\n\nas agreed\n',
        'the refused edit copied and the note back to the server text', 60_000);
    } catch (e) {
      await shot(b.page, 'vaultsync3-6-read-only');
      console.log(JSON.stringify(readFileSync(join(b.folder, 'rules.md'), 'utf8')), report(b));
      throw e;
    }
    // every copy holds the refused text (a bridge opened on the changed file may keep one too)
    assert.deepEqual([...new Set(trashCopies(b.folder, 'rules.md'))], ['# Rules\n\nas agreed\nBea changes the rules\n']);
    assert.equal((await server.control('GET', `/doc?vaultId=${vaultId}&docId=${docId}`)).text, '# Rules\n\nas agreed\n');
    assert.equal(readFileSync(join(a.folder, 'rules.md'), 'utf8'), '# Rules\n\nas agreed\n');
    // the refusal is a review item that names its copy
    try {
      await b.page.locator('[data-banner="reconcile"]', { hasText: 'Kept on this device' }).waitFor({ timeout: 20_000 });
    } catch (e) {
      console.log(report(b));
      throw e;
    }
  });

  it("a teammate's edit this device could not save to disk is saved once the folder can be written again", async () => {
    const t = await team();
    const a = await device(t, 'a', { 'notes/plan.md': '# Plan\n\nfirst line\n' });
    const b = await device(t, 'b', {});
    const onB = join(b.folder, 'notes', 'plan.md');
    await until(() => existsSync(onB) && readFileSync(onB, 'utf8').includes('first line'), 'the note on the second device', 90_000);
    lockFolder(join(b.folder, 'notes'), true);
    try {
      await a.page.locator('.tree-row[data-tree-path="notes"]').click();
      await openFromTree(a.page, 'notes/plan.md');
      await a.page.locator('.note-editor[data-path="notes/plan.md"] .cm-content').click();
      await a.page.keyboard.press('Control+End');
      await a.page.keyboard.type('typed by Ada');
      await b.page.locator('.toast', { hasText: 'Couldn\'t save "plan.md" to disk' }).waitFor({ timeout: 60_000 });
      await shot(b.page, 'vaultsync3-2-save-failed');
      assert.ok(!readFileSync(onB, 'utf8').includes('typed by Ada'));
    } catch (e) {
      console.log(report(a, b));
      throw e;
    } finally {
      lockFolder(join(b.folder, 'notes'), false);
    }
    try {
      await until(() => readFileSync(onB, 'utf8').includes('typed by Ada'), 'the edit on the second disk once it can be written', 60_000);
      await b.page.locator('.toast', { hasText: 'Saved "plan.md"' }).waitFor({ timeout: 30_000 });
    } catch (e) {
      console.log(report(a, b));
      throw e;
    }
    // the teammate's own save waits out its typing pause, and can come after this device's
    const onA = join(a.folder, 'notes', 'plan.md');
    await until(() => readFileSync(onA, 'utf8').includes('typed by Ada'), 'the edit on the first disk', 10_000);
    assert.equal(readFileSync(onB, 'utf8'), readFileSync(onA, 'utf8'));
    assert.deepEqual(a.errors, []);
  });

  it('30 of 100 attachments deleted at once stay on the server, with the notice', async () => {
    const t = await team();
    const files = Object.fromEntries(Array.from({ length: 100 }, (_, k) => [`attachments/pic${k}.png`, `not really a picture ${k}\n`]));
    const a = await device(t, 'a', { 'index.md': '# Pictures\n', ...files });
    const blobs = async () => (await server.control('GET', '/state')).counts.blobs ?? 0;
    try {
      await until(async () => (await blobs()) >= 100, 'every attachment on the server', 90_000);
    } catch (e) {
      console.log(report(a));
      throw e;
    }
    const b = await device(t, 'b', {});
    const onDisk = (d) => (existsSync(join(d.folder, 'attachments')) ? readdirSync(join(d.folder, 'attachments')).length : 0);
    await until(() => onDisk(b) === 100, 'every attachment on the second device', 90_000);
    assert.equal(readFileSync(join(b.folder, 'attachments', 'pic7.png'), 'utf8'), 'not really a picture 7\n');

    for (let k = 0; k < 30; k++) rmSync(join(a.folder, 'attachments', `pic${k}.png`));
    const notice = a.page.locator('.toast', { hasText: '30 files disappeared from disk at once — they were NOT removed from the server.' });
    try {
      await notice.waitFor({ timeout: 30_000 });
    } catch (e) {
      await shot(a.page, 'vaultsync3-2-attachments');
      console.log(report(a));
      throw e;
    }
    assert.equal(await blobs(), 100);
    assert.deepEqual(await requests('DELETE', /\/api\/(blobs|files)\//), []);
    // the teammate keeps every one of them
    assert.equal(onDisk(b), 100);
  });

  it('notes reorganised while the app was closed raise the closed-app notice', async () => {
    const t = await team();
    const a = await device(t, 'a', { 'old.md': '# Old\n\nthe old text\n', 'stay.md': '# Stay\n' });
    await until(() => {
      const cp = JSON.parse(readFileSync(join(a.folder, '.context', 'config.json'), 'utf8'));
      const docs = cp.docs ?? cp.sync?.docs ?? {};
      return Object.keys(docs).length >= 2 || Object.values(docs).length >= 2;
    }, 'the notes mapped', 30_000);

    // closed: one note goes, another with other text appears
    await a.page.close();
    rmSync(join(a.folder, 'old.md'));
    writeFileSync(join(a.folder, 'new.md'), '# New\n\nsomething else\n');
    const page = await a.browser.context.newPage();
    a.page = page;
    page.on('console', (m) => a.logs.push(m.text()));
    await page.goto(await a.host.url);
    try {
      await page.locator('[data-banner="closed-app-changes"]', { hasText: 'Files changed while ORLA Quill was closed.' }).waitFor({ timeout: 60_000 });
    } catch (e) {
      await shot(page, 'vaultsync3-7-closed-app');
      console.log(report(a));
      throw e;
    }
  });

  it('a vault folder renamed away pauses sync and deletes nothing', async () => {
    const t = await team();
    const files = Object.fromEntries(Array.from({ length: 8 }, (_, k) => [`n${k}.md`, `# Note ${k}\n`]));
    const notes = async () => (await server.control('GET', '/state')).counts.notes ?? 0;
    const base = await notes();
    const a = await device(t, 'a', files);
    const before = await until(async () => ((await notes()) >= base + 8 ? notes() : null), 'the notes on the server', 60_000);
    await until(async () => /Synced/.test((await a.page.locator('.sync-pill').textContent().catch(() => '')) ?? '') || (await a.page.locator('.sync-pill').count()) === 0,
      'the first sync settled', 30_000);
    const deletesBefore = (await requests('DELETE', /\/api\/(notes|folders)\//)).length;

    renameSync(a.folder, `${a.folder}-moved`);
    await a.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const banner = a.page.locator('[data-banner="root-missing"], .banner-root-missing').first();
    try {
      await banner.waitFor({ timeout: 30_000 });
    } catch (e) {
      await shot(a.page, 'vaultsync3-3-root-missing');
      console.log(report(a));
      throw e;
    }
    await until(async () => /Paused/.test((await a.page.locator('.sync-pill').textContent().catch(() => '')) ?? ''), 'the pill says paused', 20_000);
    assert.equal(await notes(), before);
    assert.equal((await requests('DELETE', /\/api\/(notes|folders)\//)).length, deletesBefore);
    assert.deepEqual(await requests('POST', /notes\/delete-batch/), []);
    assert.equal(readdirSync(`${a.folder}-moved`).filter((n) => n.endsWith('.md')).length, 8);
    await shot(a.page, 'vaultsync3-4-paused');
  });

  it('converges after the stand-in restarts mid-run, and sends what was edited while the app was closed at its next start', async () => {
    const t = await team();
    keyring = startKeyring();
    const keyringEnv = await keyring.env;
    const a = await device(t, 'a', { 'shared.md': '# Shared\n\nstart\n' }, keyringEnv);
    const b = await device(t, 'b', {});
    await until(() => existsSync(join(b.folder, 'shared.md')), 'the note on the second device', 90_000);

    const data = server.dataDir;
    const port = new URL(server.url).port;
    await server.stop({ keepData: true });
    writeFileSync(join(a.folder, 'shared.md'), '# Shared\n\nstart\nwhile the server was down\n');
    writeFileSync(join(a.folder, 'new.md'), '# New while down\n');
    server = await startCollabServer({ data, port: Number(port) });

    const edited = '# Shared\n\nstart\nwhile the server was down\n';
    const text = (d, p) => (existsSync(join(d.folder, p)) ? readFileSync(join(d.folder, p), 'utf8') : '');
    // exactly once on both disks: a doubled line is a failure, not convergence
    const same = () => text(a, 'shared.md') === edited && text(b, 'shared.md') === edited && text(b, 'new.md') === '# New while down\n';
    try {
      await until(same, 'both changes on the second device, once', 120_000);
    } catch (e) {
      console.log(`A: ${JSON.stringify(text(a, 'shared.md'))}\nB: ${JSON.stringify(text(b, 'shared.md'))}\n${report(a, b)}`);
      throw e;
    }
    assert.deepEqual([...a.errors, ...b.errors], []);

    // Ada's app closes; beside it a note is edited and another written
    const notes = async () => (await server.control('GET', '/state')).counts.notes ?? 0;
    const notesBefore = await notes();
    await a.page.close();
    await a.host.stop();
    const closedEdit = `${edited}edited while the app was closed\n`;
    const written = '# Written while closed\n\nquokka\n';
    writeFileSync(join(a.folder, 'shared.md'), closedEdit);
    writeFileSync(join(a.folder, 'closed.md'), written);
    // the next start resumes the session and opens the vault; the new note is opened from a search hit at once
    const again = await openApp(a.browser, keyringEnv);
    const firstErrors = a.errors;
    Object.assign(a, again);
    const page = a.page;
    await page.locator('.tree-section').waitFor({ timeout: 30_000 });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+k');
    await page.getByPlaceholder('Search notes…').waitFor();
    await page.keyboard.type('quokka');
    const hit = page.locator('.search-hit', { hasText: 'Written while closed' });
    await hit.waitFor({ timeout: 30_000 });
    await hit.click();
    await page.locator('.note-editor[data-ready="true"][data-path="closed.md"]').waitFor({ timeout: 30_000 });
    const onB = () => text(b, 'shared.md') === closedEdit && text(b, 'closed.md') === written;
    try {
      await until(onB, 'what was changed while closed on the second device, once', 90_000);
      // the teammate sees Ada on the note she opened
      await until(async () => (await b.page.locator('.tree-row[data-tree-path="closed.md"] .tree-viewers').getAttribute('aria-label', { timeout: 1_000 }).catch(() => null)) === 'Viewing: Ada',
        "Ada on Bea's row of closed.md", 30_000);
    } catch (e) {
      await shot(b.page, 'vaultsync3-8-closed-edits');
      console.log(`B: ${JSON.stringify(text(b, 'shared.md'))} ${JSON.stringify(text(b, 'closed.md'))}\n${report(a, b)}`);
      throw e;
    }
    // the start's scan ran once. It looked at the edited note, which it queued, or whose document already
    // held the edit; or the start's own upload had sent the edit and recorded the file as sent before the
    // scan read the disk, and it found nothing. Either way the edit went once (above).
    const lines = (t) => a.logs.filter((l) => l === `[sync] ${t}`).length;
    const scans = () => a.logs.filter((l) => / changed on disk while ORLA Quill was closed; checking /.test(l));
    await until(() => scans().length > 0, 'the closed-app scan', 30_000).catch((e) => {
      console.log(syncLines(a.logs));
      throw e;
    });
    assert.equal(scans().length, 1, scans().join('\n'));
    assert.ok(
      ['1 note changed on disk while ORLA Quill was closed; checking 1', '0 notes changed on disk while ORLA Quill was closed; checking 0']
        .some((t) => scans()[0] === `[sync] ${t}`),
      scans()[0],
    );
    assert.ok(lines('Queued 1 notes edited while closed') <= 1);
    // the open waited for sync to be decided instead of going ahead without it
    assert.equal(a.logs.filter((l) => l.startsWith('[sync] opening closed.md before sync was decided')).length, 0);
    // Ada's files stay as she left them; one new note on the server and on Bea's disk
    assert.equal(text(a, 'shared.md'), closedEdit);
    assert.equal(text(a, 'closed.md'), written);
    assert.equal(text(b, 'shared.md'), closedEdit);
    assert.equal(await notes(), notesBefore + 1);
    assert.deepEqual(readdirSync(b.folder).filter((n) => n.endsWith('.md')).sort(), ['closed.md', 'new.md', 'shared.md']);
    assert.deepEqual([...firstErrors, ...a.errors, ...b.errors], []);
  });
});
