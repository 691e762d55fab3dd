// Rules the sign-in dialog and the account settings share: reading a typed
// server address, the lock-out countdown, reset failures and the
// remembered password kept in the credential store.
import { ApiError, ServerCheckError } from '../server';
import * as cmd from '../ipc';

export const EXAMPLE_SERVER = 'https://notes.example.com';
export const NOT_AN_ADDRESS = `That doesn't look like a server address — try ${EXAMPLE_SERVER}`;
const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

export function parseServerAddress(text: string): string | null {
  let t = text.trim();
  if (!t) return null;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) t = 'https://' + t;
  let u: URL;
  try {
    u = new URL(t);
  } catch {
    return null;
  }
  if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname) return null;
  return u.origin + u.pathname.replace(/\/+$/, '');
}

export function displayServerAddress(address: string): string {
  try {
    const u = new URL(address);
    return u.host + u.pathname.replace(/\/+$/, '');
  } catch {
    return address;
  }
}

export function plainHttpHint(address: string): string | null {
  try {
    const u = new URL(address);
    if (u.protocol === 'http:' && !LOOPBACK.has(u.hostname)) return 'Installed builds can only use plain http on localhost — this server needs https.';
  } catch {
    /* not an address: no hint */
  }
  return null;
}

export function serverFailureMessage(err: unknown, address: string): string {
  const text = err instanceof Error ? err.message : String(err);
  const hint = err instanceof ServerCheckError && err.kind === 'unreachable' ? plainHttpHint(address) : null;
  return hint ? `${text} ${hint}` : text;
}

/** Seconds of lock-out after a 429: the server's `retryAfterSeconds`, else 60. */
export function lockoutSeconds(body: unknown): number {
  const v = body && typeof body === 'object' ? (body as Record<string, unknown>).retryAfterSeconds : undefined;
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.ceil(v) : 60;
}

export function lockoutText(remainingMs: number): string {
  const s = Math.max(1, Math.ceil(remainingMs / 1000));
  const time = s < 60 ? `${s} ${s === 1 ? 'second' : 'seconds'}` : (() => {
    const m = Math.ceil(s / 60);
    return `${m} ${m === 1 ? 'minute' : 'minutes'}`;
  })();
  return `Too many attempts. Try again in ${time}, or reset your password.`;
}

export function resetErrorText(err: unknown, email: string, host: string): string {
  const body = err instanceof ApiError && err.body && typeof err.body === 'object' ? (err.body as Record<string, unknown>) : {};
  const code = typeof body.error === 'string' ? body.error : null;
  const serverMessage = typeof body.message === 'string' && body.message.trim() ? body.message.trim() : '';
  if (code === 'no_account' || (err instanceof ApiError && err.status === 404))
    return `There's no account for ${email} on ${host}. Check the address — or the server, if your team runs its own — or sign up instead.`;
  if (code === 'send_failed')
    return `The reset email couldn't be sent. ${serverMessage} Try again in a minute, or contact whoever runs this server.`.replace(/\s+/g, ' ');
  if (code === 'too_many_requests') return serverMessage || 'Too many reset requests for this address. Try again in an hour.';
  if (code === 'email_not_configured')
    return "This server can't send email, so passwords can't be reset from here. Ask whoever runs it to set a new password for you.";
  return (err instanceof Error && err.message) || 'Could not request a reset.';
}

export const INVALID_CREDENTIALS = /invalid e-?mail or password/i;

// ---- local storage, guarded

export function readFlag(key: string): boolean {
  try {
    return localStorage.getItem(key) === 'on';
  } catch {
    return false;
  }
}
export function writeStored(key: string, value: string | null) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    /* storage unavailable */
  }
}
export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// ---- the remembered password: one credential entry, one queue, generations

export const REMEMBERED_PASSWORD_KEY = 'remembered-password-v1';
export const passwordScope = (server: string, email: string) =>
  JSON.stringify([server.trim().replace(/\/+$/, ''), email.trim().toLowerCase()]);

export interface KeychainLike {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<unknown>;
  delete(key: string): Promise<unknown>;
}
export const backendKeychain: KeychainLike = { get: cmd.keychainGet, set: cmd.keychainSet, delete: cmd.keychainDelete };

export class RememberedPassword {
  private queue: Promise<unknown> = Promise.resolve();
  private generation = 0;
  constructor(private keychain: KeychainLike = backendKeychain, private enabled: () => boolean = () => true) {}

  private run<T>(op: () => Promise<T>): Promise<T> {
    const next = this.queue.then(op, op);
    this.queue = next.catch(() => {});
    return next;
  }
  /** A change of the switch makes every queued read and write void. */
  switched() {
    this.generation++;
  }
  read(server: string, email: string): Promise<string | null> {
    const gen = this.generation;
    return this.run(async () => {
      if (gen !== this.generation || !this.enabled()) return null;
      const raw = await this.keychain.get(REMEMBERED_PASSWORD_KEY);
      if (gen !== this.generation || !this.enabled() || !raw) return null;
      try {
        const v = JSON.parse(raw);
        return v && v.scope === passwordScope(server, email) && typeof v.password === 'string' ? v.password : null;
      } catch {
        return null;
      }
    });
  }
  write(server: string, email: string, password: string): Promise<void> {
    const gen = this.generation;
    return this.run(async () => {
      if (gen !== this.generation || !this.enabled()) return;
      await this.keychain.set(REMEMBERED_PASSWORD_KEY, JSON.stringify({ scope: passwordScope(server, email), password }));
    });
  }
  forget(): Promise<void> {
    return this.run(async () => void (await this.keychain.delete(REMEMBERED_PASSWORD_KEY)));
  }
}
