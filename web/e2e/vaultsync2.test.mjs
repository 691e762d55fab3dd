// End-to-end: two devices, each its own headless host and home, one
// collaboration stand-in. Sync turned on for a vault of 30 notes sends them in
// one batch and brings every file to the second device in one bootstrap page; an edit on each side converges on both disks, and
// typing in a note open on both shows on the other with the typist's presence.
import { readFileSync, readdirSync, renameSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shot, startCollabServer, until } from './support.mjs';
import { PASSWORD, syncedDevice } from './devices.mjs';
import { openFromTree } from './syncDevices.mjs';

const NOTES = 30;

describe('vault sync between two devices', { timeout: 240_000 }, () => {
  let server;
  const browsers = [];

  before(async () => {
    server = await startCollabServer();
  });
  after(async () => {
    for (const b of browsers) await b.close();
    await server?.stop();
  });

  const device = (prefix, email, orgId, files) => syncedDevice(server, { prefix, email, orgId, files, browsers });

  const read = (folder) =>
    Object.fromEntries(readdirSync(folder).filter((n) => n.endsWith('.md')).map((n) => [n, readFileSync(join(folder, n), 'utf8')]));

  it('brings 30 notes to the second device and converges on an edit from each side', async () => {
    const { user: ada } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
    const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea' });
    const { org } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
    const files = Object.fromEntries(Array.from({ length: NOTES }, (_, k) => [`n${k}.md`, `# Note ${k}\n\nfirst line\n`]));

    // the request log tells the bulk path from one live session per note
    const requests = async () => (await server.control('GET', '/log')).requests;
    const tally = (log, method, re) => log.filter((r) => r.method === method && re.test(r.path) && r.status < 300).length;
    await server.control('DELETE', '/log');
    const a = await device('quill-vsync2-a-', 'ada@example.test', org.id, files);
    const notesOnServer = async () => (await server.control('GET', '/state')).counts.notes ?? 0;
    try {
      await until(async () => (await notesOnServer()) >= NOTES, 'every note registered from the first device', 60_000);
      await until(async () => tally(await requests(), 'POST', /\/notes\/batch$/) > 0, 'the first device registered its notes with their content in a batch', 60_000);
      // its bulk run (download, then push) ends before the second device's requests are counted
      await until(() => a.logs.some((l) => l.includes('[sync] bulk sync:')), 'the first device finished its bulk run', 60_000);
    } catch (e) {
      await shot(a.page, 'vaultsync2-0-first-device');
      throw e;
    }
    const up = await requests();
    console.log(`first device: ${tally(up, 'POST', /\/notes\/batch$/)} batched registration(s), ${tally(up, 'POST', /\/docs\/batch$/)} batched push(es), ${tally(up, 'POST', /^\/api\/sync-token$/)} note session(s)`);
    // the server took each note with its first state: nothing left to push
    assert.equal(tally(up, 'POST', /\/notes\/batch$/), 1);
    assert.equal(tally(up, 'POST', /\/docs\/batch$/), 0);
    assert.equal(tally(up, 'POST', /^\/api\/sync-token$/), 0);

    await server.control('DELETE', '/log');
    const b = await device('quill-vsync2-b-', 'bea@example.test', org.id, {});
    await until(() => JSON.stringify(read(b.folder)) === JSON.stringify(read(a.folder)), 'every note with its text on the second device', 90_000);
    assert.equal(Object.keys(read(b.folder)).length, NOTES);
    const pill = async (d) => (await d.page.locator('.sync-pill .sync-pill-label').textContent({ timeout: 1_000 }).catch(() => '')).trim();
    await until(async () => (await pill(b)) === 'Synced', 'the second device shows its sync finished', 60_000);
    const down = await requests();
    console.log(`second device: ${tally(down, 'GET', /\/bootstrap\/[^/]+$/)} bootstrap page(s), ${tally(down, 'POST', /^\/api\/sync-token$/)} note session(s)`);
    assert.equal(tally(down, 'POST', /\/bootstrap$/), 1);
    assert.equal(tally(down, 'GET', /\/bootstrap\/[^/]+$/), 1);
    assert.equal(tally(down, 'POST', /^\/api\/sync-token$/), 0);
    await shot(b.page, 'vaultsync2-1-second-device');

    writeFileSync(join(a.folder, 'n0.md'), '# Note 0\n\nline from Ada\nfirst line\n');
    writeFileSync(join(b.folder, 'n0.md'), '# Note 0\n\nfirst line\nline from Bea\n');
    const both = () => {
      const x = readFileSync(join(a.folder, 'n0.md'), 'utf8');
      const y = readFileSync(join(b.folder, 'n0.md'), 'utf8');
      return x === y && x.includes('line from Ada') && x.includes('line from Bea');
    };
    try {
      await until(both, 'both disks hold both edits', 30_000);
    } catch (e) {
      const pick = (l) => l.filter((x) => /\[(sync|upload|registry|store|engine|bridge)/i.test(x)).slice(-40).join('\n');
      console.log('A file:', readFileSync(join(a.folder, 'n0.md'), 'utf8'), '\nB file:', readFileSync(join(b.folder, 'n0.md'), 'utf8'));
      console.log('A logs:\n' + pick(a.logs) + '\nB logs:\n' + pick(b.logs));
      throw e;
    }
    assert.ok(existsSync(join(b.folder, 'n29.md')));

    // a rename on disk travels as a rename: same note on the server, moved on the other side
    const before = await notesOnServer();
    renameSync(join(a.folder, 'n1.md'), join(a.folder, 'renamed.md'));
    await until(() => existsSync(join(b.folder, 'renamed.md')) && !existsSync(join(b.folder, 'n1.md')), 'the rename on the second device', 60_000);
    assert.equal(readFileSync(join(b.folder, 'renamed.md'), 'utf8'), files['n1.md']);
    assert.equal(await notesOnServer(), before);
    await shot(b.page, 'vaultsync2-2-renamed');

    // the same note open on both: typing on one shows on the other, with the typist's presence
    const open = (d) => openFromTree(d.page, 'n0.md');
    await open(a);
    await open(b);
    await a.page.locator('.note-editor[data-path="n0.md"] .cm-content').click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type('typed live by Ada');
    await b.page.locator('.note-editor[data-path="n0.md"] .cm-content', { hasText: 'typed live by Ada' }).waitFor({ timeout: 30_000 });
    const bar = b.page.locator('.note-editor-pane:has(.note-editor[data-path="n0.md"]) .presence-bar').first();
    await until(async () => /Ada/.test((await bar.count()) ? ((await bar.getAttribute('aria-label')) ?? '') : ''), 'Ada in the presence bar on the second device', 30_000);
    await until(() => readFileSync(join(b.folder, 'n0.md'), 'utf8').includes('typed live by Ada'), 'the typed line on the second disk', 30_000);
    await shot(b.page, 'vaultsync2-3-live');
    assert.deepEqual([...a.errors, ...b.errors], []);
  });
});
