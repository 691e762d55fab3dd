// End to end on the headless host: a test client in the app's page plays the
// front end of runtime runs (start, answer, stop) against the shipped runtime.
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, until } from './support.mjs';

const profileId = randomUUID();

function options(runId) {
  return { runId, profileId, model: 'test-model', content: 'Hallo', messages: [], hasProject: false, terminal: false };
}

// The page's bridge, with every engine event kept in order.
async function clientPage(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => !!window.__QUILL__, null, { timeout: 15_000 });
  await page.evaluate(async () => {
    window.engineEvents = [];
    await window.__QUILL__.listen('tarnel-engine-event', (e) => window.engineEvents.push(e.payload));
  });
  return page;
}

const invoke = (page, cmd, args) =>
  page.evaluate(
    ([cmd, args]) => window.__QUILL__.invoke(cmd, args).then((v) => ({ v }), (e) => ({ e: String(e?.message ?? e) })),
    [cmd, args],
  );

// A command from outside any page (a client with the launch token).
async function ipc(launchUrl, cmd, args) {
  const u = new URL(launchUrl);
  const res = await fetch(`${u.origin}/ipc/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${u.searchParams.get('token')}`, Origin: u.origin, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return res.status === 200 ? { v: await res.json() } : { e: await res.text() };
}

// The run's n-th event (waits for it).
async function event(page, runId, n) {
  await until(() => page.evaluate(([id, n]) => window.engineEvents.filter((e) => e.runId === id).length > n, [runId, n]), `event ${n} of ${runId}`, 20_000);
  return page.evaluate(([id, n]) => window.engineEvents.filter((e) => e.runId === id)[n], [runId, n]);
}

// The run's next request after event `from`, answered with `value`; returns [request, its index].
async function answer(page, runId, from, operation, value) {
  for (let n = from; ; n++) {
    const e = await event(page, runId, n);
    if (e.kind !== 'request') continue;
    assert.equal(e.operation, operation);
    assert.equal('nonce' in e, false);
    const r = await invoke(page, 'tarnel_engine_reply', { runId, requestId: e.requestId, ok: true, value });
    assert.deepEqual(r, { v: null });
    return [e, n];
  }
}

async function terminal(page, runId, from) {
  for (let n = from; ; n++) {
    const e = await event(page, runId, n);
    if (e.kind === 'finished' || e.kind === 'failed') return e;
  }
}

describe('runtime runs on the headless host', { timeout: 120_000 }, () => {
  let browser, url, page;

  before(async () => {
    browser = await launchBrowser();
    url = await browser.startHost().url;
    page = await clientPage(browser.context, url);
  });
  after(() => browser?.close());

  it('a turn: start, answer every request, finished', async () => {
    const runId = randomUUID();
    assert.deepEqual(await invoke(page, 'tarnel_engine_start', { runId, options: options(runId) }), { v: null });
    let [req, n] = await answer(page, runId, 0, 'assertAccess', null);
    assert.equal(req.payload, null);
    [req, n] = await answer(page, runId, n + 1, 'complete', { message: { role: 'assistant', content: 'Guten Tag' } });
    assert.equal(req.payload.profileId, profileId);
    [, n] = await answer(page, runId, n + 1, 'save', null);
    const done = await terminal(page, runId, n + 1);
    assert.equal(done.kind, 'finished');
    assert.deepEqual(done.payload.map((m) => [m.role, m.content]), [['user', 'Hallo'], ['assistant', 'Guten Tag']]);
    await until(async () => (await invoke(page, 'tarnel_engine_reply', { runId, requestId: req.requestId, ok: true })).e === 'DeepSeek-Lauf ist nicht mehr aktiv', 'the run to leave');
  });

  it('a stop during a completion: one save, then finished, and the stop answers true', async () => {
    const runId = randomUUID();
    await invoke(page, 'tarnel_engine_start', { runId, options: options(runId) });
    let [, n] = await answer(page, runId, 0, 'assertAccess', null);
    for (n++; (await event(page, runId, n)).kind !== 'request'; n++);
    await page.evaluate((runId) => { window.stopped = window.__QUILL__.invoke('tarnel_engine_stop', { runId }); }, runId);
    [, n] = await answer(page, runId, n + 1, 'save', null);
    assert.equal((await terminal(page, runId, n + 1)).kind, 'finished');
    assert.equal(await page.evaluate(() => window.stopped), true);
    assert.deepEqual(await invoke(page, 'tarnel_engine_stop', { runId }), { v: false });
  });

  it('a run whose page goes away ends, and its id is free again', async () => {
    const first = await clientPage(browser.context, url);
    const runId = randomUUID();
    await invoke(first, 'tarnel_engine_start', { runId, options: options(runId) });
    await event(first, runId, 1); // it waits on its access check now
    // The headless host knows one app page per window: every open one counts.
    await first.close();
    await page.close();
    // Asked without a page: a live run knows no such request, a gone one is not there.
    const probe = { runId, requestId: randomUUID(), ok: true };
    await until(async () => (await ipc(url, 'tarnel_engine_reply', probe)).e === 'DeepSeek-Lauf ist nicht mehr aktiv', 'the run to end', 20_000);
    page = await clientPage(browser.context, url);
    assert.deepEqual(await invoke(page, 'tarnel_engine_start', { runId, options: options(runId) }), { v: null });
    let [, n] = await answer(page, runId, 0, 'assertAccess', null);
    [, n] = await answer(page, runId, n + 1, 'complete', { message: { role: 'assistant', content: 'ok' } });
    [, n] = await answer(page, runId, n + 1, 'save', null);
    assert.equal((await terminal(page, runId, n + 1)).kind, 'finished');
  });

  it('refusals come back as the engine words them', async () => {
    const runId = randomUUID();
    assert.deepEqual(await invoke(page, 'tarnel_engine_start', { runId, options: { ...options(runId), content: ' ' } }), {
      e: 'Ungültige Eingabe für die DeepSeek-Laufzeit',
    });
    assert.deepEqual(await invoke(page, 'tarnel_engine_reply', { runId, requestId: 'x', ok: true }), { e: 'Ungültige DeepSeek-Adapterantwort' });
  });
});
