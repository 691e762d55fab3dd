// Typed failures of the collaboration server client. Every one carries the
// human message as its error message.

export class ApiError extends Error {
  constructor(public status: number, message: string, public body?: unknown) {
    super(message);
    this.name = 'ApiError';
  }
}

export class BlobTransportError extends ApiError {
  constructor(status: number, public code: string | null, message: string, body?: unknown) {
    super(status, message, body);
    this.name = 'BlobTransportError';
  }
}

export class BulkApiError extends ApiError {
  constructor(status: number, message: string, body: unknown, public code: string | null, public retryAfterMs: number | null = null) {
    super(status, message, body);
    this.name = 'BulkApiError';
  }
}

export type ServerCheckKind = 'unreachable' | 'not-pelmar';

export class ServerCheckError extends Error {
  constructor(public kind: ServerCheckKind, message: string) {
    super(message);
    this.name = 'ServerCheckError';
  }
}

export const TOO_LARGE = "The server's answer was too large.";
export const unexpectedAnswer = (route: string) => new ApiError(0, `Unexpected answer from the server (${route})`);

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

/** The code of an error body: its `code` text, else its `error` text. */
export function errorCode(body: unknown): string | null {
  if (!isRecord(body)) return null;
  if (typeof body.code === 'string') return body.code;
  if (typeof body.error === 'string') return body.error;
  return null;
}

const STATUS_CODES: Record<number, string> = { 404: 'server_too_old', 410: 'session_expired', 503: 'bootstrap_busy' };

/** The code of a failed batch or bootstrap call; the body's own code wins. */
export function batchCode(status: number, body: unknown): string | null {
  return errorCode(body) ?? STATUS_CODES[status] ?? null;
}

export const isServerTooOld = (err: unknown) => err instanceof BulkApiError && err.code === 'server_too_old';

/** `retry-after` in seconds or as an HTTP date, never negative. */
export function retryAfterMs(header: string | null, now = Date.now()): number | null {
  if (!header) return null;
  const s = header.trim();
  if (/^\d+(\.\d+)?$/.test(s)) return Math.max(0, Math.round(Number(s) * 1000));
  const at = Date.parse(s);
  return Number.isNaN(at) ? null : Math.max(0, at - now);
}

export function errorMessage(body: unknown, status: number): string {
  if (isRecord(body)) {
    if (typeof body.message === 'string' && body.message) return body.message;
    if (typeof body.error === 'string' && body.error) return body.error;
  }
  return `HTTP ${status}`;
}
