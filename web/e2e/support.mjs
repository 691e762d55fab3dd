// Shared by the browser tests: the program under test, Chromium's flags, and
// starting the headless host with its own home folders.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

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
export function startHost(home, hooks = true) {
  const env = {
    ...process.env,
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
