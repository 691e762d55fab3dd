// Account timings on the headless host against the collaboration server
// stand-in: start to signed-in with a stored session, and the first paint of
// the sign-in dialog and of the account settings. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/account_bench.mjs [rounds]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, startHost, startCollabServer } from '../../web/e2e/support.mjs';
import { median } from './common.mjs';

const rounds = Number(process.argv[2]) || 5;
const home = mkdtempSync(join(tmpdir(), 'quill-account-bench-'));
const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
const server = await startCollabServer();
const host = startHost(home);
const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs, viewport: { width: 1200, height: 760 } });
try {
  const { user } = await server.control('POST', '/accounts', { email: 'bench@example.test', password: 'bench-password', name: 'Bench' });
  await server.control('POST', '/orgs', { name: 'Bench Vault', ownerId: user.id });
  const page = await context.newPage();
  await page.goto(await host.url);
  const dialogPaint = [];
  const signIn = page.locator('.picker-foot').getByRole('button', { name: 'Sign in' });
  for (let i = 0; i < rounds; i++) {
    await page.reload();
    await signIn.waitFor();
    await page.waitForFunction(() => !document.querySelector('.picker-foot button[disabled]'));
    dialogPaint.push(await page.evaluate(() => new Promise((done) => {
      const t0 = performance.now();
      document.querySelectorAll('.picker-foot button').forEach((b) => b.textContent === 'Sign in' && b.click());
      const look = () => (document.querySelector('.auth-dialog') ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(look));
      look();
    })));
    await page.keyboard.press('Escape');
  }
  // Sign in once, on the stand-in.
  await signIn.click();
  const dialog = page.locator('.auth-dialog');
  await dialog.locator('.auth-server .link-btn').click();
  await dialog.getByRole('button', { name: /Your own server/ }).click();
  await dialog.getByLabel('Server address').fill(server.url);
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.getByLabel('Email', { exact: true }).fill('bench@example.test');
  await dialog.getByLabel('Password', { exact: true }).fill('bench-password');
  await dialog.locator('.auth-submit').click();
  await page.locator('.account-bar', { hasText: 'Bench' }).waitFor({ timeout: 30_000 });

  const resume = [];
  const settingsPaint = [];
  for (let i = 0; i < rounds; i++) {
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName('pelmar:boot:auth-resolved').length > 0, null, { timeout: 30_000 });
    await page.locator('.account-bar', { hasText: 'bench@example.test' }).waitFor({ timeout: 30_000 });
    resume.push(await page.evaluate(() => performance.getEntriesByName('pelmar:boot:auth-resolved')[0]?.startTime ?? NaN));
    await page.locator('.account-bar').click();
    settingsPaint.push(await page.evaluate(() => new Promise((done) => {
      const item = [...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent.startsWith('Account settings'));
      const t0 = performance.now();
      item.click();
      const look = () => (document.querySelector('.account-settings h2') ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(look));
      look();
    })));
    await page.keyboard.press('Escape');
  }
  const f = (xs) => `median ${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;
  console.log(`start to signed-in (stored session, page start → auth resolved): ${f(resume)}`);
  console.log(`sign-in dialog first paint: ${f(dialogPaint)}`);
  console.log(`account settings first paint: ${f(settingsPaint)}`);
} finally {
  await context.close();
  await host.stop();
  await server.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
