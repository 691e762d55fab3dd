// Agent workspace timings on the headless host against the collaboration
// server stand-in: first paint of a chat of 10,000 messages, scroll frame
// times through it, and the paint of one 100,000-character answer. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/tarnel_bench.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, startHost, startCollabServer } from '../../web/e2e/support.mjs';

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const home = mkdtempSync(join(tmpdir(), 'quill-tarnel-bench-'));
const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
const server = await startCollabServer();
const host = startHost(home);
const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs, viewport: { width: 1200, height: 760 } });
try {
  const { user, token } = await server.control('POST', '/accounts', { email: 'bench@example.test', password: 'bench-password', name: 'Bench' });
  const { org } = await server.control('POST', '/orgs', { name: 'Bench', ownerId: user.id });
  const api = async (method, path, body) => {
    const res = await fetch(`${server.url}/api/tarnel${path}`, { method, headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify(body) });
    return res.json();
  };
  const at = new Date().toISOString();
  const { project } = await api('POST', `/projects?organizationId=${org.id}`, { title: 'Bench' });
  const long = Array.from({ length: 10_000 }, (_, i) => ({
    id: randomUUID(), role: i % 2 ? 'assistant' : 'user', content: i % 2 ? `Antwort **${i}** mit \`code\` und einer [Verknüpfung](https://example.com/${i}).` : `Frage ${i}`, createdAt: at,
  }));
  const big = 'Ein Absatz mit *Betonung* und `Code`.\n\n'.repeat(2600).slice(0, 100_000);
  await api('POST', `/projects/${project.id}/chats`, { title: 'Lang', messages: long });
  await api('POST', `/projects/${project.id}/chats`, { title: 'Gross', messages: [{ id: randomUUID(), role: 'user', content: 'los', createdAt: at }, { id: randomUUID(), role: 'assistant', content: big, createdAt: at }] });

  const page = await context.newPage();
  await page.goto(await host.url);
  const signIn = page.locator('.picker-foot').getByRole('button', { name: 'Sign in' });
  await signIn.waitFor();
  await page.waitForFunction(() => !document.querySelector('.picker-foot button[disabled]'));
  await signIn.click();
  const dialog = page.locator('.auth-dialog');
  await dialog.locator('.auth-server .link-btn').click();
  await dialog.getByRole('button', { name: /Your own server/ }).click();
  await dialog.getByLabel('Server address').fill(server.url);
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.getByLabel('Email', { exact: true }).fill('bench@example.test');
  await dialog.getByLabel('Password', { exact: true }).fill('bench-password');
  await dialog.locator('.auth-submit').click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Chats und Projekte' }).click();
  await page.locator('.tarnel').getByText('Team verbunden').waitFor({ timeout: 30_000 });
  await page.locator('.tarnel-project', { hasText: 'Bench' }).locator('.tarnel-link').click();

  const paint = (title, count) => page.evaluate(([title, count]) => new Promise((done) => {
    const t0 = performance.now();
    [...document.querySelectorAll('.tarnel-chat')].find((b) => b.textContent === title).click();
    const look = () => (document.querySelectorAll('.tarnel-msg').length >= count ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(look));
    look();
  }), [title, count]);
  const first = await paint('Lang', 10_000);
  const frames = await page.evaluate(() => new Promise((done) => {
    const box = document.querySelector('.tarnel-chatpane');
    box.scrollTop = 0;
    const times = [];
    let last = performance.now();
    const step = () => {
      const now = performance.now();
      times.push(now - last);
      last = now;
      box.scrollTop += 400;
      if (times.length < 240 && box.scrollTop + box.clientHeight < box.scrollHeight) requestAnimationFrame(step);
      else done(times.slice(1));
    };
    requestAnimationFrame(step);
  }));
  const answer = await paint('Gross', 2);
  console.log(`chat of 10,000 messages: first paint ${first.toFixed(0)} ms; scroll frames p50 ${pct(frames, 0.5).toFixed(1)} ms, p95 ${pct(frames, 0.95).toFixed(1)} ms (${frames.length} frames)`);
  console.log(`one 100,000-character answer: paint ${answer.toFixed(0)} ms`);
} finally {
  await context.close();
  await host.stop?.();
  await server.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
