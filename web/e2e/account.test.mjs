// End-to-end: signing up and in against the collaboration server stand-in,
// staying signed in, the sign-in dialog's guards, the browser sign-in, server
// changes, a lost membership, the bug report and the profile name.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, launchBrowser, pageErrors, shot, startCollabServer, startKeyring, testHook, until, untilOn } from './support.mjs';

const PASSWORD = 'correct-horse-1';

describe('account journeys', { timeout: 300_000 }, () => {
  let browser;
  let server;
  let keyring;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-account-', ...appWindow });
    server = await startCollabServer();
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
    await keyring?.stop();
  });

  // A fresh host (a fresh credential store unless `env` names a keyring): the
  // picker, or the last vault.
  async function openApp(env = {}) {
    const host = browser.startHost(true, env);
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    const url = await host.url;
    await page.goto(url);
    await page.locator('.picker-foot, .account-bar').first().waitFor({ timeout: 15_000 });
    return { host, page, url, errors };
  }

  async function openSignIn(page) {
    const inPicker = (await page.locator('.picker-foot').count()) > 0;
    const link = inPicker ? page.locator('.picker-foot').getByRole('button', { name: 'Sign in' }) : page.locator('.account-bar');
    await until(async () => !(await link.isDisabled()), 'sign-in link enabled');
    await link.click();
    return page.getByRole('dialog').filter({ has: page.locator('.auth-form, .auth-servers, .auth-confirm') });
  }

  async function chooseServer(dialog, address) {
    const change = dialog.locator('.auth-server .link-btn');
    await change.click();
    await dialog.getByRole('button', { name: /Your own server/ }).click();
    await dialog.getByLabel('Server address').fill(address);
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await dialog.locator('.auth-form').waitFor();
  }

  async function signInWith(page, email, password, address = server.url) {
    const dialog = await openSignIn(page);
    if (!(await dialog.locator('.auth-server strong').textContent()).includes(new URL(address).host)) await chooseServer(dialog, address);
    await dialog.getByLabel('Email', { exact: true }).fill(email);
    await dialog.getByLabel('Password', { exact: true }).fill(password);
    await dialog.locator('.auth-submit').click();
    return dialog;
  }

  it('signs up on a chosen server, stays signed in after a restart, and keeps the token out of page storage', async () => {
    keyring = startKeyring();
    const keyringEnv = await keyring.env;
    const { host, page, errors } = await openApp(keyringEnv);
    const tokens = new Set();
    const watch = (p) => p.on('request', (r) => {
      const auth = r.headers().authorization;
      if (auth?.startsWith('Bearer ')) tokens.add(auth.slice(7));
    });
    watch(page);
    const dialog = await openSignIn(page);
    await chooseServer(dialog, server.url);
    assert.match(await dialog.locator('.auth-server').textContent(), new RegExp(`Signing in to ${new URL(server.url).host}`));
    await dialog.getByRole('button', { name: 'Sign up' }).click();
    await dialog.getByLabel('Name', { exact: true }).fill('Ada');
    await dialog.getByLabel('Email', { exact: true }).fill('ada@example.test');
    await dialog.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await shot(page, 'account-1-sign-up', dialog);
    await dialog.getByRole('button', { name: 'Create account' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 15_000 });
    await page.getByText('Have an account?').waitFor({ state: 'detached' });

    const storage = (p) => p.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }, document.cookie]));
    const before = await storage(page);

    // A restart of the program: a new host process, the session comes back
    // from the credential store.
    await page.close();
    await host.stop();
    const next = browser.startHost(true, keyringEnv);
    const again = await browser.context.newPage();
    const againErrors = pageErrors(again);
    watch(again);
    const resumed = again.waitForRequest((r) => r.url().endsWith('/api/auth/get-session') && !!r.headers().authorization, { timeout: 15_000 });
    await again.goto(await next.url);
    await resumed;
    await again.locator('.picker-foot').waitFor({ timeout: 15_000 });
    await until(async () => (await again.getByText('Have an account?').count()) === 0, 'signed in after the restart');
    assert.ok(tokens.size > 0);
    const stored = before + (await storage(again));
    for (const t of tokens) assert.ok(!stored.includes(t), 'no session token in page storage');
    assert.deepEqual(errors, []);
    assert.deepEqual(againErrors, []);
  });

  it('shows the Google hint after two wrong passwords and counts down after a 429', async () => {
    const { page } = await openApp();
    const dialog = await signInWith(page, 'ada@example.test', 'wrong-password-1');
    const error = dialog.locator('.auth-error');
    await error.filter({ hasText: 'Invalid email or password.' }).waitFor();
    assert.equal(await dialog.getByText('Signed up with Google?').count(), 0);
    await dialog.getByLabel('Password', { exact: true }).fill('wrong-password-2');
    await dialog.locator('.auth-submit').click();
    await dialog.getByText('Signed up with Google? Use Continue with Google, or reset your password.').waitFor();

    await server.control('POST', '/faults', { method: 'POST', path: '/api/auth/sign-in/email', status: 429 });
    await dialog.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await dialog.locator('.auth-submit').click();
    await error.filter({ hasText: /Too many attempts\. Try again in (1 minute|\d+ seconds), or reset your password\./ }).waitFor();
    assert.equal(await dialog.locator('.auth-submit').isDisabled(), true);
    await shot(page, 'account-2-lockout', dialog);
  });

  it('follows the browser sign-in through the recorded address and the consent page', async () => {
    const { page, url } = await openApp();
    const dialog = await openSignIn(page);
    if (!(await dialog.locator('.auth-server strong').textContent()).includes(new URL(server.url).host)) await chooseServer(dialog, server.url);
    await dialog.getByRole('button', { name: 'Continue with Google' }).click();
    await dialog.getByText('Waiting for your browser…').waitFor();
    const opened = await until(async () => {
      const list = await (await testHook(url, '/test/opened-urls', {})).json();
      return list.find((u) => u.startsWith(`${server.url}/stand-in/consent`));
    }, 'the consent address was opened');
    const consent = await browser.context.newPage();
    await consent.goto(opened);
    await consent.getByRole('button', { name: 'Continue' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 20_000 });
    await until(async () => (await page.getByText('Have an account?').count()) === 0, 'signed in through the browser');
    await consent.close();
  });

  it('keeps one session per server, refuses a non-server address and confirms a connect link', async () => {
    const other = await startCollabServer();
    try {
      const { page, url } = await openApp();
      await signInWith(page, 'ada@example.test', PASSWORD);
      await page.getByText('Have an account?').waitFor({ state: 'detached', timeout: 15_000 });

      // A connect link asks before anything changes.
      await testHook(url, '/test/deep-link', { urls: [`roverazer://connect?server=${encodeURIComponent(other.url)}`] });
      const confirm = page.getByRole('dialog', { name: `Connect to ${new URL(other.url).host}?` });
      await confirm.waitFor();
      await shot(page, 'account-3-connect-link', confirm);
      await confirm.getByRole('button', { name: 'Connect' }).click();
      const form = page.getByRole('dialog').filter({ has: page.locator('.auth-form') });
      await form.locator('.auth-server strong', { hasText: new URL(other.url).host }).waitFor();
      await form.getByRole('button', { name: 'Sign up' }).click();
      await form.getByLabel('Name', { exact: true }).fill('Bea');
      await form.getByLabel('Email', { exact: true }).fill('bea@example.test');
      await form.getByLabel('Password', { exact: true }).fill(PASSWORD);
      await form.getByRole('button', { name: 'Create account' }).click();
      await form.waitFor({ state: 'detached', timeout: 15_000 });

      // Back on the first server: its own session returns, Ada's.
      await testHook(url, '/test/deep-link', { urls: [`roverazer://connect?server=${encodeURIComponent(server.url)}`] });
      const back = page.getByRole('dialog', { name: `Connect to ${new URL(server.url).host}?` });
      // Listening starts before the press: the session answer can come back before the click returns.
      const ada = page.waitForResponse((r) => r.url() === `${server.url}/api/auth/get-session` && r.ok(), { timeout: 15_000 });
      await back.getByRole('button', { name: 'Connect' }).click();
      assert.equal((await (await ada).json()).user.email, 'ada@example.test');
      await page.getByText('Have an account?').waitFor({ state: 'detached', timeout: 15_000 });
    } finally {
      await other.stop();
    }
  });

  it('moves the folder of a vault the user was removed from to the trash, with the notice', async () => {
    const { user } = await server.control('POST', '/accounts', { email: 'cy@example.test', password: PASSWORD, name: 'Cy' });
    const { user: owner } = await server.control('POST', '/accounts', { email: 'own@example.test', password: PASSWORD });
    const { org } = await server.control('POST', '/orgs', { name: 'Team Notes', ownerId: owner.id, members: [{ userId: user.id, role: 'member' }] });
    const home = browser.home;
    const folder = join(home, 'Documents', 'ORLA Quill Vaults', 'team-notes');
    mkdirSync(join(folder, '.context'), { recursive: true });
    writeFileSync(join(folder, '.context', 'config.json'), JSON.stringify({ organizationId: org.id }));
    writeFileSync(join(folder, 'unsynced.md'), '# Not yet on the server\n');

    const { page } = await openApp();
    await page.evaluate(([id, path]) => localStorage.setItem('context.orgVaults', JSON.stringify({ [id]: path })), [org.id, folder]);
    await signInWith(page, 'cy@example.test', PASSWORD);
    await page.locator('.tree-row', { hasText: 'unsynced' }).first().waitFor({ timeout: 20_000 });
    // The landing's roster refresh has to see the membership before it ends.
    await page.waitForLoadState('networkidle');
    await page.waitForFunction(() => Object.entries(localStorage).some(([k, v]) => k.startsWith('context.knownVaults') && v.includes('Team Notes')));
    // The check after the reload only asks about memberships this device has seen; they are noted after the landing.
    await page.waitForFunction((id) => (localStorage.getItem('context.knownMemberships') ?? '').includes(id), org.id, { timeout: 20_000 });
    await page.waitForLoadState('networkidle');

    await server.control('POST', '/revoke-membership', { orgId: org.id, userId: user.id });
    // Messages last seconds; every text that appears on the page is kept.
    await page.addInitScript(() => {
      window.__texts = [];
      new MutationObserver(() => window.__texts.push(document.body?.innerText ?? '')).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.reload();
    await page.waitForFunction((t) => window.__texts.some((x) => x.includes(t)),
      'You were removed from Team Notes. Its files were moved to the Trash on this device.', { timeout: 20_000 });
    assert.equal(existsSync(folder), false);
    const trashed = join(home, '.local/share/Trash/files/team-notes/unsynced.md');
    assert.equal(readFileSync(trashed, 'utf8'), '# Not yet on the server\n');
    await shot(page, 'account-4-membership-lost');
  });

  it('sends a bug report with three files and saves a typed name once', async () => {
    const { page } = await openApp();
    await server.control('POST', '/accounts', { email: 'dee@example.test', password: PASSWORD, name: 'Dee' });
    const { user } = await server.control('POST', '/accounts', { email: 'dee@example.test' });
    const { org } = await server.control('POST', '/orgs', { name: 'Dee Vault', ownerId: user.id });
    assert.ok(org.id);
    await signInWith(page, 'dee@example.test', PASSWORD);
    const bar = page.locator('.account-bar');
    await bar.filter({ hasText: 'Dee' }).waitFor({ timeout: 20_000 });

    await page.getByRole('button', { name: 'Report a bug' }).click();
    const report = page.getByRole('dialog', { name: 'Report a bug' });
    await report.getByLabel('What happened?').fill('The tree flickers after a rename.');
    await report.locator('input[type=file]').setInputFiles([
      { name: 'shot.png', mimeType: 'image/png', buffer: Buffer.from('89504e470d0a1a0a', 'hex') },
      { name: 'app.log', mimeType: 'text/plain', buffer: Buffer.from('log line\n') },
      { name: 'notes.md', mimeType: 'text/markdown', buffer: Buffer.from('# notes\n') },
    ]);
    assert.equal(await report.locator('.bug-file').count(), 3);
    await server.control('DELETE', '/log');
    await report.getByRole('button', { name: 'Send report' }).click();
    await report.getByText('Thanks — your report was sent.').waitFor();
    await report.getByText('Sent to support. Any reply will come to dee@example.test.').waitFor();
    const sent = (await server.control('GET', '/log')).requests.filter((r) => r.method === 'POST' && r.path === '/api/bug-reports');
    assert.equal(sent.length, 1);
    assert.ok(sent[0].bodySize > 100);
    await report.getByRole('button', { name: 'Done' }).click();

    // The profile name: typed, settled, sent once. On the way, the update item names the app's version.
    await bar.click();
    await untilOn(page, async () => /^\d+\.\d+\.\d+/.test((await page.getByRole('menuitem', { name: /Check for updates/ }).locator('small').textContent()) ?? ''), 'the version under Check for updates');
    await page.getByRole('menuitem', { name: /Account settings/ }).click();
    const settings = page.getByRole('dialog', { name: 'Account settings' });
    await server.control('DELETE', '/log');
    const field = settings.getByLabel('Display name');
    await field.fill('');
    await settings.getByText("Name can't be empty.").waitFor();
    await field.pressSequentially('Dee Dee');
    await settings.getByText('Saved').waitFor({ timeout: 10_000 });
    await field.blur();
    await settings.locator('h1', { hasText: 'Dee Dee' }).waitFor();
    const updates = (await server.control('GET', '/log')).requests.filter((r) => r.method === 'POST' && r.path === '/api/auth/update-user');
    assert.equal(updates.length, 1, JSON.stringify(updates));
    await shot(page, 'account-5-profile', settings);

    // Connection to an address that is no team server keeps the current one.
    await settings.getByRole('button', { name: 'Connection' }).click();
    await settings.getByLabel('Server URL').fill(`${server.url}/nothing-here`);
    await settings.getByRole('button', { name: 'Save & reconnect' }).click();
    await settings.getByText("That address answered, but it isn't a ORLA Quill team server.").waitFor();
    assert.match(await settings.locator('.auth-hint strong').textContent(), new RegExp(new URL(server.url).host));
  });
  it('manages status, appearance and vaults from the account settings, with their confirmations', async () => {
    const { user } = await server.control('POST', '/accounts', { email: 'eve@example.test', password: PASSWORD, name: 'Eve' });
    const { user: owner } = await server.control('POST', '/accounts', { email: 'boss@example.test', password: PASSWORD });
    const { org: mine } = await server.control('POST', '/orgs', { name: 'Eve Home', ownerId: user.id });
    await server.control('POST', '/orgs', { name: 'Shared Desk', ownerId: owner.id, members: [{ userId: user.id, role: 'member' }] });
    const { page } = await openApp();
    await signInWith(page, 'eve@example.test', PASSWORD);
    await page.locator('.account-bar', { hasText: 'Eve' }).waitFor({ timeout: 20_000 });
    await page.locator('.account-bar').click();
    await page.getByRole('menuitem', { name: /Account settings/ }).click();
    const settings = page.getByRole('dialog', { name: 'Account settings' });

    await settings.getByRole('button', { name: 'Activity status' }).click();
    await settings.getByRole('menuitemradio', { name: /Away/ }).click();
    assert.equal(await settings.getByRole('menuitemradio', { name: /Away/ }).getAttribute('aria-checked'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('context.activityStatus')), 'away');

    await settings.getByRole('button', { name: 'Appearance' }).click();
    await settings.getByLabel('Text size').fill('20');
    await until(async () => (await page.evaluate(() => document.documentElement.style.getPropertyValue('--editor-font-size'))) === '20px', 'text size applied');
    await settings.getByRole('button', { name: /^Theme: / }).click();
    await settings.getByRole('button', { name: 'Theme: Light. Click to change.' }).waitFor();
    // The width preview's column follows the slider, to the whole room at full width.
    const column = settings.locator('.width-preview-column');
    await settings.getByText('About how a note will sit in your window.').waitFor();
    const columnWidth = async () => (await column.boundingBox()).width;
    await settings.getByLabel('Content width').fill('60');
    const narrow = await columnWidth();
    await settings.getByLabel('Content width').fill('124');
    await settings.getByText('Full width').waitFor();
    await until(async () => (await columnWidth()) > narrow, 'the preview column widens');

    // The grid of vaults, and a vault's own page.
    await settings.getByRole('button', { name: 'Vaults' }).click();
    const card = (name) => settings.locator('.vault-card', { hasText: name });
    await card('Shared Desk').waitFor();
    await card('Shared Desk').getByRole('button', { name: 'More actions for Shared Desk' }).click();
    await settings.getByRole('menu', { name: 'Actions for Shared Desk' }).getByRole('menuitem', { name: 'Leave vault' }).waitFor();
    await card('Shared Desk').getByRole('button', { name: 'More actions for Shared Desk' }).click();
    await card('Eve Home').locator('.name').click();
    const detail = settings.locator('.vault-detail');
    await detail.getByRole('heading', { name: 'Eve Home' }).waitFor();
    await detail.getByText('Your role').waitFor();
    assert.equal(await detail.locator('dt:has-text("Your role") + dd').textContent(), 'Owner');
    await detail.getByRole('button', { name: /Open Vault Settings/ }).waitFor();
    await shot(page, 'account-7-vault-page', settings);
    await detail.getByRole('button', { name: '← Vaults' }).click();

    await settings.getByRole('group', { name: 'Vaults view' }).getByRole('button', { name: 'List view' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('context.accountVaults.view')), 'list');
    const row = (name) => settings.locator('.vault-row', { hasText: name });
    await row('Shared Desk').waitFor();
    // A row's actions sit in the same menu as a card's.
    const rowAction = async (name, action) => {
      await row(name).getByRole('button', { name: `More actions for ${name}` }).click();
      await settings.getByRole('menu', { name: `Actions for ${name}` }).getByRole('menuitem', { name: action }).click();
    };

    // The vaults root is shown, and a vault created here is listed.
    const location = settings.locator('.vault-root');
    await location.getByRole('heading', { name: 'Vault folder location' }).waitFor();
    await until(async () => !['…', 'Not available'].includes(await location.locator('code').textContent()), 'the vaults root is read');
    await location.getByText('New vaults are created inside this folder.').waitFor();
    await settings.getByRole('button', { name: 'New vault' }).click();
    await settings.getByPlaceholder('Vault name').fill('  Field Notes  ');
    await settings.getByRole('button', { name: 'Create' }).click();
    await row('Field Notes').waitFor({ timeout: 20_000 });
    await settings.getByPlaceholder('Vault name').waitFor({ state: 'detached' });
    assert.equal(await settings.getByText('Synced vaults (3)').count(), 1);
    await settings.getByRole('button', { name: 'Open existing' }).waitFor();
    await shot(page, 'account-8-vaults-list', settings);
    await settings.getByRole('button', { name: 'Join with code' }).click();
    const code = settings.getByPlaceholder('Join code, e.g. K7MPX2RA');
    await code.fill('k7mpx2ra');
    assert.equal(await code.inputValue(), 'K7MPX2RA');
    await code.press('Escape');
    await code.waitFor({ state: 'detached' });
    await settings.waitFor();

    await rowAction('Eve Home', 'Make local only');
    const unsync = page.getByRole('alertdialog', { name: 'Make Eve Home local only?' });
    await unsync.getByText(/note.* and .*file.*, with all of their edit history/).waitFor();
    await unsync.getByLabel('Type Eve Home to confirm').fill('eve home');
    assert.equal(await unsync.getByRole('button', { name: 'Make local only' }).isDisabled(), true);
    await unsync.getByRole('button', { name: 'Cancel' }).click();

    await rowAction('Shared Desk', 'Leave vault');
    const leave = page.getByRole('alertdialog', { name: 'Leave Shared Desk?' });
    await shot(page, 'account-6-leave', leave);
    await leave.getByRole('button', { name: 'Leave vault' }).click();
    await leave.waitFor({ state: 'detached' });
    await row('Shared Desk').waitFor({ state: 'detached' });
    assert.ok(mine.id);
  });
});
