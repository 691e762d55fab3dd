// Request and answer helpers shared by every route.
export class HttpError extends Error {
  constructor(status, code, message, extra = {}) {
    super(message ?? code);
    this.status = status;
    this.code = code;
    this.extra = extra;
  }
}

export const fail = (status, code, message, extra) => {
  throw new HttpError(status, code, message, extra);
};

export function errorBody(code, message, extra = {}) {
  return { error: code, message, code, ...extra };
}

export function json(status, value, headers = {}) {
  return {
    status,
    headers: { 'content-type': 'application/json; charset=utf-8', ...headers },
    body: Buffer.from(JSON.stringify(value)),
  };
}

export function bytesAnswer(status, body, headers = {}) {
  return { status, headers: { 'content-type': 'application/octet-stream', ...headers }, body: Buffer.from(body) };
}

export const empty = (status = 204, headers = {}) => ({ status, headers, body: Buffer.alloc(0) });

export function errorAnswer(err) {
  if (err instanceof HttpError) return json(err.status, errorBody(err.code, err.message, err.extra), err.extra.headers);
  console.error('[collab-server] route failed:', err?.stack ?? err);
  return json(500, errorBody('internal', 'Internal error'));
}

// Reads a whole request body up to `limit` bytes; counts what arrived in `ctx.entry`.
export function readBody(ctx, limit = 8 * 1024 * 1024) {
  const { req, entry } = ctx;
  const announced = Number(req.headers['content-length']);
  if (Number.isFinite(announced) && announced > limit) fail(413, 'payload_too_large', 'Request body is too large');
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      entry.bodySize = size;
      if (size > limit) {
        reject(new HttpError(413, 'payload_too_large', 'Request body is too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
    req.on('aborted', () => reject(new HttpError(400, 'aborted', 'Request body was cut off')));
  });
}

export async function readJson(ctx, limit) {
  const raw = await readBody(ctx, limit);
  if (raw.length === 0) return {};
  try {
    return JSON.parse(raw.toString('utf8'));
  } catch {
    return fail(400, 'invalid_json', 'Body is not JSON');
  }
}

// Routes by method and path pattern ("/api/notes/:docId"); segments are percent-decoded.
export class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler) {
    const parts = pattern.split('/').filter(Boolean);
    this.routes.push({ method, parts, handler, pattern });
    return this;
  }

  match(method, path) {
    const segments = path.split('/').filter(Boolean);
    let pathMatched = false;
    for (const route of this.routes) {
      if (route.parts.length !== segments.length) continue;
      const params = {};
      let ok = true;
      for (let i = 0; i < segments.length && ok; i++) {
        const p = route.parts[i];
        if (p.startsWith(':')) {
          try {
            params[p.slice(1)] = decodeURIComponent(segments[i]);
          } catch {
            ok = false;
          }
        } else ok = p === segments[i];
      }
      if (!ok) continue;
      pathMatched = true;
      if (route.method === method) return { route, params };
    }
    return pathMatched ? { methodNotAllowed: true } : null;
  }
}
