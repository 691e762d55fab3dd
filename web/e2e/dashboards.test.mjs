// Dashboards in Chromium through the headless host: an HTML note framed
// sandboxed under a lease, the view script talking to a host played by a
// test script in the app page, the view port's token, and dashboard links
// on the recording stand-in.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageErrors, testHook, until } from './support.mjs';

const CHANNEL = 'pelmar.dashboard.v1';
// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64'
);

const HOME_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>home</title>
<script src="/__pelmar/sdk.js"></script></head>
<body style="height:4000px;width:4000px">
<a id="ext" href="https://example.com/x">out</a>
<a id="mail" href="MAILTO:someone@example.com">mail</a>
<a id="note" href="Other.MD#part"><span id="inner">note</span></a>
<img id="pic" src="photo.png">
<form id="form" action="https://example.com/" method="get"><input name="q" value="1"></form>
<script>window.inlineRan = true;</script>
</body></html>`;

describe('dashboard views', { timeout: 120_000 }, () => {
  let browser, page, launchUrl, viewBase, epoch, lease, frame, errors;
  const consoleLines = [];

  // The host side of the channel, in the app page: takes the port the frame
  // connects with, records every message on it and answers the methods it
  // has an answer for.
  async function installHost() {
    await page.evaluate((channel) => {
      const host = { calls: [], acks: [], answers: {}, connects: [], port: null };
      window.__viewHost = host;
      window.addEventListener('message', (e) => {
        const frame = document.getElementById('view');
        if (!frame || e.source !== frame.contentWindow) return;
        const d = e.data;
        if (!d || d.channel !== channel || d.event !== 'connect') return;
        host.connects.push({ origin: e.origin, lease: d.lease, ports: e.ports.length });
        const port = e.ports[0];
        host.port = port;
        port.onmessage = (m) => {
          const d = m.data;
          if (!d || d.channel !== channel) return;
          if (d.event === 'snapshotAck') {
            host.acks.push({ origin: e.origin, id: d.id });
            return;
          }
          host.calls.push({ origin: e.origin, id: d.id, method: d.method, params: d.params ?? null });
          if (Object.prototype.hasOwnProperty.call(host.answers, d.method)) {
            port.postMessage({ channel, id: d.id, result: host.answers[d.method] });
          }
        };
      });
      host.post = (msg) => host.port.postMessage({ channel, ...msg });
    }, CHANNEL);
  }

  const calls = () => page.evaluate(() => window.__viewHost.calls);
  const callsOf = async (method) => (await calls()).filter((c) => c.method === method);
  const waitCall = (method, n = 1) =>
    until(async () => ((await callsOf(method)).length >= n ? (await callsOf(method))[n - 1] : null), `call ${method} #${n}`);
  const post = (msg) => page.evaluate((m) => window.__viewHost.post(m), msg);

  before(async () => {
    browser = await launchBrowser({ home: 'quill-dash-' });
    const vault = join(browser.home, 'Dash Vault');
    mkdirSync(join(vault, 'dash'), { recursive: true });
    writeFileSync(join(vault, 'dash/home.html'), HOME_PAGE);
    writeFileSync(join(vault, 'dash/photo.png'), PNG);
    writeFileSync(join(vault, 'dash/Other.MD'), '# Other\n');
    launchUrl = await browser.startHost().url;
    page = await browser.context.newPage();
    errors = pageErrors(page);
    page.on('console', (m) => consoleLines.push(m.text()));
    await page.clock.install();
    await page.goto(launchUrl);
    await page.waitForFunction(() => !!window.__QUILL__?.viewOrigin, null, { timeout: 15_000 });
    viewBase = await page.evaluate(() => window.__QUILL__.viewOrigin);
    epoch = (await page.evaluate((p) => window.__QUILL__.invoke('open_vault', { path: p }), vault)).epoch;
    lease = await page.evaluate((e) => window.__QUILL__.invoke('dashboard_mount_view', { path: 'dash/home.html', epoch: e }), epoch);
    await installHost();
    await page.evaluate(() => {
      Object.assign(window.__viewHost.answers, {
        'vault.info': { theme: 'dark', tokens: { '--accent': 'rgb(1, 2, 3)' } },
        'state.get': [0, 300],
        'state.set': null,
        'app.open': null,
        'app.openExternal': null,
        'app.keydown': null,
      });
    });
    const src = `${viewBase}/__pelmar/vault/${epoch}/dash/home.html?lease=${lease}&revision=1`;
    await page.evaluate((s) => {
      const f = document.createElement('iframe');
      f.id = 'view';
      f.setAttribute('sandbox', 'allow-scripts');
      f.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px;z-index:99999;border:0';
      f.src = s;
      document.body.appendChild(f);
    }, src);
    frame = await until(() => page.frames().find((f) => f.url().startsWith(viewBase)), 'the view frame');
    await frame.waitForFunction(() => window.inlineRan === true && !!window.pelmar);
  });

  after(() => browser?.close());

  it('runs sandboxed with an opaque origin: no fetch, no forms, no storage', async () => {
    const first = await waitCall('vault.info');
    assert.equal(first.origin, 'null');
    assert.deepEqual(await page.evaluate(() => window.__viewHost.connects), [{ origin: 'null', lease, ports: 1 }]);
    assert.equal(first.id, '1');
    const inside = await frame.evaluate(async () => ({
      origin: self.origin,
      fetch: await fetch('/__pelmar/sdk.js').then(() => 'allowed', () => 'blocked'),
      storage: (() => {
        try {
          return typeof window.localStorage.length;
        } catch {
          return 'refused';
        }
      })(),
      image: document.getElementById('pic').complete && document.getElementById('pic').naturalWidth,
    }));
    assert.deepEqual(inside, { origin: 'null', fetch: 'blocked', storage: 'refused', image: 1 });
    await frame.evaluate(() => document.getElementById('form').submit());
    await until(() => consoleLines.some((l) => /Blocked form submission/.test(l)), 'the blocked form submission');
    assert.ok(frame.url().includes('/dash/home.html'), 'the frame stayed on its page');
  });

  it('applies the theme from ready and from the host, restores and saves the scroll position', async () => {
    await frame.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.equal(
      await frame.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()),
      'rgb(1, 2, 3)'
    );
    await post({ event: 'theme', result: { theme: 'light', tokens: { '--accent': 'rgb(4, 5, 6)' } } });
    await frame.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    const restore = await waitCall('state.get');
    assert.deepEqual(restore.params, { key: '__scroll' });
    await frame.waitForFunction(() => window.scrollY === 300);

    await frame.evaluate(() => window.scrollTo(20, 500));
    await page.clock.fastForward(150);
    const saved = await until(
      async () => (await callsOf('state.set')).find((c) => c.params.value?.[1] === 500),
      'the scroll save'
    );
    assert.deepEqual(saved.params, { key: '__scroll', value: [20, 500] });

    await post({ event: 'beforeReload', id: 'r1' });
    const ack = await until(async () => (await page.evaluate(() => window.__viewHost.acks))[0], 'the snapshot ack');
    assert.deepEqual(ack, { origin: 'null', id: 'r1' });
  });

  it('matches answers by id, fails a call after 15 s and ignores the late answer', async () => {
    await frame.evaluate(() => {
      window.results = {};
      window.pelmar.tags.list().then((r) => (window.results.a = r), (e) => (window.results.a = 'E:' + e.message));
      window.pelmar.properties.keys().then((r) => (window.results.b = r), (e) => (window.results.b = 'E:' + e.message));
    });
    const a = await waitCall('tags.list');
    const b = await waitCall('properties.keys');
    assert.equal(Number(b.id), Number(a.id) + 1);
    const ids = (await calls()).map((c) => Number(c.id));
    assert.deepEqual(ids, ids.map((_, i) => i + 1), 'ids count up from 1');
    await post({ id: b.id, result: ['B'] });
    await frame.waitForFunction(() => Array.isArray(window.results.b));
    assert.equal(await frame.evaluate(() => window.results.a), undefined, 'the other call is still waiting');
    await post({ id: a.id, error: 'no tags here' });
    await frame.waitForFunction(() => window.results.a === 'E:no tags here');

    await frame.evaluate(() => {
      window.pelmar.graph.edges().then((r) => (window.results.g = r), (e) => (window.results.g = 'E:' + e.message));
    });
    const g = await waitCall('graph.edges');
    await page.clock.fastForward(15_001);
    await frame.waitForFunction(() => window.results.g === 'E:ORLA Quill did not answer');
    await post({ id: g.id, result: 'late' });
    await post({ event: 'theme', result: { theme: 'after-late' } });
    await frame.waitForFunction(() => document.documentElement.dataset.theme === 'after-late');
    assert.equal(await frame.evaluate(() => window.results.g), 'E:ORLA Quill did not answer');
  });

  it('relays links and shortcuts to the host', async () => {
    await frame.click('#ext');
    assert.deepEqual((await waitCall('app.openExternal')).params, { url: 'https://example.com/x' });
    await frame.click('#mail');
    assert.deepEqual((await waitCall('app.openExternal', 2)).params, { url: 'MAILTO:someone@example.com' });
    await frame.click('#inner');
    assert.deepEqual((await waitCall('app.open')).params, { path: 'dash/Other.MD' });
    assert.ok(frame.url().includes('/dash/home.html'));

    await frame.focus('body');
    await page.keyboard.press('k');
    await page.keyboard.press('Control+k');
    await page.keyboard.press('Escape');
    await waitCall('app.keydown', 2);
    const keys = (await callsOf('app.keydown')).map((c) => [c.params.key, c.params.ctrlKey]);
    assert.deepEqual(keys, [
      ['k', true],
      ['Escape', false],
    ]);
    assert.deepEqual(errors, []);
  });

  it('serves files only with the view token, HTML only under its lease', async () => {
    const base = new URL(viewBase);
    const file = `/__pelmar/vault/${epoch}/dash/photo.png`;
    assert.equal((await fetch(`${viewBase}${file}`)).status, 200);
    assert.equal((await fetch(`${base.origin}${file}`)).status, 404);
    assert.equal((await fetch(`${base.origin}/${'0'.repeat(64)}${file}`)).status, 404);
    assert.equal((await fetch(`${base.origin}/__pelmar/sdk.js`)).status, 200);
    const tpl = await fetch(`${base.origin}/__pelmar/template/orla-quill-overview`);
    assert.equal(tpl.status, 200);
    assert.match(await tpl.text(), /<meta name="orla-quill-template" content="orla-quill-overview">/);
    const html = `${viewBase}/__pelmar/vault/${epoch}/dash/home.html`;
    assert.equal((await fetch(html)).status, 404);
    assert.equal((await fetch(`${html}?lease=${lease}`)).status, 200);
    assert.equal((await fetch(`${html}?lease=${lease}`, { headers: { Origin: 'http://evil.example' } })).status, 403);
    await page.evaluate((a) => window.__QUILL__.invoke('dashboard_unmount_view', a), { lease, epoch });
    assert.equal((await fetch(`${html}?lease=${lease}`)).status, 404);
  });
});

