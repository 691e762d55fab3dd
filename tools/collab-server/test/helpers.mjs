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

// A vault channel client: mints its one-use token, sends hello, keeps every frame.
export async function vaultSocket(s, token, vaultId, hello = {}) {
  const { default: WebSocket } = await import('ws');
  const minted = await s.call('POST', '/api/vault-sync-token?clientVersion=0.2.2', { token, body: { vaultId } });
  if (minted.status !== 200) throw new Error(`vault-sync-token: ${minted.status}`);
  const ws = new WebSocket(s.url.replace('http', 'ws') + '/vault-sync');
  const frames = [];
  const waiters = new Set();
  const closed = new Promise((ok) => ws.on('close', (code) => ok(code)));
  ws.on('message', (data, isBinary) => {
    frames.push(isBinary ? { binary: Buffer.from(data) } : JSON.parse(data.toString()));
    for (const w of waiters) w();
  });
  await new Promise((ok, bad) => (ws.once('open', ok), ws.once('error', bad)));
  ws.send(JSON.stringify({ t: 'hello', token: hello.token ?? minted.json.token, manifest: {}, priority: [], origin: 'test-client', caps: ['voice', 'revocation-batches', 'bulk-regrant', 'member-removed', 'invitations'], ...hello }));
  const next = (pred, what = 'a frame', timeoutMs = 5000) =>
    new Promise((ok, bad) => {
      const check = () => {
        const f = frames.find(pred);
        if (f) {
          waiters.delete(check);
          clearTimeout(timer);
          ok(f);
        }
      };
      const timer = setTimeout(() => (waiters.delete(check), bad(new Error(`timed out waiting for ${what}`))), timeoutMs);
      waiters.add(check);
      check();
    });
  return { ws, frames, next, closed, ready: () => next((f) => f.t === 'ready', 'ready') };
}

// docId and update of a binary update frame.
export function decodeUpdateFrame(buf) {
  const n = buf.readUInt16BE(0);
  return { docId: buf.subarray(2, 2 + n).toString('utf8'), update: new Uint8Array(buf.subarray(2 + n)) };
}

export function until(emitterOn, what, timeoutMs = 5000) {
  return new Promise((ok, bad) => {
    const timer = setTimeout(() => bad(new Error(`timed out waiting for ${what}`)), timeoutMs);
    emitterOn((v) => {
      clearTimeout(timer);
      ok(v);
    });
  });
}
