// Shared by the browser tests: the program under test, Chromium's flags,
// starting the headless host with its own home folders, and the steps every
// test takes the same way.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const buildDir = resolve(process.env.QUILL_BUILD_DIR ?? join(import.meta.dirname, '../../build/dev'));
export const program = join(buildDir, 'orla-quill');

// Without the networking flags Chromium keeps trying hosts this machine cannot reach.
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts the headless host in `home`; `url` resolves to its launch URL.
// `extra` adds to its environment (a keyring's bus, say).
export function startHost(home, hooks = true, extra = {}) {
  const env = {
    ...process.env,
    ...extra,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    HEADLESS: '1',
  };
  if (hooks) env.QUILL_TEST_HOOKS = '1';
  else delete env.QUILL_TEST_HOOKS;
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const url = new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('no launch URL within 20 s:\n' + out)), 20_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /ORLA Quill headless: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    child.stderr.on('data', (d) => (out += d));
    child.on('exit', (code) => fail(new Error(`host exited with ${code}:\n${out}`)));
  });
  const stopped = new Promise((ok) => child.on('exit', ok));
  return { child, url, stop: () => (child.kill('SIGTERM'), stopped) };
}


// A private D-Bus session with an unlocked throw-away keyring that outlives
// the hosts started on it, so a credential survives a host's restart.
// `env` resolves to the environment a host needs to reach it.
export function startKeyring() {
  const script = resolve(import.meta.dirname, '../../tools/with-keyring.sh');
  const child = spawn(script, ['sh', '-c', 'echo "bus=$DBUS_SESSION_BUS_ADDRESS"; exec cat'], { stdio: ['pipe', 'pipe', 'pipe'] });
  const env = new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('no keyring bus within 20 s:\n' + out)), 20_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /bus=(\S+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({ DBUS_SESSION_BUS_ADDRESS: m[1] });
      }
    });
    child.stderr.on('data', (d) => (out += d));
    child.on('exit', (code) => fail(new Error(`keyring session exited with ${code}:\n${out}`)));
  });
  const stopped = new Promise((ok) => child.on('exit', ok));
  return { env, stop: () => (child.stdin.end(), stopped) };
}

// The window size and scheme the application screens are checked (and shot) in.
export const appWindow = { colorScheme: 'light', viewport: { width: 1200, height: 760 } };

