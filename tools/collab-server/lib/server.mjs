// One node:http server on a loopback address: REST under /api, /health, the
// control API, and the WebSocket upgrades of /vault-sync and /sync.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { isIP } from 'node:net';
import { Router, errorAnswer, json, errorBody } from './http.mjs';
import { Faults, faultAnswer, mutateAnswer, writeRaw } from './faults.mjs';
import { Store } from './store.mjs';
import { Auth } from './auth.mjs';
import { Model } from './model.mjs';
import { registerAccounts } from './routes/accounts.mjs';
import { registerTarnel } from './routes/tarnel.mjs';
import { registerControl } from './routes/control.mjs';
import { registerVault } from './routes/vault.mjs';
import { registerSync } from './routes/sync.mjs';
import { registerPlain } from './routes/plain.mjs';
import { registerVersions } from './routes/versions.mjs';
import { Hub } from './hub.mjs';
import { Live } from './live.mjs';

export const FEATURES = ['notes-with-state', 'bootstrap-only', 'files-with-bytes', 'access-board'];

const ALLOWED_HEADERS = ['accept', 'authorization', 'content-type', 'x-pelmar-origin', 'x-orla-version', 'x-rel-path', 'x-file-name', 'x-doc-id', 'x-file-revision', 'x-file-sha256'];
const EXPOSED_HEADERS = ['set-auth-token', 'x-pelmar-cursor', 'x-pelmar-docs', 'x-pelmar-bytes', 'retry-after', 'etag', 'x-file-revision', 'x-file-sha256', 'content-length'];

export function isLoopback(host) {
  const h = host.replace(/^\[|\]$/g, '');
  if (isIP(h) === 4) return h.split('.')[0] === '127';
  return h === '::1';
}

// The app origins of both hosts: the desktop scheme and the headless host on a loopback port.
export function isAppOrigin(origin) {
  if (origin === 'quill://localhost') return true;
  return /^http:\/\/(127\.0\.0\.1|\[::1\]|localhost):\d{1,5}$/.test(origin ?? '');
}

function corsHeaders(req) {
  const origin = req.headers.origin;
  if (!isAppOrigin(origin)) return {};
  return { 'access-control-allow-origin': origin, vary: 'Origin', 'access-control-expose-headers': EXPOSED_HEADERS.join(', ') };
}

