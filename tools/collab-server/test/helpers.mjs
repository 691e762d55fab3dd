// Shared by the stand-in's tests: an in-process server and small request helpers.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../lib/server.mjs';

export async function withServer(options = {}) {
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'collab-test-'));
  const server = await startServer({ dataDir, control: true, ...options });
  const call = async (method, path, { token, body, headers = {}, raw } = {}) => {
    const h = { ...headers };
    if (token) h.authorization = `Bearer ${token}`;
    let payload;
    if (raw !== undefined) payload = raw;
    else if (body !== undefined) {
      h['content-type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const res = await fetch(server.url + path, { method, headers: h, body: payload, redirect: 'manual' });
    const bytes = Buffer.from(await res.arrayBuffer());
    let json = null;
    try {
      json = bytes.length ? JSON.parse(bytes.toString('utf8')) : null;
    } catch {
      json = undefined;
    }
    return { status: res.status, headers: res.headers, bytes, json };
  };
  const control = async (method, path, body) => {
    const r = await call(method, `/__control${path}`, { body, headers: { 'x-control-token': server.controlToken } });
    if (r.status >= 300) throw new Error(`control ${path}: ${r.status} ${r.bytes}`);
    return r.json;
  };
  // A user who owns an organisation (with its vault), signed in.
  const owner = async (email = 'owner@example.test') => {
    const { user, token } = await control('POST', '/accounts', { email, name: email.split('@')[0] });
    const { org, vaultId } = await control('POST', '/orgs', { name: 'Team', ownerId: user.id });
    return { user, token, org, vaultId };
  };
  const close = async () => {
    await server.close();
    if (!options.dataDir) rmSync(dataDir, { recursive: true, force: true });
  };
  return { server, url: server.url, dataDir, call, control, owner, close };
}

// Polls a condition (a server-side fact) until it holds, bounded in time.
export async function waitFor(condition, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 10));
  }
}
