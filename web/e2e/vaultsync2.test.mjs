// End-to-end: two devices, each its own headless host and home, one
// collaboration stand-in. Sync turned on for a vault of 30 notes brings every
// file to the second device; an edit on each side converges on both disks.
import { mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, launchBrowser, pageErrors, shot, startCollabServer, until } from './support.mjs';

const PASSWORD = 'correct-horse-1';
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

  async function device(prefix, email, orgId, files) {
    const browser = await launchBrowser({ home: prefix, ...appWindow });
    browsers.push(browser);
    const folder = join(browser.home, 'Documents', 'ORLA Quill Vaults', 'team');
    mkdirSync(join(folder, '.context'), { recursive: true });
    writeFileSync(join(folder, '.context', 'config.json'), JSON.stringify({ organizationId: orgId }));
    for (const [p, t] of Object.entries(files)) writeFileSync(join(folder, p), t);
    const host = browser.startHost();
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await page.goto(await host.url);
    await page.locator('.picker-foot, .account-bar').first().waitFor({ timeout: 15_000 });
    await page.evaluate(([id, path]) => localStorage.setItem('context.orgVaults', JSON.stringify({ [id]: path })), [orgId, folder]);
    // sign in on the stand-in
    const inPicker = (await page.locator('.picker-foot').count()) > 0;
    const link = inPicker ? page.locator('.picker-foot').getByRole('button', { name: 'Sign in' }) : page.locator('.account-bar');
    await until(async () => !(await link.isDisabled()), 'sign-in link enabled');
    await link.click();
    const dialog = page.getByRole('dialog').filter({ has: page.locator('.auth-form, .auth-servers, .auth-confirm') });
    if (!(await dialog.locator('.auth-server strong').textContent()).includes(new URL(server.url).host)) {
      await dialog.locator('.auth-server .link-btn').click();
      await dialog.getByRole('button', { name: /Your own server/ }).click();
      await dialog.getByLabel('Server address').fill(server.url);
      await dialog.getByRole('button', { name: 'Connect' }).click();
      await dialog.locator('.auth-form').waitFor();
    }
    await dialog.getByLabel('Email', { exact: true }).fill(email);
    await dialog.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await dialog.locator('.auth-submit').click();
    await dialog.waitFor({ state: 'detached', timeout: 20_000 });
    return { page, folder, errors, logs };
  }

  const read = (folder) =>
    Object.fromEntries(readdirSync(folder).filter((n) => n.endsWith('.md')).map((n) => [n, readFileSync(join(folder, n), 'utf8')]));

  it('brings 30 notes to the second device and converges on an edit from each side', async () => {
    const { user: ada } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
    const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea' });
    const { org } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
    const files = Object.fromEntries(Array.from({ length: NOTES }, (_, k) => [`n${k}.md`, `# Note ${k}\n\nfirst line\n`]));

    const a = await device('quill-vsync2-a-', 'ada@example.test', org.id, files);
    const notesOnServer = async () => (await server.control('GET', '/state')).counts.notes ?? 0;
    try {
      await until(async () => (await notesOnServer()) >= NOTES, 'every note registered from the first device', 60_000);
    } catch (e) {
      await shot(a.page, 'vaultsync2-0-first-device');
      throw e;
    }
    const b = await device('quill-vsync2-b-', 'bea@example.test', org.id, {});
    await until(() => JSON.stringify(read(b.folder)) === JSON.stringify(read(a.folder)), 'every note with its text on the second device', 90_000);
    assert.equal(Object.keys(read(b.folder)).length, NOTES);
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
    assert.deepEqual([...a.errors, ...b.errors], []);
  });
});
