// Starts and stops the stand-in as a child process for tests (Node's test
// runner here, the browser journeys in web/e2e), bounded in time.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const main = join(import.meta.dirname, 'main.mjs');

export async function startCollabServer({ data, control: withControl = true, port = 0, timeoutMs = 15_000, extraArgs = [] } = {}) {
  const ownData = !data;
  const dataDir = data ?? mkdtempSync(join(tmpdir(), 'collab-data-'));
  const args = [...(process.env.STANDIN_NODE_ARGS?.split(' ').filter(Boolean) ?? []), main, '--port', String(port), '--data', dataDir, ...(withControl ? ['--control'] : []), ...extraArgs];
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((ok) => child.once('exit', (code) => ok(code)));
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const info = await new Promise((ok, fail) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new Error(`collab server gave no address within ${timeoutMs} ms: ${err}`));
    }, timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        try {
          ok(JSON.parse(out.slice(0, nl)));
        } catch (e) {
          fail(e);
        }
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`collab server exited with ${code}: ${err}`));
    });
  });

  const control = async (method, path, body) => {
    const res = await fetch(`${info.url}/__control${path}`, {
      method,
      headers: { 'x-control-token': info.controlToken ?? '', 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const value = text ? JSON.parse(text) : null;
    if (!res.ok) throw new Error(`control ${method} ${path}: ${res.status} ${text}`);
    return value;
  };

  const stop = async ({ keepData = false } = {}) => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    }
    if (ownData && !keepData) rmSync(dataDir, { recursive: true, force: true });
  };

  return { url: info.url, controlToken: info.controlToken, dataDir, control, stop, child, stderr: () => err };
}
