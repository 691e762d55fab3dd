// Journeys with dashboards in the app: an HTML note that reads the vault
// through the page channel, reloads on disk changes, its source mode, the
// channel's refusals, link dashboards from the new-dashboard dialog, and Home.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, launchBrowser, openVault, pageErrors, shot, tempDir, testHook, until, untilOn } from './support.mjs';

const LIVE = `<!doctype html><html><head><meta charset="utf-8"><title>live</title>
<script src="/__pelmar/sdk.js"></script></head>
<body><h1 id="title">Live board</h1><ul id="notes"></ul><pre id="alpha"></pre><p id="visits"></p>
<button id="popup">popup</button>
<script>
  (async () => {
    await pelmar.ready;
    const rows = await pelmar.notes.list({ folder: 'Notes', sort: 'path' });
    document.getElementById('notes').textContent = rows.map((r) => r.path).join(',');
    document.getElementById('alpha').textContent = await pelmar.notes.read('Notes/alpha.md');
    const visits = ((await pelmar.state.get('visits')) || 0) + 1;
    await pelmar.state.set('visits', visits);
    document.getElementById('visits').textContent = 'visits ' + visits;
  })().catch((e) => (document.getElementById('visits').textContent = 'failed ' + e.message));
  document.getElementById('popup').onclick = () => window.open(document.body.dataset.popup);
</script></body></html>`;

// A dashboard with a frame inside: the inner page learns the lease and tries
// to connect to the app itself, which must ignore it.
const NEST = `<!doctype html><html><head><script src="/__pelmar/sdk.js"></script></head><body>
<script>
  const inner = document.createElement('iframe');
  inner.srcdoc = \`<script>
    window.addEventListener('message', (e) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => (window.outcome = 'answered');
      top.postMessage({ channel: 'pelmar.dashboard.v1', event: 'connect', lease: e.data }, '*', [ch.port2]);
      ch.port1.postMessage({ channel: 'pelmar.dashboard.v1', id: '1', method: 'vault.info' });
      setTimeout(() => (window.outcome = window.outcome || 'no answer'), 3000);
    });
  <\\/script>\`;
  inner.onload = () => inner.contentWindow.postMessage(new URLSearchParams(location.search).get('lease'), '*');
  document.body.appendChild(inner);
  pelmar.ready.then(() => (window.outerReady = true));
</script></body></html>`;

// A dashboard that asks for a lot and leaves at once for a page elsewhere.
const LEAVE = `<!doctype html><html><head><script src="/__pelmar/sdk.js"></script></head><body>
<script>
  pelmar.ready.then(() => {
    for (let i = 0; i < 10; i++) pelmar.notes.read('Notes/alpha.md');
    location.href = document.documentElement.dataset.away;
  });
</script></body></html>`;

// The page elsewhere: tries the channel by window messages and by a port of
// its own, and records whatever comes back.
const AWAY = `<!doctype html><html><body><script>
  const seen = [];
  window.addEventListener('message', (e) => seen.push('window'));
  const ch = new MessageChannel();
  ch.port1.onmessage = () => seen.push('port');
  parent.postMessage({ channel: 'pelmar.dashboard.v1', event: 'connect', lease: null }, '*', [ch.port2]);
  parent.postMessage({ channel: 'pelmar.dashboard.v1', id: '1', method: 'vault.info' }, '*');
  setTimeout(() => (document.title = 'seen ' + seen.length), 3000);
</script></body></html>`;

// A dashboard named with a percent sign, showing an image named so too.
const HALF = `<!doctype html><html><head><meta charset="utf-8"></head>
<body><h1>Half done</h1><img id="pie" src="pie%20100%25.png"></body></html>`;
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