describe('dashboard links on the headless host', { timeout: 60_000 }, () => {
  let browser;
  after(() => browser?.close());

  it('records child views with the test hooks, refuses them without', async () => {
    browser = await launchBrowser({ home: 'quill-links-' });
    const launchUrl = await browser.startHost().url;
    const page = await browser.context.newPage();
    await page.goto(launchUrl);
    await page.waitForFunction(() => !!window.__QUILL__, null, { timeout: 15_000 });
    const label = await page.evaluate(() => {
      window.loads = 0;
      const onLoad = new window.__QUILL__.Channel(() => (window.loads += 1));
      return window.__QUILL__.invoke('mount_dashboard_link', {
        url: 'https://Claude.AI:443/public/artifacts/1',
        bounds: { x: 10, y: 20, width: 300, height: 200 },
        onLoad,
      });
    });
    assert.match(label, /^dashboard-link-[0-9a-f-]{36}$/);
    const list = async () => (await testHook(launchUrl, '/test/dashboard-links', {})).json();
    assert.deepEqual(await list(), [
      {
        label,
        window: 'main',
        url: 'https://claude.ai/public/artifacts/1',
        bounds: { x: -20000, y: -20000, width: 300, height: 200 },
        visible: true,
      },
    ]);
    assert.equal((await testHook(launchUrl, '/test/dashboard-link-load', { label })).status, 200);
    await testHook(launchUrl, '/test/dashboard-link-load', { label });
    await page.waitForFunction(() => window.loads === 2);
    const nav = async (url) =>
      (await (await testHook(launchUrl, '/test/dashboard-link-navigate', { label, url })).json()).allowed;
    assert.equal(await nav('https://accounts.google.com/o'), true);
    assert.equal(await nav('https://example.com/'), false);

    await page.evaluate(
      (l) => window.__QUILL__.invoke('update_dashboard_link', { label: l, bounds: [5, 6, 70, 80], visible: false }),
      label
    );
    assert.deepEqual((await list())[0].visible, false);
    await page.evaluate(
      (l) => window.__QUILL__.invoke('update_dashboard_link', { label: l, bounds: [5, 6, 70, 80], visible: true }),
      label
    );
    assert.deepEqual((await list())[0].bounds, { x: 5, y: 6, width: 70, height: 80 });
    await page.evaluate((l) => window.__QUILL__.invoke('unmount_dashboard_link', { label: l }), label);
    assert.deepEqual(await list(), []);

    const plain = await browser.startHost(false).url;
    await page.goto(plain);
    await page.waitForFunction(() => !!window.__QUILL__, null, { timeout: 15_000 });
    const refused = await page.evaluate(() =>
      window.__QUILL__
        .invoke('mount_dashboard_link', {
          url: 'https://claude.ai/r',
          bounds: [0, 0, 10, 10],
          onLoad: new window.__QUILL__.Channel(),
        })
        .then(
          () => 'mounted',
          (e) => String(e)
        )
    );
    assert.equal(refused, 'Dashboard links need the desktop window');
  });
});
