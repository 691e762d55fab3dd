// End-to-end: the headless host's page in Debian's Chromium.
import { rmSync, mkdirSync, writeFileSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { request as httpRequest } from 'node:http';
import { appWindow, launchBrowser, openVault, pageErrors, shot, startHost, tempDir, testHook } from './support.mjs';

// A raw request, so Host and upgrade headers can be set.
function rawRequest(url, headers) {
  return new Promise((ok, fail) => {
    const req = httpRequest(url, { headers, timeout: 5_000 }, (res) => {
      res.resume();
      ok(res.statusCode);
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      ok(res.statusCode);
    });
    req.on('error', fail);
    req.end();
  });
}

// The origins the page's policy names for vault files and for views.
async function policyOrigins(page) {
  const csp = await page.evaluate(async () => (await fetch('/')).headers.get('content-security-policy'));
  const [assetOrigin] = /media-src 'self' (http:\/\/127\.0\.0\.1:\d+)/.exec(csp).slice(1);
  const [viewOrigin] = /frame-src 'self' http:\/\/127\.0\.0\.1:\d+ (http:\/\/127\.0\.0\.1:\d+)/.exec(csp).slice(1);
  return { assetOrigin, viewOrigin };
}

describe('headless host', { timeout: 90_000 }, () => {
  let browser, home, launchUrl, origin, token, context;

  before(async () => {
    browser = await launchBrowser({ colorScheme: 'dark' });
    ({ home, context } = browser);
    launchUrl = await browser.startHost().url;
    const u = new URL(launchUrl);
    origin = u.origin;
    token = u.searchParams.get('token');
  });

  after(() => browser?.close());

  it('refuses a wrong or missing token', async () => {
    const wrong = await fetch(`${origin}/?token=${'0'.repeat(64)}`, { redirect: 'manual' });
    assert.equal(wrong.status, 401);
    const none = await fetch(`${origin}/index.html`);
    assert.equal(none.status, 401);
    const ipc = await fetch(`${origin}/ipc/${encodeURIComponent('plugin:app|version')}`, {
      method: 'POST',
      headers: { Authorization: 'Bearer nope', Origin: origin, 'Content-Type': 'application/json' },
      body: '{}',
    });
    assert.equal(ipc.status, 401);
    const rightToken = await fetch(`${origin}/ipc/${encodeURIComponent('plugin:app|version')}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, Origin: origin, 'Content-Type': 'application/json' },
      body: '{}',
    });
    assert.equal(rightToken.status, 200);
    assert.equal(await rightToken.json(), '0.2.2');

    // Another host name for the address (DNS rebinding) and foreign origins.
    const auth = { Authorization: `Bearer ${token}` };
    assert.equal(await rawRequest(`${origin}/`, { ...auth, Host: `localhost:${new URL(origin).port}` }), 403);
    assert.equal(await rawRequest(`${origin}/`, { ...auth, Origin: 'http://evil.example' }), 403);
    const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    assert.equal(await rawRequest(`${origin}/events`, { ...upgrade, Origin: origin }), 401);
    assert.equal(await rawRequest(`${origin}/events`, { ...upgrade, ...auth, Origin: 'http://evil.example' }), 403);
    assert.equal(await rawRequest(`${origin}/events`, { ...upgrade, ...auth, Origin: origin }), 101);
    // Test hooks need the session too.
    const hook = await fetch(`${origin}/test/drag-drop`, { method: 'POST', body: '{"type":"drop"}' });
    assert.equal(hook.status, 401);
  });

  it('keeps vault files and views on their own ports', async () => {
    const page = await context.newPage();
    await page.goto(launchUrl);
    const { assetOrigin, viewOrigin } = await policyOrigins(page);
    assert.notEqual(assetOrigin, origin);
    assert.notEqual(viewOrigin, origin);
    const auth = { Authorization: `Bearer ${token}` };
    // No vault is open: nothing is inside the scope.
    assert.equal((await fetch(`${assetOrigin}/${encodeURIComponent('/etc/passwd')}`, { headers: auth })).status, 403);
    assert.equal((await fetch(`${assetOrigin}/${encodeURIComponent('/etc/passwd')}`)).status, 401);
    assert.equal((await fetch(`${viewOrigin}/any/index.html`, { headers: auth })).status, 404);
    await page.close();
  });

  it('serves the page with its policy and theme, and the page reveals the window', async () => {
    const page = await context.newPage();
    const res = await page.goto(launchUrl);
    assert.equal(res.status(), 200);
    assert.equal(new URL(page.url()).search, '', 'the token leaves the address');
    const csp = res.headers()['content-security-policy'];
    assert.match(csp, /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')+; style-src/);
    assert.match(csp, /connect-src 'self' https: wss: http:\/\/localhost:\* ws:\/\/localhost:\* http:\/\/127\.0\.0\.1:\*/);
    assert.match(csp, /object-src 'none'; base-uri 'self'$/);

    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    await page.evaluate(() => localStorage.setItem('wmt-theme', 'light'));
    await page.reload();
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');

    await page.waitForFunction(() => performance.getEntriesByName('pelmar:boot:revealed').length === 1, null, {
      timeout: 10_000,
    });
    assert.equal(await page.textContent('#root h1'), 'ORLA Quill');
    await page.close();
  });

  it('enforces the policy in the page', async () => {
    const page = await context.newPage();
    await page.goto(launchUrl);
    const result = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
      );
      const attempt = async (url) => {
        const ctrl = new AbortController();
        const t = setTimeout(() => ctrl.abort(), 1_000);
        try {
          await fetch(url, { signal: ctrl.signal, mode: 'no-cors' });
        } catch {}
        clearTimeout(t);
      };
      await attempt('http://192.0.2.1/blocked');
      await attempt('https://192.0.2.1/allowed');
      await attempt('http://127.0.0.1:9/loopback-allowed');
      // Reports arrive as events after the fact: wait for both, at most 5 s.
      const reported = new Promise((ok) => {
        const seen = () => ['connect-src', 'script-src-elem'].every((d) => violations.some((v) => v.startsWith(d)));
        document.addEventListener('securitypolicyviolation', () => seen() && ok());
        setTimeout(ok, 5_000);
        if (seen()) ok();
      });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      await reported;
      return { violations, inlineRan: window.__inlineRan === true };
    });
    assert.deepEqual(result.violations, ['connect-src http://192.0.2.1/blocked', 'script-src-elem inline']);
    assert.equal(result.inlineRan, false);
    await page.close();
  });

  it('serves files of the open vault only, with byte ranges', async () => {
    const vault = join(home, 'Documents', 'vault');
    mkdirSync(join(vault, 'media'), { recursive: true });
    writeFileSync(join(vault, 'a.md'), '# A\n');
    writeFileSync(join(vault, 'media', 'clip.bin'), Buffer.from('0123456789'));
    writeFileSync(join(home, 'secret.txt'), 'secret');
    symlinkSync(join(home, 'secret.txt'), join(vault, 'link.txt'));
    const page = await context.newPage();
    await page.goto(launchUrl);
    assert.equal(await openVault(page, vault), undefined);
    const { assetOrigin } = await policyOrigins(page);
    const result = await page.evaluate(
      async ({ assetOrigin, vault }) => {
        const url = (p) => `${assetOrigin}/${encodeURIComponent(p)}`;
        const get = async (p, headers = {}) => {
          try {
            const r = await fetch(url(p), { headers, credentials: 'include' });
            return { status: r.status, range: r.headers.get('content-range'), body: await r.text() };
          } catch (e) {
            return { status: 0, range: null, body: String(e) };
          }
        };
        return {
          whole: await get(`${vault}/media/clip.bin`),
          part: await get(`${vault}/media/clip.bin`, { Range: 'bytes=2-4' }),
          beyond: await get(`${vault}/media/clip.bin`, { Range: 'bytes=50-' }),
          dotdot: await get(`${vault}/../../secret.txt`),
          link: await get(`${vault}/link.txt`),
          missing: await get(`${vault}/nope.md`),
        };
      },
      { assetOrigin, vault },
    );
    assert.deepEqual(result.whole, { status: 200, range: null, body: '0123456789' });
    assert.deepEqual(result.part, { status: 206, range: 'bytes 2-4/10', body: '234' });
    assert.equal(result.beyond.status, 416);
    assert.equal(result.beyond.range, 'bytes */10');
    // Refused by the server before any file is looked at (no answer the page may read).
    assert.ok([0, 400, 403].includes(result.dotdot.status), JSON.stringify(result.dotdot));
    assert.ok(!result.dotdot.body.includes('secret'));
    assert.equal(result.link.status, 403);
    assert.equal(result.missing.status, 404);
    await page.close();
  });

  it('delivers the event and channel messages before the answer', async () => {
    const page = await context.newPage();
    await page.goto(launchUrl);
    const result = await page.evaluate(async () => {
      const q = window.__QUILL__;
      const seen = [];
      await q.listen('quill-test://event', (e) => seen.push(`event:${e.payload.count}`));
      const channel = new q.Channel((m) => seen.push(`message:${m.seq}`));
      const answer = await q.invoke('test_hooks_stream', { onEvent: channel, count: 20 });
      seen.push('answer');
      let refused = null;
      try {
        await q.invoke('plugin:window|set_size', { width: 10, height: 10 });
      } catch (e) {
        refused = String(e);
      }
      let unknown = null;
      try {
        await q.invoke('no_such_command', {});
      } catch (e) {
        unknown = String(e);
      }
      return { answer, seen, refused, unknown };
    });
    assert.deepEqual(result.answer, { sent: 20 });
    const messages = Array.from({ length: 20 }, (_, i) => `message:${i}`);
    assert.deepEqual(result.seen, ['event:20', ...messages, 'answer']);
    assert.equal(result.refused, 'plugin:window|set_size not allowed by the capability set');
    assert.equal(result.unknown, 'Command no_such_command not found');
    await page.close();
  });

  it('keeps each call\'s channel messages, exactly once and in order, ahead of its answer when calls overlap', async () => {
    const page = await context.newPage();
    await page.goto(launchUrl);
    const seed = Number(process.env.QUILL_SEED ?? Date.now() % 2 ** 31);
    const result = await page.evaluate(async (seed) => {
      let x = seed >>> 0;
      const rand = () => ((x = (x * 1664525 + 1013904223) >>> 0) / 2 ** 32);
      const q = window.__QUILL__;
      const faults = [];
      // 60 overlapping calls, some with bodies past the socket's size (those go by fetch)
      const calls = Array.from({ length: 60 }, async (_, k) => {
        await new Promise((ok) => setTimeout(ok, Math.floor(rand() * 20)));
        const count = Math.floor(rand() * 30);
        const got = [];
        const channel = new q.Channel((m) => got.push(m.seq));
        const args = { onEvent: channel, count };
        if (rand() < 0.2) args.pad = 'x'.repeat(300 * 1024);
        const answer = await q.invoke('test_hooks_stream', args);
        const want = Array.from({ length: count }, (_, i) => i);
        if (answer.sent !== count || JSON.stringify(got) !== JSON.stringify(want))
          faults.push({ k, count, answer, got: got.slice() });
        channel.close();
      });
      await Promise.all(calls);
      return faults;
    }, seed);
    assert.deepEqual(result, [], `seed ${seed}`);
    await page.close();
  });

  it('passes injected file drops to the page', async () => {
    const page = await context.newPage();
    await page.goto(launchUrl);
    await page.evaluate(() => {
      window.__drops = [];
      return window.__QUILL__.listen('drag-drop', (e) => window.__drops.push(e.payload));
    });
    // The position written y first still reaches the page as {x, y}.
    const hook = await testHook(launchUrl, '/test/drag-drop', { type: 'drop', paths: ['/tmp/a.md'], position: { y: 4, x: 3 } });
    assert.equal(hook.status, 200);
    await page.waitForFunction(() => window.__drops.length === 1, null, { timeout: 5_000 });
    assert.equal(
      await page.evaluate(() => JSON.stringify(window.__drops[0])),
      '{"type":"drop","paths":["/tmp/a.md"],"position":{"x":3,"y":4}}',
    );
    await page.close();
  });
});

describe('vault picker in a browser', { timeout: 90_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser({ home: 'quill-picker-', ...appWindow });
  });
  after(() => browser?.close());

  it('answers "Open existing" with opening by path, since no folder dialog exists', async () => {
    const folder = join(browser.home, 'Field notes');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'Tides.md'), '# Tides\n');
    // As a user starts it: no test hooks, so nothing stands in for a dialog.
    const host = browser.startHost(false);
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(await host.url);
    await page.getByRole('button', { name: /Open existing/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Open by path' });
    await dialog.waitFor({ timeout: 10_000 });
    assert.equal(await dialog.getByRole('status').textContent(), "There's no folder dialog in the browser.");
    await shot(page, 'picker-no-dialog');
    await page.keyboard.type(folder);
    await page.keyboard.press('Enter');
    await page.locator('.tree-row', { hasText: 'Tides' }).waitFor({ timeout: 15_000 });
    assert.equal(await page.getAttribute('#vault-sidebar .vault-name', 'title'), folder);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('headless host without test hooks', { timeout: 60_000 }, () => {
  it('offers neither the hook routes nor the test command', async () => {
    const home = tempDir('quill-e2e-');
    const host = startHost(home, false);
    try {
      const u = new URL(await host.url);
      const headers = { Authorization: `Bearer ${u.searchParams.get('token')}`, Origin: u.origin };
      const hook = await fetch(`${u.origin}/test/drag-drop`, {
        method: 'POST',
        headers: { ...headers, 'Content-Type': 'application/json' },
        body: '{"type":"drop"}',
      });
      assert.equal(hook.status, 404);
      for (const route of ['/test/opened-urls', '/test/deep-link']) {
        const r = await fetch(`${u.origin}${route}`, { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: '{"urls":[]}' });
        assert.equal(r.status, 404, route);
      }
      const cmd = await fetch(`${u.origin}/ipc/test_hooks_stream`, {
        method: 'POST',
        headers: { ...headers, 'Content-Type': 'application/json' },
        body: '{"onEvent":{"$channel":"x"},"count":1}',
      });
      assert.equal(cmd.status, 400);
      assert.equal(await cmd.text(), 'Command test_hooks_stream not found');
    } finally {
      await host.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});

describe('headless host restarts', { timeout: 90_000 }, () => {
  it('takes the last port again while it is free, so the page keeps its local storage', async () => {
    const browser = await launchBrowser();
    try {
      const portOf = async (host) => Number(new URL(await host.url).port);
      const first = browser.startHost();
      const firstUrl = await first.url;
      const page = await browser.context.newPage();
      await page.goto(firstUrl);
      await page.evaluate(() => localStorage.setItem('restart-probe', 'kept'));
      await first.stop();

      const second = browser.startHost();
      assert.equal(await portOf(second), Number(new URL(firstUrl).port));
      await page.goto(await second.url);
      assert.equal(await page.evaluate(() => localStorage.getItem('restart-probe')), 'kept');

      // While the port is taken a host takes another one and remembers that.
      const third = browser.startHost();
      const thirdPort = await portOf(third);
      assert.notEqual(thirdPort, await portOf(second));
      await second.stop();
      await third.stop();
      assert.equal(await portOf(browser.startHost()), thirdPort);
      await page.close();
    } finally {
      await browser.close();
    }
  });
});