describe('dashboards in the app', { timeout: 240_000 }, () => {
  let browser, page, vault, errors, stand, standUrl, tls, tlsUrl, certs, launchUrl;

  const ui = async (docId) =>
    JSON.parse((await page.evaluate((id) => window.__QUILL__.invoke('get_note_ui_state', { docId: id, expectedEpoch: null }), docId)) || '{}');
  const docIdOf = (path) =>
    page.evaluate(async (p) => (await window.__QUILL__.invoke('list_note_titles', { expectedEpoch: null })).find((t) => t.path === p)?.id, path);
  const openFile = async (name) => {
    await page.locator(`.tree-row[data-tree-path="${name}"]`).click();
    await page.waitForFunction((p) => document.querySelector(`[data-path="${p}"]`), name);
  };
  const viewFrame = (path) => untilOn(page, () => page.frames().find((f) => f.url().includes(`/__pelmar/vault/`) && decodeURIComponent(f.url()).includes(path) && f.parentFrame() === page.mainFrame()), `the frame of ${path}`);

  before(async () => {
    stand = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(req.url === '/away' ? AWAY : '<!doctype html><p id="plain">plain page</p>');
    });
    await new Promise((ok) => stand.listen(0, '127.0.0.1', ok));
    standUrl = `http://127.0.0.1:${stand.address().port}`;
    // The app frames only https pages from elsewhere: a stand-in with a certificate of its own.
    certs = tempDir('quill-fedash-tls-');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(certs, 'key.pem'), '-out', join(certs, 'cert.pem')], { stdio: 'ignore' });
    tls = createTlsServer({ key: readFileSync(join(certs, 'key.pem')), cert: readFileSync(join(certs, 'cert.pem')) }, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(AWAY);
    });
    await new Promise((ok) => tls.listen(0, '127.0.0.1', ok));
    tlsUrl = `https://127.0.0.1:${tls.address().port}`;
    browser = await launchBrowser({ home: 'quill-fedash-', ignoreHTTPSErrors: true, ...appWindow });
    vault = join(browser.home, 'Dash Vault');
    mkdirSync(join(vault, 'Notes'), { recursive: true });
    mkdirSync(join(vault, 'dash'), { recursive: true });
    writeFileSync(join(vault, 'Notes/alpha.md'), '# Alpha\n\n#work first\n');
    writeFileSync(join(vault, 'Notes/beta.md'), '# Beta\n');
    writeFileSync(join(vault, 'dash/live.html'), LIVE.replace('<body>', `<body data-popup="${standUrl}/plain">`));
    writeFileSync(join(vault, 'dash/nest.html'), NEST);
    writeFileSync(join(vault, 'dash/leave.html'), LEAVE.replace('<html>', `<html data-away="${tlsUrl}/away">`));
    writeFileSync(join(vault, 'dash/50% plan.html'), HALF);
    writeFileSync(join(vault, 'dash/pie 100%.png'), PNG);
    writeFileSync(join(vault, 'dash/chat.url'), '[InternetShortcut]\nURL=https://claude.ai/public/artifacts/demo\n');
    launchUrl = await browser.startHost().url;
    page = await browser.context.newPage();
    errors = pageErrors(page);
    await page.goto(launchUrl);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
    await page.locator('.tree-row[data-tree-path="dash"]').click();
  });

  after(async () => {
    await browser?.close();
    stand?.close();
    tls?.close();
    if (certs) rmSync(certs, { recursive: true, force: true });
  });

  it('lists and reads notes through the channel and keeps its state across a reload after a disk change', async () => {
    await openFile('dash/live.html');
    let frame = await viewFrame('dash/live.html');
    await frame.waitForFunction(() => document.getElementById('visits')?.textContent === 'visits 1');
    assert.equal(await frame.textContent('#notes'), 'Notes/alpha.md,Notes/beta.md');
    assert.match(await frame.textContent('#alpha'), /#work first/);
    assert.equal(await frame.evaluate(() => self.origin), 'null');
    await shot(page, 'dashboard-live-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
    await frame.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await shot(page, 'dashboard-live-dark');
    await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
    await page.emulateMedia({ colorScheme: 'light' });

    // A rewrite on disk: the page saves its scroll position first, then the frame reloads with the new text.
    writeFileSync(join(vault, 'dash/live.html'), LIVE.replace('Live board', 'Live board v2').replace('<body>', `<body data-popup="${standUrl}/plain">`));
    frame = await untilOn(page, () => page.frames().find((f) => f.url().includes('live.html') && f.url().includes('revision=1')), 'the reloaded frame');
    await frame.waitForFunction(() => document.getElementById('visits')?.textContent === 'visits 2');
    assert.equal(await frame.textContent('#title'), 'Live board v2');
    const state = await ui(await docIdOf('dash/live.html'));
    assert.equal(state.dashboard.visits, 2);
    assert.deepEqual(state.dashboard.__scroll, [0, 0]);
  });

  it('opens a popup still sandboxed', async () => {
    const frame = await viewFrame('dash/live.html');
    const popup = browser.context.waitForEvent('page');
    await frame.click('#popup');
    const p = await popup;
    await p.waitForSelector('#plain');
    assert.equal(await p.evaluate(() => self.origin), 'null');
    await p.close();
  });

  it('does not reload over a dirty source, keeps the draft on a stale save, then saves it', async () => {
    await page.getByRole('button', { name: 'Dashboard options' }).click();
    await page.getByRole('menuitem', { name: 'View source' }).click();
    const source = page.getByRole('textbox', { name: 'Dashboard source' });
    await source.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('<!-- mine -->');
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).isEnabled(), true);

    const agentText = LIVE.replace('Live board', 'Agent board');
    writeFileSync(join(vault, 'dash/live.html'), agentText);
    await page.keyboard.press('Control+s');
    await page.getByRole('alert').filter({ hasText: 'This dashboard changed on disk while you were editing. Save again to replace it.' }).waitFor();
    assert.match(await source.inputValue(), /<!-- mine -->$/);
    assert.equal(readFileSync(join(vault, 'dash/live.html'), 'utf8'), agentText);
    await shot(page, 'dashboard-source-stale');

    await page.keyboard.press('Control+s');
    await untilOn(page, () => readFileSync(join(vault, 'dash/live.html'), 'utf8').endsWith('<!-- mine -->'), 'the draft saved');
    await page.getByRole('button', { name: 'Saved' }).waitFor();
    await page.getByRole('button', { name: 'Back to dashboard' }).click();
    const frame = await viewFrame('dash/live.html');
    await frame.waitForSelector('#title');
  });

  it('answers no nested frame and no page from elsewhere, and drops answers when the dashboard leaves', async () => {
    await openFile('dash/nest.html');
    const outer = await viewFrame('dash/nest.html');
    await outer.waitForFunction(() => window.outerReady === true);
    const inner = await untilOn(page, () => outer.childFrames()[0], 'the nested frame');
    await inner.waitForFunction(() => window.outcome !== undefined, null, { timeout: 10_000 });
    assert.equal(await inner.evaluate(() => window.outcome), 'no answer');
    // The dashboard itself still has its channel.
    assert.equal(await outer.evaluate(() => window.pelmar.vault.info().then((i) => i.name)), 'Dash Vault');

    await openFile('dash/leave.html');
    const away = await untilOn(page, () => page.frames().find((f) => f.url() === `${tlsUrl}/away`), 'the page elsewhere');
    await away.waitForFunction(() => document.title.startsWith('seen'), null, { timeout: 10_000 });
    assert.equal(await away.title(), 'seen 0');
  });

  it('opens a chat provider’s link in a native view the back end takes, placed over the pane and hidden by a dialog', async () => {
    const links = async () => (await testHook(launchUrl, '/test/dashboard-links', {})).json();
    await openFile('dash/chat.url');
    await page.getByText('Loading your Claude Artifact…').waitFor();
    const child = await until(async () => (await links()).find((l) => l.url === 'https://claude.ai/public/artifacts/demo'), 'the native child');
    assert.equal(await page.locator('.dashboard-link-view [role="alert"]').count(), 0);
    await testHook(launchUrl, '/test/dashboard-link-load', { label: child.label });
    await page.getByText('Loading your Claude Artifact…').waitFor({ state: 'detached' });
    const box = await page.locator('.dashboard-link-native').boundingBox();
    const placed = await until(async () => {
      const l = (await links()).find((x) => x.label === child.label);
      return l.visible && l.bounds.x >= 0 && Math.abs(l.bounds.y - box.y) < 1 && Math.abs(l.bounds.width - box.width) < 1 ? l : null;
    }, 'the child placed over the pane');
    assert.equal(Math.abs(placed.bounds.x - box.x) < 1, true);
    await page.keyboard.press('Control+F');
    await page.getByRole('dialog', { name: 'Search notes' }).waitFor();
    await until(async () => (await links()).find((x) => x.label === child.label).visible === false, 'the child hidden under the dialog');
    await page.keyboard.press('Escape');
    await until(async () => (await links()).find((x) => x.label === child.label).visible === true, 'the child shown again');
    await openFile('dash/live.html');
    await until(async () => !(await links()).some((x) => x.label === child.label), 'the child closed');
  });

  it('shows a dashboard and its image whose names hold a percent sign', async () => {
    await openFile('dash/50% plan.html');
    const frame = await viewFrame('dash/50% plan.html');
    await frame.waitForFunction(() => document.getElementById('pie')?.naturalWidth === 1, null, { timeout: 10_000 });
    assert.equal(await frame.textContent('h1'), 'Half done');
  });

  it('with no Home, Ctrl+Shift+H opens the picker; a template becomes the Home', async () => {
    await openFile('dash/live.html');
    await page.locator('#vault-sidebar').click({ position: { x: 100, y: 600 } });
    await page.keyboard.press('Control+Shift+H');
    const picker = page.getByRole('dialog', { name: 'Home & dashboards' });
    await picker.waitFor();
    // The cards show their own rendered thumbnails.
    await picker.locator('[data-template="orla-quill-overview"] img.template-thumb')
      .evaluate((img) => img.decode().then(() => img.naturalWidth));
    assert.equal(await picker.locator('[data-template="orla-quill-overview"] .template-thumb.placeholder').count(), 0);
    await shot(page, 'dashboard-home-picker-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
    await shot(page, 'dashboard-home-picker-dark');
    await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
    await page.emulateMedia({ colorScheme: 'light' });
    await picker.locator('[data-template="orla-quill-overview"]').getByRole('button', { name: /Use template|Selected/ }).click();
    const setup = page.getByRole('dialog', { name: 'Set up Vault overview' });
    assert.equal(await setup.getByRole('textbox', { name: 'Name' }).inputValue(), 'Vault overview');
    await setup.getByRole('button', { name: 'Set as Home' }).click();
    await setup.waitFor({ state: 'detached' });
    const saved = readFileSync(join(vault, 'Dashboards/Vault overview.html'), 'utf8');
    assert.match(saved, /content="orla-quill-overview"/);
    // The file is the template as shipped: the host's session (origins, view token) never lands on disk.
    assert.doesNotMatch(saved, /quill-bridge|data-view-origin|data-asset-origin|127\.0\.0\.1/);
    assert.equal(saved, readFileSync(new URL('../public/dashboard-templates/orla-quill-overview.html', import.meta.url), 'utf8'));
    await page.locator('.dashboard-view[data-path="Dashboards/Vault overview.html"]').waitFor();
    await page.locator('#vault-sidebar section[aria-label="Home"] .tree-name', { hasText: 'Vault overview' }).waitFor();
    // The Home's launch bar heads the main column, outside the dashboard view.
    const bar = page.locator('main.main > .dashboard-launch-bar:first-child[data-path="Dashboards/Vault overview.html"]');
    await bar.getByRole('button', { name: 'Update with Claude' }).waitFor();
    assert.equal(await page.locator('.dashboard-view .dashboard-launch-bar').count(), 0);
    await shot(page, 'dashboard-home-template');

    // The picker's preview of that template shows the vault file, not the template.
    writeFileSync(join(vault, 'Dashboards/Vault overview.html'),
      '<!doctype html><meta name="orla-quill-template" content="orla-quill-overview"><h1 id="mine">My own overview</h1>');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('pelmar:new-dashboard', { detail: { manage: true } })));
    const again = page.getByRole('dialog', { name: 'Home & dashboards' });
    await again.locator('[data-template="orla-quill-overview"]').getByRole('button', { name: 'Show preview' }).click();
    const preview = again.frameLocator('iframe[data-file="Dashboards/Vault overview.html"]');
    await preview.locator('#mine', { hasText: 'My own overview' }).waitFor();
    assert.match(await again.locator('iframe[data-file]').getAttribute('src'), /\/__pelmar\/vault\/\d+\/Dashboards\/Vault%20overview\.html\?lease=/);
    await page.keyboard.press('Escape');
    await again.waitFor({ state: 'detached' });
  });

  it('refuses http links and user names, proposes Home 2, and opens the Home with Ctrl+Shift+H', async () => {
    const link = async (url) => {
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('pelmar:new-dashboard', { detail: { kind: 'link' } })));
      const dialog = page.getByRole('dialog', { name: 'Add dashboard from link' });
      await dialog.waitFor();
      await dialog.getByPlaceholder('https://…').fill(url);
      return dialog;
    };
    for (const bad of ['http://127.0.0.1:1/x', 'https://me@127.0.0.1:1/x']) {
      const dialog = await link(bad);
      await dialog.getByRole('button', { name: 'Add to vault' }).click();
      await dialog.getByRole('alert').filter({ hasText: 'Use an HTTPS link without a username or password.' }).waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
    const first = await link('https://127.0.0.1:1/board');
    assert.equal(await first.getByRole('textbox', { name: 'Name' }).inputValue(), 'Home');
    await first.getByRole('button', { name: 'Add to vault' }).click();
    await first.waitFor({ state: 'detached' });
    assert.equal(existsSync(join(vault, 'Dashboards/Home.url')), true);
    assert.equal(readFileSync(join(vault, 'Dashboards/Home.url'), 'utf8'), '[InternetShortcut]\nURL=https://127.0.0.1:1/board\n');
    const second = await link('https://127.0.0.1:1/other');
    assert.equal(await second.getByRole('textbox', { name: 'Name' }).inputValue(), 'Home 2');
    await page.keyboard.press('Escape');

    // The link view of the new file offers to become the Home.
    await page.locator('.dashboard-link-view[data-path="Dashboards/Home.url"]').waitFor();
    await page.getByRole('button', { name: 'Set as my home' }).click();
    await page.locator('#vault-sidebar section[aria-label="Home"] .tree-name', { hasText: /^Home$/ }).waitFor();
    await openFile('dash/live.html');
    await page.keyboard.press('Control+Shift+H');
    await page.locator('.dashboard-link-view[data-path="Dashboards/Home.url"]').waitFor();
    await shot(page, 'dashboard-home-link');
    assert.deepEqual(errors, []);
  });
});

