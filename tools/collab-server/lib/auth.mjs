// Accounts, sessions and the signed tokens of the sync routes.
import { createHmac, randomBytes, randomUUID, scryptSync, timingSafeEqual } from 'node:crypto';
import { fail, HttpError } from './http.mjs';
import { sha256 } from './store.mjs';

const SESSION_MS = 30 * 24 * 3600 * 1000;

export function hashPassword(password, salt = randomBytes(16).toString('hex')) {
  return { salt, hash: scryptSync(password, salt, 32).toString('hex') };
}

export function passwordMatches(user, password) {
  if (!user?.passwordHash || typeof password !== 'string') return false;
  const { hash } = hashPassword(password, user.salt);
  return timingSafeEqual(Buffer.from(hash, 'hex'), Buffer.from(user.passwordHash, 'hex'));
}

export const publicUser = (u) => ({ id: u.id, email: u.email, name: u.name, image: u.image ?? null, emailVerified: !!u.emailVerified, createdAt: u.createdAt, updatedAt: u.updatedAt });

export class Auth {
  constructor(store, secret) {
    this.store = store;
    this.secret = secret;
  }

  createUser({ email, password, name, id = randomUUID() }) {
    const now = new Date().toISOString();
    const pw = password ? hashPassword(password) : {};
    return this.store.put('users', id, { id, email: email.toLowerCase(), name: name || email.split('@')[0], image: null, emailVerified: true, passwordHash: pw.hash, salt: pw.salt, createdAt: now, updatedAt: now });
  }

  userByEmail(email) {
    const lower = String(email ?? '').toLowerCase();
    for (const u of this.store.all('users').values()) if (u.email === lower) return u;
    return null;
  }

  // Sessions are kept under the token's hash, never the token itself.
  createSession(userId) {
    const token = randomBytes(32).toString('base64url');
    const firstOrg = [...this.store.all('members').values()].find((m) => m.userId === userId)?.organizationId ?? null;
    this.store.put('sessions', sha256(token), { id: randomUUID(), userId, activeOrganizationId: firstOrg, createdAt: new Date().toISOString(), expiresAt: Date.now() + SESSION_MS });
    return token;
  }

  session(token) {
    if (!token) return null;
    const key = sha256(token);
    const s = this.store.get('sessions', key);
    if (!s) return null;
    if (s.expiresAt < Date.now()) {
      this.store.remove('sessions', key);
      return null;
    }
    const user = this.store.get('users', s.userId);
    return user ? { key, session: s, user } : null;
  }

  endSession(token) {
    if (token) this.store.remove('sessions', sha256(token));
  }

  endSessionsOf(userId) {
    for (const [key, s] of this.store.all('sessions')) if (s.userId === userId) this.store.remove('sessions', key);
  }

  setActiveOrganization(key, orgId) {
    const s = this.store.get('sessions', key);
    this.store.put('sessions', key, { ...s, activeOrganizationId: orgId });
  }

  // HS256 JSON Web Tokens for the live note sessions.
  sign(claims, ttlSeconds = 600) {
    const now = Math.floor(Date.now() / 1000);
    const header = Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })).toString('base64url');
    const payload = Buffer.from(JSON.stringify({ ...claims, iat: now, exp: now + ttlSeconds })).toString('base64url');
    const sig = createHmac('sha256', this.secret).update(`${header}.${payload}`).digest('base64url');
    return `${header}.${payload}.${sig}`;
  }

  // The claims of a valid, unexpired token; throws otherwise.
  verify(token) {
    const parts = String(token ?? '').split('.');
    if (parts.length !== 3) throw new HttpError(401, 'invalid_token', 'Malformed token');
    const expected = createHmac('sha256', this.secret).update(`${parts[0]}.${parts[1]}`).digest();
    const given = Buffer.from(parts[2], 'base64url');
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) throw new HttpError(401, 'invalid_token', 'Bad signature');
    let header;
    let claims;
    try {
      header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
      claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch {
      throw new HttpError(401, 'invalid_token', 'Malformed token');
    }
    if (header.alg !== 'HS256') throw new HttpError(401, 'invalid_token', 'Unexpected algorithm');
    if (typeof claims.exp !== 'number' || claims.exp * 1000 <= Date.now()) throw new HttpError(401, 'token_expired', 'Token expired');
    return claims;
  }
}

export function bearer(req) {
  const h = req.headers.authorization;
  if (typeof h !== 'string' || !h.startsWith('Bearer ')) return null;
  return h.slice(7).trim() || null;
}

export function requireSession(ctx) {
  const s = ctx.app.auth.session(bearer(ctx.req));
  if (!s) fail(401, 'unauthorized', 'Not signed in');
  if (ctx.entry) ctx.entry.user = s.user.name;
  return s;
}
