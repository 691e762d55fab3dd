// End-to-end: a person with no vault joins a team from the start screen with
// the code a teammate gave her (the pill tells of the team's notes while they
// are still on their way), sees in the tree and the members list which
// note the teammate views, sees an invitation to another team arrive on her
// account bar, and later opens the team's vaults from the cards of the start
// screen, from the recent list and from "Show all".
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, launchBrowser, shot, startCollabServer, until } from './support.mjs';
import { openApp, PASSWORD, syncedDevice, useServer } from './devices.mjs';

describe('joining a team from the start screen', { timeout: 300_000 }, () => {
  let server;
  let a;
  let b;
  let team;
  let bea;
  const browsers = [];

  before(async () => {
    server = await startCollabServer();
    const { user: ada } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
    const { org, vaultId } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id });
    const token = (await server.control('POST', '/accounts', { email: 'ada@example.test' })).token;
    const res = await fetch(`${server.url}/api/orgs/join-code?orgId=${org.id}`, { headers: { authorization: `Bearer ${token}` } });
    team = { orgId: org.id, vaultId, token, code: (await res.json()).code };
    a = await syncedDevice(server, { prefix: 'quill-join-a-', email: 'ada@example.test', orgId: org.id, files: { 'plan.md': '# Plan\n', 'Plans/q3.md': '# Q3\n' }, browsers });
    await until(async () => ((await server.control('GET', '/state')).counts.notes ?? 0) >= 2, 'the notes registered from the first device', 60_000);
  });
  after(async () => {
    for (const x of browsers) await x.close();
    await server?.stop();
  });

  it('creates an account from "Join a team", enters the code and lands in the team vault', async () => {
    const browser = await launchBrowser({ home: 'quill-join-b-', ...appWindow });
    browsers.push(browser);
    const { page, errors, logs } = await openApp(browser);
    b = { browser, page, errors, logs, folder: join(browser.home, 'Documents', 'ORLA Quill Vaults', 'team') };
    const join_ = page.getByRole('button', { name: /Join a team/ });
    await until(async () => !(await join_.isDisabled()), 'the join action enabled');
    await join_.click();
    // an account is made for joining: the dialog opens on sign-up
    await page.getByRole('dialog', { name: 'Create your account' }).waitFor();
    const dialog = page.getByRole('dialog').filter({ has: page.locator('.auth-form, .auth-servers, .auth-confirm') });
    await useServer(dialog, server);
    // the new server's form asks to sign in; Bea has no account there yet
    await dialog.getByRole('group').getByRole('button', { name: 'Sign up' }).click();
    await dialog.getByLabel('Name').fill('Bea');
    await dialog.getByLabel('Email', { exact: true }).fill('bea@example.test');
    await dialog.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await dialog.locator('.auth-submit').click();
    await dialog.waitFor({ state: 'detached', timeout: 20_000 });

    const code = page.getByLabel("Enter your team's join code");
    await code.click();
    await page.keyboard.type(team.code.toLowerCase());
    assert.equal(await code.inputValue(), team.code);
    await page.getByText('Ask a teammate for it — Vault settings → Members and access.').waitFor();
    await shot(page, 'teamjoin-0-code');
    // the team's notes come over the vault channel; the server holds them back a while
    await server.control('PUT', '/settings', { backfillHoldAfter: 0 });
    await page.getByRole('button', { name: 'Join team' }).click();
    await page.locator('.vault-name-btn', { hasText: 'Team' }).waitFor({ timeout: 30_000 });
    await page.locator('.tree-row[data-tree-path="plan.md"]').waitFor({ timeout: 60_000 });
    // while they are on their way, after the first pass, the pill says so and not "Synced"
    const marks = () => page.evaluate(() => performance.getEntriesByType('mark').map((m) => m.name));
    await until(async () => (await server.control('GET', '/backfill-held')).held > 0, 'the backfill held by the server', 30_000);
    await until(async () => (await marks()).includes('pelmar:boot:sync-enabled'), 'the first pass done', 30_000);
    const pill = () => page.locator('.sync-pill .sync-pill-label').textContent({ timeout: 1_000 }).catch(() => '');
    await until(async () => (await pill()).startsWith('Syncing'), 'the pill telling of the download', 30_000);
    assert.equal((await server.control('POST', '/backfill-release')).released, 1);
    await server.control('PUT', '/settings', { backfillHoldAfter: null });
    await until(async () => /^Synced/.test(await pill()), 'the pill saying Synced once the notes arrived', 60_000);
    const read = (p) => (existsSync(p) ? readFileSync(p, 'utf8') : '');
    await until(() => read(join(b.folder, 'plan.md')) === '# Plan\n' && read(join(b.folder, 'Plans', 'q3.md')) === '# Q3\n', "the team's notes on disk", 60_000);
    ({ user: bea } = (await server.control('POST', '/accounts', { email: 'bea@example.test' })));
    // the notes land on disk while the first pass still runs; its mark follows when the pass ends
    for (const m of ['reconcile-done', 'channel-start', 'sync-enabled']) await until(async () => (await marks()).includes(`pelmar:boot:${m}`), `boot mark ${m}`, 30_000);
    assert.deepEqual(b.errors, []);
  });

  it("shows on the other device's tree and members list which note each one views", async () => {
    const viewers = (d, path) => d.page.locator(`.tree-row[data-tree-path="${path}"] .tree-viewers`);
    await a.page.locator('.tree-row[data-tree-path="plan.md"]').click();
    await a.page.locator('.note-editor[data-path="plan.md"]').waitFor({ timeout: 30_000 });
    await until(async () => (await viewers(b, 'plan.md').getAttribute('aria-label').catch(() => null)) === 'Viewing: Ada', "Ada on Bea's row of plan.md", 30_000);
    await shot(b.page, 'teamjoin-1-viewer');

    // another note: the face moves, and the closed folder shows who is inside it
    await a.page.locator('.tree-row[data-tree-path="Plans"]').click();
    await a.page.locator('.tree-row[data-tree-path="Plans/q3.md"]').click();
    await a.page.locator('.note-editor[data-path="Plans/q3.md"]').waitFor({ timeout: 30_000 });
    await viewers(b, 'plan.md').waitFor({ state: 'detached', timeout: 30_000 });
    await until(async () => (await viewers(b, 'Plans').getAttribute('aria-label').catch(() => null)) === 'Viewing: Ada', "Ada on Bea's closed folder", 30_000);
    await b.page.locator('.tree-row[data-tree-path="Plans"]').click();
    await viewers(b, 'Plans').waitFor({ state: 'detached' });
    await until(async () => (await viewers(b, 'Plans/q3.md').getAttribute('aria-label').catch(() => null)) === 'Viewing: Ada', "Ada on the note inside", 30_000);

    // and the other way round
    await b.page.locator('.tree-row[data-tree-path="plan.md"]').click();
    await until(async () => (await viewers(a, 'plan.md').getAttribute('aria-label').catch(() => null)) === 'Viewing: Bea', "Bea on Ada's row of plan.md", 30_000);

    await b.page.locator('.vault-name-btn').click();
    await b.page.getByRole('menuitem', { name: /Vault settings/ }).click();
    const settings = b.page.getByRole('dialog', { name: 'Vault settings' });
    await settings.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Members and access' }).click();
    const row = (name) => settings.locator('.member-row', { hasText: name });
    await row('Ada').locator('.member-last-active', { hasText: 'Now' }).waitFor({ timeout: 15_000 });
    await row('Bea (you)').locator('.member-last-active', { hasText: 'Now' }).waitFor();
    await shot(b.page, 'teamjoin-2-members', settings);
    await b.page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
  });

  it("an owner's pin for everyone and folder colour reach the other device, and locks are lifted from the tree", async () => {
    const rowMenu = async (d, path, name) => {
      await d.page.locator(`.tree-row[data-tree-path="${path}"]`).click({ button: 'right' });
      return d.page.getByRole('menu', { name: `Actions for ${name}` });
    };
    let menu = await rowMenu(a, 'plan.md', 'plan.md');
    await menu.getByRole('menuitem', { name: 'Pin' }).hover();
    await a.page.getByRole('menu', { name: 'Pin' }).getByRole('menuitemradio', { name: 'For everyone' }).click();
    const pinned = b.page.locator('section[aria-label="Pinned notes and folders"] [data-pin-path="plan.md"]');
    await pinned.getByText('Everyone').waitFor({ timeout: 30_000 });
    assert.equal(await pinned.locator('.pin-everyone').getAttribute('title'), 'Pinned for everyone by a vault admin');

    menu = await rowMenu(a, 'Plans', 'Plans');
    await menu.getByRole('menuitem', { name: 'Color' }).hover();
    await a.page.getByRole('menu', { name: 'Color' }).getByRole('menuitemradio', { name: 'Red' }).click();
    const glyph = (d) => d.page.locator('.tree-row[data-tree-path="Plans"] .tree-glyph');
    await until(async () => (await glyph(b).evaluate((e) => getComputedStyle(e).color)) === 'rgb(210, 77, 67)', "the red folder on Bea's tree", 30_000);
    await shot(b.page, 'teamjoin-3-pin-colour');

    const rest = async (method, path, body) => {
      const res = await fetch(`${server.url}${path}`, { method, headers: { authorization: `Bearer ${team.token}`, 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
      assert.ok(res.ok, `${method} ${path}: ${res.status}`);
      return res.status === 204 ? null : res.json();
    };
    const notes = (await rest('GET', `/api/notes?vaultId=${team.vaultId}`)).notes;
    const idOf = (p) => notes.find((n) => n.relPath === p).id;
    const lock = (resourceType, resourceId) => rest('POST', '/api/shares', { resourceType, resourceId, permission: 'locked', principalType: 'organization', principalId: team.orgId });
    const lockIcon = (d, path) => d.page.locator(`.tree-row[data-tree-path="${path}"] .tree-lock`);

    // one note locked for everyone, unlocked from its menu
    await lock('note', idOf('Plans/q3.md'));
    await lockIcon(a, 'Plans/q3.md').waitFor({ timeout: 30_000 });
    await lockIcon(b, 'Plans/q3.md').waitFor({ timeout: 30_000 });
    menu = await rowMenu(a, 'Plans/q3.md', 'q3.md');
    await menu.getByRole('menuitem', { name: 'Unlock' }).click();
    await lockIcon(a, 'Plans/q3.md').waitFor({ state: 'detached', timeout: 30_000 });
    await lockIcon(b, 'Plans/q3.md').waitFor({ state: 'detached', timeout: 30_000 });

    // the whole vault view-only: the menu says so and offers no unlock
    const everyone = await lock('vault', team.vaultId);
    await a.page.locator('.tree-row[data-tree-path="plan.md"] .tree-lock.lock-vault').waitFor({ timeout: 30_000 });
    menu = await rowMenu(a, 'plan.md', 'plan.md');
    const byVault = menu.getByRole('menuitem', { name: 'Locked by the vault' });
    assert.equal(await byVault.getAttribute('aria-disabled'), 'true');
    assert.equal(await byVault.getAttribute('title'), 'Everyone can only view this vault — change it in Members and access');
    assert.equal(await menu.getByRole('menuitem', { name: 'Unlock' }).count(), 0);
    await a.page.keyboard.press('Escape');
    await rest('DELETE', `/api/shares/${everyone.id}`);
    await a.page.locator('.tree-row[data-tree-path="plan.md"] .tree-lock').waitFor({ state: 'detached', timeout: 30_000 });

    // two locked notes, unlocked together from the selection
    await lock('note', idOf('plan.md'));
    await lock('note', idOf('Plans/q3.md'));
    await lockIcon(a, 'plan.md').waitFor({ timeout: 30_000 });
    await lockIcon(a, 'Plans/q3.md').waitFor({ timeout: 30_000 });
    await a.page.getByRole('button', { name: 'Select items' }).click();
    for (const p of ['plan.md', 'Plans/q3.md']) await a.page.locator(`.tree-row[data-tree-path="${p}"] .tree-check`).check();
    await a.page.getByRole('button', { name: 'Unlock selected' }).click();
    for (const d of [a, b]) for (const p of ['plan.md', 'Plans/q3.md']) await lockIcon(d, p).waitFor({ state: 'detached', timeout: 30_000 });
    await a.page.getByRole('button', { name: 'Exit selection' }).click();

  });

  it('an invitation to another team shows on her account bar while she works, and goes when it is withdrawn', async () => {
    const { org: harbour } = await server.control('POST', '/orgs', { name: 'Harbour', ownerId: (await server.control('POST', '/accounts', { email: 'ada@example.test' })).user.id });
    const post = async (path, body) => {
      const res = await fetch(`${server.url}${path}`, { method: 'POST', headers: { authorization: `Bearer ${team.token}`, 'content-type': 'application/json' }, body: JSON.stringify(body) });
      assert.ok(res.ok, `${path}: ${res.status}`);
      return res.json();
    };
    const { invitations: [inv] } = await post(`/api/orgs/${harbour.id}/invitations`, { emails: ['bea@example.test'] });
    // the vault channel tells her device: nothing is opened or asked for
    const dot = b.page.locator('.account-bar .invite-dot');
    await dot.waitFor({ timeout: 15_000 });
    assert.equal(await dot.getAttribute('title'), 'New invitation');
    await post('/api/auth/organization/cancel-invitation', { invitationId: inv.id });
    await dot.waitFor({ state: 'detached', timeout: 15_000 });
  });

  it('a member who takes away her own access loses the notes on her device and is told it was her doing', async () => {
    // Ada makes Bea an admin, who may set her own access
    const res = await fetch(`${server.url}/api/orgs/${team.orgId}/members/${bea.id}`, { method: 'PATCH', headers: { authorization: `Bearer ${team.token}`, 'content-type': 'application/json' }, body: JSON.stringify({ role: 'admin' }) });
    assert.ok(res.ok, `role change: ${res.status}`);
    await b.page.locator('.vault-name-btn').click();
    await b.page.getByRole('menuitem', { name: /Vault settings/ }).click();
    const settings = b.page.getByRole('dialog', { name: 'Vault settings' });
    await settings.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Members and access' }).click();
    await settings.getByLabel('Access for Bea').selectOption('none');
    const ask = b.page.getByRole('alertdialog', { name: 'Remove your access to this vault?' });
    await ask.getByRole('button', { name: 'Remove access' }).click();
    await ask.waitFor({ state: 'detached' });
    await b.page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
    await until(() => !existsSync(join(b.folder, 'plan.md')) && !existsSync(join(b.folder, 'Plans', 'q3.md')), "the notes gone from Bea's device", 60_000).catch((e) => {
      console.log(b.logs.filter((x) => /sync|registry|revok|access|vault-sync/i.test(x)).slice(-40).join('\n'));
      throw e;
    });
    // the note she viewed closed with them: her face leaves Ada's tree
    await a.page.locator('.tree-row[data-tree-path="plan.md"] .tree-viewers').waitFor({ state: 'detached', timeout: 30_000 });
    await b.page.getByRole('button', { name: /^Panel(,|$)/ }).click();
    const panel = b.page.getByRole('dialog', { name: 'Panel' });
    await panel.getByRole('button', { name: /^Activity/ }).click();
    await panel.getByText('You removed your access').first().waitFor({ timeout: 30_000 });
    assert.equal(await panel.getByText('Access to this note was removed').count(), 0);
    await shot(b.page, 'teamjoin-4-self-revoked');
    // once the notes are gone the pill does not keep saying it is at work
    const pill = () => b.page.locator('.sync-pill .sync-pill-label').textContent({ timeout: 1_000 }).catch(() => '');
    await until(async () => !(await pill()).startsWith('Syncing'), 'the pill after the notes left', 30_000).catch(async (e) => {
      console.log(`pill: ${await pill()}\n${b.logs.filter((x) => /\[sync\]/.test(x)).slice(-30).join('\n')}`);
      throw e;
    });
    await b.page.keyboard.press('Escape');
    // Ada closes the vault
    await a.page.locator('.vault-name-btn').click();
    await a.page.getByRole('menuitem', { name: /Close vault/ }).click();
    await a.page.locator('.picker').waitFor();
  });

  it("opens the team's vaults from the start screen's cards, in the recent list and in Show all", async () => {
    for (const name of ['Alpha', 'Beta', 'Gamma']) await server.control('POST', '/orgs', { name, ownerId: bea.id });
    // the app starts again with the new memberships and lands in the team vault
    await b.page.reload();
    await b.page.locator('.vault-name-btn', { hasText: 'Team' }).waitFor({ timeout: 30_000 });
    // this start works from what the last one kept before the server answers
    await until(async () => (await b.page.evaluate(() => performance.getEntriesByName('pelmar:boot:sync-primed').length)) > 0, 'boot mark sync-primed', 30_000);
    const closeVault = async () => {
      await b.page.locator('.vault-name-btn').click();
      await b.page.getByRole('menuitem', { name: /Close vault/ }).click();
      await b.page.locator('.picker .recents').waitFor({ timeout: 15_000 });
    };
    await closeVault();
    const recents = b.page.locator('.picker .recents');
    await recents.getByRole('button', { name: 'Show all (4)' }).click();
    const all = b.page.getByRole('dialog', { name: 'All vaults (4)' });
    await all.getByRole('heading', { name: 'Synced vaults' }).waitFor();
    await shot(b.page, 'teamjoin-3-all');
    await all.locator('.vault-card-main', { hasText: 'Team' }).click();
    await b.page.locator('.vault-name-btn', { hasText: 'Team' }).waitFor({ timeout: 30_000 });
    await b.page.locator('.tree-section').waitFor();

    await closeVault();
    const alpha = recents.locator('.vault-card-main', { hasText: 'Alpha' });
    assert.match(await alpha.textContent(), /Not on this device yet/);
    await alpha.click();
    await b.page.locator('.vault-name-btn', { hasText: 'Alpha' }).waitFor({ timeout: 30_000 });
    await until(() => existsSync(join(b.browser.home, 'Documents', 'ORLA Quill Vaults', 'alpha')), "Alpha's folder made on this device", 30_000);
    assert.deepEqual(b.errors, []);
  });
});
