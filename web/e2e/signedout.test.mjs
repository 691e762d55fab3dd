// End-to-end: a restart that lost the session (no keyring) leaves a synced
// vault signed out. The header pill says so and counts the notes the server
// has not taken, instead of "Synced"; signing in again sends them, once each.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shot, startCollabServer, until } from './support.mjs';
import { openApp, PASSWORD, useServer } from './devices.mjs';
import { signedInDevice, syncLines } from './syncDevices.mjs';

describe('a synced vault after the session was lost', { timeout: 240_000 }, () => {
  let server;
  const browsers = [];
  before(async () => {
    server = await startCollabServer();
  });
  after(async () => {
    for (const b of browsers) await b.close();
    await server?.stop();
  });

  it('the pill says "Not signed in" with the notes waiting; signing in sends each of them once', async () => {
    const { user } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
    const { org } = await server.control('POST', '/orgs', { name: 'Team', ownerId: user.id });
    const a = await signedInDevice(server, browsers, { prefix: 'quill-signedout-', email: 'ada@example.test', orgId: org.id, files: { 'shared.md': '# Shared\n' } });
    const checkpoint = () => {
      const p = join(a.folder, '.context', 'config.json');
      try {
        return existsSync(p) ? JSON.parse(readFileSync(p, 'utf8')) : {};
      } catch {
        return {};
      }
    };
    const confirmed = (path) => {
      const cp = checkpoint();
      const id = cp.docs?.[path];
      return !!id && (cp.pushed ?? []).includes(id);
    };
    await until(() => confirmed('shared.md'), 'shared.md confirmed by the server', 60_000);
    const notesBefore = (await server.control('GET', '/state')).counts.notes;

    // the app closes; three notes are written with the shell; it starts again without a keyring
    await a.page.close();
    await a.host.stop();
    const later = [0, 1, 2].map((k) => [`later${k}.md`, `# Later ${k}\n\nwritten while closed\n`]);
    for (const [p, t] of later) writeFileSync(join(a.folder, p), t);
    const b = await openApp(a.browser);
    const pill = b.page.locator('.sync-pill');
    const pillText = async () => ((await pill.count()) ? ((await pill.textContent()) ?? '') : '');
    try {
      await until(async () => (await pillText()) === 'Not signed in · 3 notes waiting', 'the pill says signed out with three notes waiting', 30_000);
    } catch (e) {
      await shot(b.page, 'signedout-pill');
      console.log(`pill: ${JSON.stringify(await pillText())}\n${syncLines(b.logs)}`);
      throw e;
    }
    assert.match((await b.page.locator('.sidebar-foot').textContent()) ?? '', /Synced vault · not signed in/);

    // signing in again from the account bar, as the user would
    const bar = b.page.locator('.account-bar');
    await until(async () => !(await bar.isDisabled()), 'account bar enabled');
    await bar.click();
    const dialog = b.page.getByRole('dialog').filter({ has: b.page.locator('.auth-form, .auth-servers, .auth-confirm') });
    if (!(await dialog.locator('.auth-server strong').textContent()).includes(new URL(server.url).host)) await useServer(dialog, server);
    await dialog.getByLabel('Email', { exact: true }).fill('ada@example.test');
    await dialog.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await dialog.getByLabel('Password', { exact: true }).press('Enter');
    await dialog.waitFor({ state: 'detached', timeout: 20_000 });

    try {
      await until(() => later.every(([p]) => confirmed(p)), 'the three notes confirmed by the server', 90_000);
    } catch (e) {
      console.log(syncLines(b.logs));
      throw e;
    }
    const vaultId = checkpoint().serverVaultId;
    for (const [p, t] of later) {
      const { text } = await server.control('GET', `/doc?vaultId=${vaultId}&docId=${checkpoint().docs[p]}`);
      assert.equal(text, t, `${p} on the server`);
    }
    assert.equal((await server.control('GET', '/state')).counts.notes, notesBefore + 3, 'each note once on the server');
    await until(async () => !(await pillText()).startsWith('Not signed in'), 'the pill no longer says signed out', 20_000);
    assert.deepEqual(b.errors, []);
  });
});
