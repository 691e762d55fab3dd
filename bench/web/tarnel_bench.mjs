// Agent workspace timings on the headless host against the collaboration
// server stand-in: first paint of a chat of 10,000 messages, scroll frame
// times through it, the paint of one 100,000-character answer, and 1 MB of
// streamed deltas from the provider stand-in (frame times while it streams,
// and the credential scan's cost per delta). Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/tarnel_bench.mjs
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { rolldown } from '../../web/node_modules/rolldown/dist/index.mjs';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, showNotes, startHost, startCollabServer } from '../../web/e2e/support.mjs';
import { pct } from './common.mjs';

const DELTA = 128;
const DELTAS = (1024 * 1024) / DELTA;
const chunk = (i) => `Zeile ${String(i).padStart(6, '0')} `.padEnd(DELTA - 1, 'a') + '\n';

// The page's streaming screen, compiled as it stands, scanning 1 MB delta by delta.
async function scanCost() {
  const dir = mkdtempSync(join(tmpdir(), 'quill-tarnel-scan-'));
  const bundle = await rolldown({ input: resolve(import.meta.dirname, '../../web/src/tarnel/bridge.ts') });
  const { output } = await bundle.generate({ format: 'esm' });
  writeFileSync(join(dir, 'bridge.mjs'), output[0].code);
  const { StreamScreen } = await import(pathToFileURL(join(dir, 'bridge.mjs')).href);
  rmSync(dir, { recursive: true, force: true });
  const screen = new StreamScreen();
  const times = [];
  for (let i = 0; i < DELTAS; i++) {
    const t0 = performance.now();
    screen.add(chunk(i));
    times.push((performance.now() - t0) * 1000);
  }
  return times;
}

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
  await showNotes(page);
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

  // From the click to the frame after the chat's own messages show (not the previous chat's).
  const paint = (title, count) => page.evaluate(([title, count]) => new Promise((done) => {
    const t0 = performance.now();
    [...document.querySelectorAll('.tarnel-chat')].find((b) => b.textContent === title).click();
    const look = () => (document.querySelector('.tarnel-top h1')?.textContent === title && document.querySelectorAll('.tarnel-msg').length === count
      ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(look));
    look();
  }), [title, count]);
  await paint('Gross', 2);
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

  // 1 MB streamed from the provider stand-in into a new chat, through the runtime.
  const bin = resolve(process.env.QUILL_BUILD_DIR ?? '../build/dev', 'tests/tarnel_provider/provider-standin');
  const provider = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const lines = createInterface({ input: provider.stdout });
    const [base] = await once(lines, 'line');
    await page.evaluate((baseUrl) => window.__QUILL__.invoke('tarnel_save_profile', {
      profile: { id: crypto.randomUUID(), name: 'Stand-in', kind: 'lmstudio', baseUrl }, apiKey: null,
    }), base.trim());
    const payloads = Array.from({ length: DELTAS }, (_, i) => JSON.stringify({ choices: [{ index: 0, delta: { content: chunk(i) } }] }));
    const ok = once(lines, 'line');
    provider.stdin.write(['script', '/v1/chat/completions', ...payloads, '[DONE]'].join('\t') + '\n');
    await ok;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const ws = page.locator('.tarnel');
    await ws.locator('.tarnel-project', { hasText: 'Bench' }).getByRole('button', { name: 'Neuer Chat' }).click();
    await ws.locator('.tarnel-top h1', { hasText: 'Neue Aufgabe' }).waitFor();
    await ws.getByLabel('Modell').locator('option', { hasText: 'Stand-in model' }).waitFor({ state: 'attached', timeout: 15_000 });
    await ws.getByLabel('Nachricht an den Assistenten').fill('Bitte 1 MB');
    const stream = await page.evaluate(() => new Promise((done) => {
      const times = [];
      let last = performance.now();
      const t0 = last;
      let seen = false;
      const step = () => {
        const now = performance.now();
        const live = !!document.querySelector('.tarnel-streaming');
        seen ||= live;
        if (seen) times.push(now - last);
        last = now;
        if (seen && !live) done({ times, total: now - t0 });
        else requestAnimationFrame(step);
      };
      document.querySelector('.tarnel-composer textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      requestAnimationFrame(step);
    }));
    console.log(`1 MB in ${DELTAS} deltas of ${DELTA} B: ${stream.times.length} frames while streaming, p50 ${pct(stream.times, 0.5).toFixed(1)} ms, p95 ${pct(stream.times, 0.95).toFixed(1)} ms, max ${Math.max(...stream.times).toFixed(0)} ms; first request to last frame ${stream.total.toFixed(0)} ms`);
  } finally {
    provider.stdin.end();
  }
  const scan = await scanCost();
  const sum = scan.reduce((a, b) => a + b, 0);
  console.log(`credential scan of the streaming text: ${(sum / scan.length).toFixed(2)} µs per delta on average, p95 ${pct(scan, 0.95).toFixed(2)} µs, last delta ${scan.at(-1).toFixed(2)} µs, ${(sum / 1000).toFixed(1)} ms for the whole 1 MB`);
} finally {
  await context.close();
  await host.stop?.();
  await server.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