// The installed-agent stand-in of the runner's tests, copied under the name `claude`.
const fakeAgent = join(process.env.QUILL_BUILD_DIR ?? join(import.meta.dirname, '../../build/dev'), 'tests/agent_runner/fake_agent');
const CLAUDE_HELP =
  '--restricted --safe-mode --tools --allowedTools --permission-mode --permission-prompts --strict-mcp-config ' +
  '--mcp-config --setting-sources --settings --no-session-persistence --output-format --print --verbose --no-chrome\n';

describe('updating a dashboard with an installed agent', { timeout: 120_000 }, () => {
  let browser, page, vault, errors;
  const saved = { PATH: process.env.PATH, FAKE_AGENT_SCENARIO: process.env.FAKE_AGENT_SCENARIO };

  before(async () => {
    browser = await launchBrowser({ home: 'quill-fedash-agent-', ...appWindow });
    const bin = join(browser.home, 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'claude'), readFileSync(fakeAgent), { mode: 0o755 });
    const said = (text) => JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text }] } });
    writeFileSync(join(browser.home, 'scenario.json'), JSON.stringify({
      '--version': { stdout: '2.1.0 (Claude Code)\n' },
      'auth status': { stdout: '{"loggedIn":true}' },
      '--help': { stdout: CLAUDE_HELP },
      run: { lines: [said('Reading your notes'), said('Reading your notes'), said('Rewriting the board')], hang: true },
    }));
    process.env.PATH = `${bin}:/usr/bin:/bin`;
    process.env.FAKE_AGENT_SCENARIO = join(browser.home, 'scenario.json');
    vault = join(browser.home, 'Agent Vault');
    mkdirSync(join(vault, 'dash'), { recursive: true });
    writeFileSync(join(vault, 'dash/board.html'), '<!doctype html><h1>Board</h1>');
    const url = await browser.startHost().url;
    page = await browser.context.newPage();
    errors = pageErrors(page);
    await page.goto(url);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
  });

  after(async () => {
    Object.assign(process.env, saved);
    await browser?.close();
  });

  it('streams the agent’s text, keeps running with the dialog closed, and Stop ends it', async () => {
    await page.locator('.tree-row[data-tree-path="dash"]').click();
    await page.locator('.tree-row[data-tree-path="dash/board.html"]').click();
    await page.getByRole('button', { name: 'Update with Claude' }).click();
    const dialog = page.getByRole('dialog', { name: 'Update with Claude' });
    await dialog.getByText('Make this dashboard yours').waitFor();
    await dialog.getByText('Ready', { exact: true }).waitFor();
    await page.keyboard.type('Show my open tasks');
    await page.keyboard.press('Enter');
    await dialog.getByText('Rewriting the board').waitFor();
    assert.equal(await dialog.locator('.agent-response').allTextContents().then((t) => t.join('|')), 'Reading your notes\nRewriting the board');
    await shot(page, 'dashboard-agent-running');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const launcher = page.getByRole('button', { name: 'Update with Claude – running' });
    await launcher.waitFor();
    assert.equal(await page.getByRole('button', { name: 'Update with Codex' }).isDisabled(), true);

    await launcher.click();
    await dialog.getByRole('button', { name: 'Stop' }).click();
    await dialog.getByText('Stopped. Changes already written remain in the vault.').waitFor();
    await dialog.getByText('Stopped', { exact: true }).waitFor();
    await shot(page, 'dashboard-agent-stopped');
    assert.deepEqual(errors, []);
  });
});
