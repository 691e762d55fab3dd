// Scripted faults: each rule matches a method and a path for its next N
// requests and changes how the answer goes out. Applied rules count down and
// clear themselves.
import { errorBody } from './http.mjs';

const STATUS_TEXT = { 200: 'OK', 201: 'Created', 204: 'No Content', 302: 'Found', 400: 'Bad Request', 401: 'Unauthorized', 402: 'Payment Required', 403: 'Forbidden', 404: 'Not Found', 409: 'Conflict', 410: 'Gone', 413: 'Payload Too Large', 426: 'Upgrade Required', 429: 'Too Many Requests', 500: 'Internal Server Error', 503: 'Service Unavailable' };

const DEFAULT_CODES = { 402: 'payment_required', 404: 'not_found', 409: 'conflict', 410: 'session_expired', 413: 'payload_too_large', 426: 'client_outdated', 429: 'rate_limited', 500: 'internal', 503: 'bootstrap_busy' };

const KINDS = ['status', 'delayMs', 'slowBody', 'drop', 'dropAfterBytes', 'stall', 'raw', 'mutate', 'redirect', 'after'];

// path: an exact path, or a prefix ending in "*".
function pathMatches(pattern, path) {
  if (pattern === '*' || pattern === undefined) return true;
  if (pattern.endsWith('*')) return path.startsWith(pattern.slice(0, -1));
  return pattern === path;
}

export class Faults {
  constructor() {
    this.rules = [];
    this.nextId = 1;
  }

  add(spec) {
    const times = spec.times ?? 1;
    if (!Number.isInteger(times) || times < 1) throw new Error('times must be a positive integer');
    if (!KINDS.some((k) => spec[k] !== undefined)) throw new Error(`a fault needs one of ${KINDS.join(', ')}`);
    const rule = { id: this.nextId++, method: (spec.method ?? '*').toUpperCase(), path: spec.path ?? '*', times, ...spec, matched: 0 };
    rule.times = times;
    this.rules.push(rule);
    return rule;
  }

  clear() {
    this.rules = [];
  }

  list() {
    return this.rules.map((r) => ({ ...r }));
  }

  // The first rule matching this request, counted down; null when none.
  take(method, path) {
    const rule = this.rules.find((r) => (r.method === '*' || r.method === method) && pathMatches(r.path, path));
    if (!rule) return null;
    rule.matched += 1;
    if (rule.matched >= rule.times) this.rules = this.rules.filter((r) => r !== rule);
    return rule;
  }
}

export function faultAnswer(rule) {
  const status = rule.status;
  const code = rule.code ?? DEFAULT_CODES[status] ?? `http_${status}`;
  const headers = { 'content-type': 'application/json; charset=utf-8', ...(rule.headers ?? {}) };
  if (rule.retryAfter !== undefined) headers['retry-after'] = String(rule.retryAfter);
  else if (status === 429 || status === 503) headers['retry-after'] = '1';
  const extra = { ...(rule.extra ?? {}) };
  if (status === 426 && extra.minVersion === undefined) extra.minVersion = '9.9.9';
  const body = rule.body !== undefined ? Buffer.from(typeof rule.body === 'string' ? rule.body : JSON.stringify(rule.body)) : Buffer.from(JSON.stringify(errorBody(code, rule.message ?? `HTTP ${status}`, extra)));
  return { status, headers, body };
}

// Applies a rule's "mutate" part to a computed answer; returns the answer and
// whether it must go out raw (lengths that disagree with the body).
export function mutateAnswer(answer, m) {
  const headers = { ...answer.headers };
  for (const name of m.removeHeaders ?? []) delete headers[name.toLowerCase()];
  for (const [k, v] of Object.entries(m.setHeaders ?? {})) headers[k.toLowerCase()] = String(v);
  let body = answer.body;
  if (m.body !== undefined) body = Buffer.from(typeof m.body === 'string' ? m.body : JSON.stringify(m.body));
  if (m.bodyBase64 !== undefined) body = Buffer.from(m.bodyBase64, 'base64');
  if (m.padTo !== undefined && body.length < m.padTo) body = Buffer.concat([body, Buffer.alloc(m.padTo - body.length, 0x20)]);
  const status = m.status ?? answer.status;
  let announced = body.length;
  let raw = false;
  // shorter: announce the full length, send only the first bytes, then close.
  if (m.truncateTo !== undefined) {
    body = body.subarray(0, m.truncateTo);
    raw = true;
  }
  // longer: announce the length, send that many bytes more.
  if (m.appendBytes !== undefined) {
    body = Buffer.concat([body, Buffer.alloc(m.appendBytes, 0x41)]);
    raw = true;
  }
  if (m.contentLength !== undefined) {
    announced = m.contentLength;
    raw = true;
  }
  if (m.omitLength) {
    announced = null;
    raw = true;
  }
  return { answer: { status, headers, body }, raw, announced };
}

export function writeRaw(socket, answer, announced, extraHeaders) {
  const lines = [`HTTP/1.1 ${answer.status} ${STATUS_TEXT[answer.status] ?? 'Status'}`];
  const headers = { ...extraHeaders, ...answer.headers, connection: 'close' };
  delete headers['content-length'];
  delete headers['transfer-encoding'];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  if (announced !== null && announced !== undefined) lines.push(`content-length: ${announced}`);
  socket.write(lines.join('\r\n') + '\r\n\r\n');
  socket.end(answer.body);
}