// A fresh folder under the system's temporary folder.
export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Chromium with its own profile, and a home folder for the hosts it talks to.
// `close()` ends the browser and every host started through `startHost`, then
// removes both folders.
export async function launchBrowser({ home: prefix = 'quill-e2e-', args = chromiumArgs, ...options } = {}) {
  const home = tempDir(prefix);
  const userData = tempDir(`${prefix}chromium-`);
  const hosts = [];
  const remove = () => {
    rmSync(home, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  };
  let context;
  try {
    context = await chromium.launchPersistentContext(userData, {
      executablePath: '/usr/bin/chromium', headless: true, args, timeout: 30_000, ...options,
    });
  } catch (e) {
    remove();
    throw e;
  }
  context.on('page', notesAfterLoad);
  for (const page of context.pages()) notesAfterLoad(page);
  return {
    home,
    context,
    startHost(hooks = true, extra = {}) {
      const host = startHost(home, hooks, extra);
      hosts.push(host);
      return host;
    },
    async close() {
      try {
        await context.close();
      } finally {
        for (const host of hosts) await host.stop();
        remove();
      }
    },
  };
}

// Every start of the app opens the agent workspace. The notes are one click
// away, on its "Quill durchsuchen" button, as a user would take them.
export async function showNotes(page) {
  const ws = page.locator('.tarnel');
  await ws.getByRole('button', { name: /^Quill durchsuchen/ }).click({ timeout: 20_000 });
  await ws.waitFor({ state: 'hidden', timeout: 10_000 });
}

// Pages of `launchBrowser` take that step after each `goto` and `reload` that
// lands on the app; `{ notes: false }` among the options stays in the start view.
function notesAfterLoad(page) {
  for (const name of ['goto', 'reload']) {
    const navigate = page[name].bind(page);
    page[name] = async (...args) => {
      const at = name === 'goto' ? 1 : 0;
      const { notes = true, ...options } = args[at] ?? {};
      args[at] = options;
      const res = await navigate(...args);
      const app = res?.ok() && (await page.evaluate(() => !!window.__QUILL__ && !!document.getElementById('root')).catch(() => false));
      if (notes && app) await showNotes(page);
      return res;
    };
  }
}

// No file can be made in `dir` while locked (root writes past a mode, not past the immutable flag).
export const lockFolder = (dir, locked) =>
  process.getuid?.() === 0 ? execFileSync('chattr', [locked ? '+i' : '-i', dir]) : chmodSync(dir, locked ? 0o555 : 0o755);

// Polls `fn` until it returns something truthy, which it then returns.
export async function until(fn, what, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Where a failed wait leaves its screenshot: $QUILL_SHOTS, else the build folder.
export const failureShots = process.env.QUILL_SHOTS ?? join(buildDir, 'e2e-failures');

// Runs `wait`, a bounded wait that throws when its time is up. On failure it
// saves a screenshot of `page` and fails with what was expected and where the
// picture is.
export async function expectOn(page, what, wait) {
  try {
    return await wait();
  } catch (e) {
    let picture = 'no screenshot';
    try {
      mkdirSync(failureShots, { recursive: true });
      const path = join(failureShots, `${what.replace(/[^\w.-]+/g, '-').slice(0, 80)}.png`);
      await page.screenshot({ path, timeout: 5_000 });
      picture = `screenshot ${path}`;
    } catch {}
    throw new Error(`expected ${what} (${picture})\n${e.message}`, { cause: e });
  }
}

// `until` on a page: on time-out the failure names a screenshot.
export const untilOn = (page, fn, what, ms = 10_000) => expectOn(page, what, () => until(fn, what, ms));

// A screenshot of the page (or of `part`, a locator) into $QUILL_SHOTS, when that is set.
export async function shot(page, name, part = page) {
  const shots = process.env.QUILL_SHOTS;
  if (shots) await part.screenshot({ path: join(shots, `${name}.png`) });
}

// The errors the page throws from now on; a test expects the list to stay empty.
export function pageErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}

// Creates a vault from the picker and waits for its name in the sidebar;
// answers the path the sidebar shows for it. `named` runs once the name is typed.
export async function createVaultInPicker(page, name, named) {
  await page.getByRole('button', { name: /New vault/ }).click();
  await page.getByPlaceholder('Untitled Vault').fill(name);
  await named?.();
  await page.getByRole('button', { name: 'Create vault' }).click();
  await page.locator('#vault-sidebar .vault-name', { hasText: name }).waitFor({ timeout: 15_000 });
  return page.getAttribute('#vault-sidebar .vault-name', 'title');
}

// The path of the vault the back end last opened.
export function lastVaultPath(page) {
  return page.evaluate(() => window.__QUILL__.invoke('get_last_vault').then((v) => v.path));
}

// Opens the folder as the vault through the bridge; answers the error message,
// or undefined when it opened.
export async function openVault(page, path) {
  await page.waitForFunction(() => !!window.__QUILL__, null, { timeout: 10_000 });
  return page.evaluate(async (path) => {
    try {
      await window.__QUILL__.invoke('open_vault', { path });
      return undefined;
    } catch (e) {
      return String(e?.message ?? e);
    }
  }, path);
}

// The page's bridge calls as they pass its event socket (set up before the
// page opens the socket, i.e. before a load or reload): `calls` in the order
// sent, each { cmd, answered, answer } (`answer` resolves to { status, value }
// once the host answered); `next(cmd)` resolves to the next call of `cmd`;
// `hold(cmd)` keeps later calls of `cmd` from the host until the function it
// returns is called.
export async function bridgeCalls(page) {
  const calls = [];
  const wanted = [];
  const holds = new Map();
  await page.routeWebSocket(/\/events$/, (ws) => {
    const server = ws.connectToServer();
    const open = new Map();
    ws.onMessage(async (m) => {
      const head = /^(\d+) ([^\n]*)\n/.exec(typeof m === 'string' ? m : m.toString('latin1'));
      if (head) {
        const call = { cmd: decodeURIComponent(head[2]), answered: false };
        call.answer = new Promise((ok) => open.set(Number(head[1]), (a) => ((call.answered = true), ok(a))));
        calls.push(call);
        for (const w of wanted.filter((w) => w.cmd === call.cmd)) wanted.splice(wanted.indexOf(w), 1), w.ok(call);
        await holds.get(call.cmd);
      }
      server.send(m);
    });
    server.onMessage((m) => {
      if (typeof m !== 'string' && open.has(m.readUInt32LE(0))) {
        const status = m.readUInt16LE(8);
        const body = m.subarray(11);
        const value = status !== 200 ? body.toString() : m[10] === 1 ? body : JSON.parse(body.toString());
        open.get(m.readUInt32LE(0))({ status, value });
        open.delete(m.readUInt32LE(0));
      }
      ws.send(m);
    });
  });
  return {
    calls,
    next: (cmd) => new Promise((ok) => wanted.push({ cmd, ok })),
    hold(cmd) {
      let release;
      holds.set(cmd, new Promise((ok) => (release = ok)));
      return () => (holds.delete(cmd), release());
    },
  };
}

// Posts to one of the host's /test/* routes with the session of `launchUrl`.
export function testHook(launchUrl, route, body) {
  const u = new URL(launchUrl);
  return fetch(`${u.origin}${route}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${u.searchParams.get('token')}`, Origin: u.origin, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// The collaboration server stand-in on 127.0.0.1 (tools/collab-server): started
// with its control API, stopped by the returned `stop()`, bounded in time.
export { startCollabServer } from '../../tools/collab-server/harness.mjs';

// Signs in from the vault picker's link (or another sign-in button) to the account on the server at `serverUrl`.
export async function signInFromPicker(page, serverUrl, email, password, link = page.locator('.picker-foot').getByRole('button', { name: 'Sign in' })) {
  await until(async () => !(await link.isDisabled()), 'sign-in link enabled');
  await link.click();
  const dialog = page.getByRole('dialog').filter({ has: page.locator('.auth-form, .auth-servers, .auth-confirm') });
  await dialog.locator('.auth-server .link-btn').click();
  await dialog.getByRole('button', { name: /Your own server/ }).click();
  await dialog.getByLabel('Server address').fill(serverUrl);
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.locator('.auth-form').waitFor();
  await dialog.getByLabel('Email', { exact: true }).fill(email);
  await dialog.getByLabel('Password', { exact: true }).fill(password);
  await dialog.locator('.auth-submit').click();
  await dialog.waitFor({ state: 'detached', timeout: 15_000 });
}