export async function startServer({ dataDir, port = 0, host = '127.0.0.1', control = false, controlToken, quiet = true } = {}) {
  if (!dataDir) throw new Error('a data folder is required');
  if (!isLoopback(host)) throw new Error(`refusing to listen on ${host}: the stand-in serves loopback addresses only`);
  const store = new Store(dataDir);
  const secretRecord = store.get('config', 'secret') ?? store.put('config', 'secret', randomBytes(32).toString('hex'));
  const app = {
    store,
    auth: new Auth(store, secretRecord),
    faults: new Faults(),
    features: new Set(FEATURES),
    disabledRoutes: [],
    log: [],
    router: new Router(),
    upgrades: new Map(),
    closers: [],
    controlToken: control ? (controlToken ?? randomBytes(24).toString('hex')) : null,
    stalled: new Set(),
    quiet,
    settings: {},
  };
  app.model = new Model(app);
  registerAccounts(app);
  registerTarnel(app);
  registerVault(app);
  registerSync(app);
  registerPlain(app);
  registerVersions(app);
  if (control) registerControl(app);
  app.hub = new Hub(app);
  app.live = new Live(app);

  const server = createServer({ requestTimeout: 0, keepAliveTimeout: 5000 }, (req, res) => handle(app, req, res));
  server.on('upgrade', (req, socket, head) => {
    const path = new URL(req.url, 'http://x').pathname.replace(/\/+$/, '');
    const handler = app.upgrades.get(path);
    if (!handler) {
      socket.end('HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    handler(req, socket, head);
  });
  await new Promise((ok, bad) => {
    server.once('error', bad);
    server.listen(port, host, ok);
  });
  const address = server.address();
  const hostText = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  app.url = `http://${hostText}:${address.port}`;
  app.server = server;
  return {
    url: app.url,
    controlToken: app.controlToken,
    app,
    async close() {
      for (const s of app.stalled) s.destroy();
      for (const c of app.closers) await c();
      server.closeAllConnections?.();
      await new Promise((ok) => server.close(ok));
    },
  };
}

async function handle(app, req, res) {
  const url = new URL(req.url, 'http://stand-in');
  const path = url.pathname.length > 1 ? url.pathname.replace(/\/+$/, '') : url.pathname;
  const entry = { method: req.method, path, query: url.search.slice(1), headers: Object.keys(req.headers), bodySize: 0, status: 0, at: Date.now() };
  const ctx = { app, req, res, url, path, query: url.searchParams, entry, params: {} };
  const cors = corsHeaders(req);
  if (!path.startsWith('/__control')) app.log.push(entry);
  if (app.log.length > 10000) app.log.splice(0, app.log.length - 10000);

  if (req.method === 'OPTIONS') {
    const preflight = isAppOrigin(req.headers.origin)
      ? { ...cors, 'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS', 'access-control-allow-headers': ALLOWED_HEADERS.join(', '), 'access-control-max-age': '600' }
      : {};
    entry.status = 204;
    res.writeHead(204, preflight);
    res.end();
    return;
  }

  const rule = path.startsWith('/__control') ? null : app.faults.take(req.method, path);
  if (rule) entry.fault = rule.id;
  if (rule?.delayMs) await new Promise((ok) => setTimeout(ok, rule.delayMs));
  if (rule?.stall) {
    app.stalled.add(req.socket);
    req.socket.on('close', () => app.stalled.delete(req.socket));
    return;
  }
  if (rule?.drop === 'head') {
    entry.status = -1;
    req.socket.destroy();
    return;
  }

  let answer;
  if (rule?.status) answer = faultAnswer(rule);
  else if (rule?.redirect) answer = { status: 302, headers: { location: rule.redirect }, body: Buffer.alloc(0) };
  else if (rule?.raw) answer = { status: rule.raw.status ?? 200, headers: rule.raw.headers ?? {}, body: Buffer.from(rule.raw.body ?? '', rule.raw.base64 ? 'base64' : 'utf8') };
  else answer = await route(app, ctx);
  if (!answer) return; // the route wrote its own answer

  let raw = false;
  let announced = answer.body.length;
  if (rule?.mutate) ({ answer, raw, announced } = mutateAnswer(answer, rule.mutate));
  if (rule?.raw) {
    raw = true;
    announced = rule.raw.contentLength === undefined ? answer.body.length : rule.raw.contentLength;
  }
  entry.status = answer.status;
  entry.ms = Date.now() - entry.at;

  if (raw) writeRaw(req.socket, answer, announced, cors);
  else await writeAnswer(req, res, answer, cors, rule);
  if (rule?.after) {
    try {
      await app.model.runAfter(rule.after);
    } catch (err) {
      console.error('[collab-server] after-action failed:', err.message);
    }
  }
}

async function writeAnswer(req, res, answer, cors, rule) {
  const headers = { ...cors, ...answer.headers, 'content-length': String(answer.body.length) };
  if (!res.writable) return;
  res.writeHead(answer.status, headers);
  const body = answer.body;
  if (rule?.dropAfterBytes !== undefined) {
    res.write(body.subarray(0, rule.dropAfterBytes), () => req.socket.destroy());
    return;
  }
  if (rule?.slowBody) {
    const { chunk = 64, everyMs = 50 } = rule.slowBody;
    for (let i = 0; i < body.length; i += chunk) {
      if (!res.writable) return;
      res.write(body.subarray(i, i + chunk));
      await new Promise((ok) => setTimeout(ok, everyMs));
    }
    res.end();
    return;
  }
  res.end(body);
}

async function route(app, ctx) {
  const { req, path } = ctx;
  if (app.disabledRoutes.some((p) => (p.endsWith('*') ? path.startsWith(p.slice(0, -1)) : p === path))) {
    return json(404, errorBody('not_found', 'No such route'));
  }
  if (path === '/health' && req.method === 'GET') {
    return json(200, { ok: true, features: [...app.features], version: '0.0.0-stand-in', minDesktopVersion: '0.1.0' });
  }
  const found = app.router.match(req.method, path);
  if (!found) return json(404, errorBody('not_found', 'No such route'));
  if (found.methodNotAllowed) return json(405, errorBody('method_not_allowed', 'Method not allowed'));
  ctx.params = found.params;
  try {
    return await found.route.handler(ctx);
  } catch (err) {
    return errorAnswer(err);
  }
}

