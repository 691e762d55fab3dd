// A signed-in device for the journeys of two people: its own browser, headless
// host and home, with the team's vault folder bound and sync turned on against
// the stand-in.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { appWindow, chromiumArgs, launchBrowser, pageErrors, until } from './support.mjs';

export const PASSWORD = 'correct-horse-1';

/** The host started on the browser's home (`env` adds to its environment), its page open with its errors and console lines kept. */
export async function openApp(browser, env = {}) {
  const host = browser.startHost(true, env);
  const page = await browser.context.newPage();
  const errors = pageErrors(page);
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.goto(await host.url);
  return { host, page, errors, logs };
}

/** Points the sign-in dialog at the stand-in. */
export async function useServer(dialog, server) {
  await dialog.locator('.auth-server .link-btn').click();
  await dialog.getByRole('button', { name: /Your own server/ }).click();
  await dialog.getByLabel('Server address').fill(server.url);
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.locator('.auth-form').waitFor();
}

/** Opens the host on `home` (started afresh, or on `browser`'s home again) and signs in; `files` are written first; `env` adds to the host's environment. */
export async function syncedDevice(server, { prefix, email, orgId, files = {}, args = [], browsers, browser = null, env = {} }) {
  if (!browser) {
    browser = await launchBrowser({ home: prefix, ...appWindow, args: [...chromiumArgs, ...args] });
    browsers.push(browser);
  }
  // without an organisation the device starts with no vault of the team
  const folder = orgId ? join(browser.home, 'Documents', 'ORLA Quill Vaults', 'team') : null;
  if (folder) {
    mkdirSync(join(folder, '.context'), { recursive: true });
    writeFileSync(join(folder, '.context', 'config.json'), JSON.stringify({ organizationId: orgId }));
    for (const [p, t] of Object.entries(files)) {
      mkdirSync(dirname(join(folder, p)), { recursive: true });
      writeFileSync(join(folder, p), t);
    }
  }
  const { host, page, errors, logs } = await openApp(browser, env);
  await page.locator('.picker-foot, .account-bar').first().waitFor({ timeout: 15_000 });
  if (folder) await page.evaluate(([id, path]) => localStorage.setItem('context.orgVaults', JSON.stringify({ [id]: path })), [orgId, folder]);
  const inPicker = (await page.locator('.picker-foot').count()) > 0;
  const link = inPicker ? page.locator('.picker-foot').getByRole('button', { name: 'Sign in' }) : page.locator('.account-bar');
  await until(async () => !(await link.isDisabled()), 'sign-in link enabled');
  await link.click();
  const dialog = page.getByRole('dialog').filter({ has: page.locator('.auth-form, .auth-servers, .auth-confirm') });
  if (!(await dialog.locator('.auth-server strong').textContent()).includes(new URL(server.url).host)) await useServer(dialog, server);
  await dialog.getByLabel('Email', { exact: true }).fill(email);
  await dialog.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await dialog.locator('.auth-submit').click();
  await dialog.waitFor({ state: 'detached', timeout: 20_000 });
  return { browser, host, page, folder, errors, logs };
}
