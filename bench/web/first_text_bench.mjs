// Time to the first answer text in the agent workspace: from the Enter that
// sends a message to the first streamed text on screen, with a provider
// stand-in that answers at once, through the shipped runtime. Prints the
// median over several turns and one turn's timeline of bridge calls and
// server requests, so it shows where the time goes. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/first_text_bench.mjs [turns=8]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { launchBrowser, appWindow, signInFromPicker, startCollabServer } from '../../web/e2e/support.mjs';
import { median, pct } from './common.mjs';

const turns = Number(process.argv[2] ?? 8);
const server = await startCollabServer();
const bin = resolve(process.env.QUILL_BUILD_DIR ?? '../build/dev', 'tests/tarnel_provider/provider-standin');
const provider = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: provider.stdout });
const [base] = await once(lines, 'line');
const browser = await launchBrowser({ home: 'quill-first-text-', ...appWindow });
try {
  const { user } = await server.control('POST', '/accounts', { email: 'bench@example.test', password: 'bench-password', name: 'Bench' });
  await server.control('POST', '/orgs', { name: 'Bench', ownerId: user.id });
  const host = browser.startHost(true);
  const page = await browser.context.newPage();
  await page.goto(await host.url);
  await page.locator('.picker-foot').waitFor({ timeout: 15_000 });
  await signInFromPicker(page, server.url, 'bench@example.test', 'bench-password');
  await page.evaluate((baseUrl) => window.__QUILL__.invoke('tarnel_save_profile', {
    profile: { id: crypto.randomUUID(), name: 'Stand-in', kind: 'lmstudio', baseUrl }, apiKey: null,
  }), base.trim());
  const ws = page.locator('.tarnel');
  while (!(await ws.isVisible())) await page.getByRole('button', { name: 'Chats und Projekte' }).first().click({ timeout: 5_000 }).catch(() => {});
  await ws.getByText('Team verbunden').waitFor({ timeout: 30_000 });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await ws.getByRole('button', { name: 'Projekt hinzufügen' }).click();
  await ws.getByPlaceholder('Projektname').fill('Bench');
  await ws.getByPlaceholder('Projektname').press('Enter');
  await ws.locator('.tarnel-project', { hasText: 'Bench' }).getByRole('button', { name: 'Neuer Chat' }).click();
  await ws.getByLabel('KI-Anbieter').locator('option', { hasText: 'Stand-in' }).waitFor({ state: 'attached', timeout: 15_000 });
  await ws.getByLabel('KI-Anbieter').selectOption({ label: 'Stand-in' });
  await ws.getByLabel('Modell').locator('option', { hasText: 'Stand-in model' }).waitFor({ state: 'attached', timeout: 15_000 });
  await ws.getByLabel('Modell').selectOption({ label: 'Stand-in model' });

  // Every bridge call and server request of the page, with its start and end.
  await page.evaluate(() => {
    const log = (window.__benchLog = []);
    const q = window.__QUILL__;
    const invoke = q.invoke.bind(q);
    q.invoke = (name, args) => {
      const e = { what: `invoke ${name}`, t0: performance.now(), t1: 0 };
      log.push(e);
      return invoke(name, args).finally(() => (e.t1 = performance.now()));
    };
    const f = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input.url;
      const e = { what: `${init?.method ?? 'GET'} ${new URL(url, location.href).pathname}`, t0: performance.now(), t1: 0 };
      log.push(e);
      return f(input, init).finally(() => (e.t1 = performance.now()));
    };
  });

  const box = ws.getByLabel('Nachricht an den Assistenten');
  const times = [];
  let timeline = '';
  for (let i = 0; i < turns; i++) {
    const word = `Antwort${i}x`;
    const ok = once(lines, 'line');
    provider.stdin.write(['script', '/v1/chat/completions', JSON.stringify({ choices: [{ index: 0, delta: { content: word } }] }), '[DONE]'].join('\t') + '\n');
    await ok;
    await box.fill(`Frage ${i}`);
    const armed = page.evaluate((word) => new Promise((done) => {
      window.__benchLog.length = 0;
      let t0 = 0;
      window.addEventListener('keydown', (e) => { if (e.key === 'Enter') t0 = performance.now(); }, { capture: true, once: true });
      const look = () => {
        const hit = [...document.querySelectorAll('.tarnel-assistant, .tarnel-streaming')].some((n) => n.textContent.includes(word));
        if (hit && t0) done({ ms: performance.now() - t0, log: window.__benchLog.map((e) => ({ ...e, t0: e.t0 - t0, t1: e.t1 ? e.t1 - t0 : -1 })) });
        else requestAnimationFrame(look);
      };
      look();
    }), word);
    await box.press('Enter');
    const { ms, log } = await armed;
    times.push(ms);
    if (i === turns - 1) timeline = log.map((e) => `  ${e.t0.toFixed(0).padStart(6)} → ${e.t1 < 0 ? '   …' : e.t1.toFixed(0).padStart(6)} ms  ${e.what}`).join('\n');
    await ws.getByRole('button', { name: 'Nachricht senden' }).waitFor({ timeout: 20_000 });
  }
  console.log(`first answer text after Enter: p50 ${median(times).toFixed(0)} ms, max ${pct(times, 1).toFixed(0)} ms over ${turns} turns (${times.map((t) => t.toFixed(0)).join(', ')})`);
  console.log(`the last turn, relative to Enter:\n${timeline}`);
} finally {
  await browser.close();
  provider.stdin.end();
  await server.stop();
}
