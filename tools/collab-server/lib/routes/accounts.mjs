// Accounts, sessions, social sign-in (a stand-in consent page) and the
// organisation routes of the auth family.
import { randomBytes } from 'node:crypto';
import { bearer, passwordMatches, publicUser, requireSession } from '../auth.mjs';
import { fail, json, readJson, readBody } from '../http.mjs';

const orgView = (o) => ({ id: o.id, name: o.name, slug: o.slug, logo: o.logo ?? null, createdAt: o.createdAt, metadata: o.metadata ?? null, vaultId: o.vaultId });
const CODE_MS = 5 * 60 * 1000;

export function registerAccounts(app) {
  const { router, auth, model, store } = app;

  const signedIn = (user) => {
    const token = auth.createSession(user.id);
    return json(200, { token, user: publicUser(user) }, { 'set-auth-token': token });
  };

  router.add('POST', '/api/auth/sign-up/email', async (ctx) => {
    const body = await readJson(ctx);
    const email = String(body.email ?? '').trim();
    if (!/^[^@\s]+@[^@\s]+$/.test(email)) fail(400, 'invalid_email', 'A valid e-mail address is required');
    if (typeof body.password !== 'string' || body.password.length < 8) fail(400, 'password_too_short', 'The password needs at least 8 characters');
    if (auth.userByEmail(email)) fail(422, 'user_already_exists', 'An account with this e-mail already exists');
    return signedIn(auth.createUser({ email, password: body.password, name: String(body.name ?? '').trim() }));
  });

  router.add('POST', '/api/auth/sign-in/email', async (ctx) => {
    const body = await readJson(ctx);
    const user = auth.userByEmail(body.email);
    if (!user || !passwordMatches(user, body.password)) fail(401, 'invalid_credentials', 'Invalid e-mail or password');
    return signedIn(user);
  });

  router.add('POST', '/api/auth/sign-out', (ctx) => {
    auth.endSession(bearer(ctx.req));
    return json(200, { success: true });
  });

  router.add('GET', '/api/auth/get-session', (ctx) => {
    const s = requireSession(ctx);
    return json(200, { session: { id: s.session.id, userId: s.user.id, activeOrganizationId: s.session.activeOrganizationId ?? null, expiresAt: new Date(s.session.expiresAt).toISOString() }, user: publicUser(s.user) });
  });

  router.add('POST', '/api/auth/update-user', async (ctx) => {
    const { user } = requireSession(ctx);
    const body = await readJson(ctx);
    const next = { ...user, updatedAt: new Date().toISOString() };
    if (typeof body.name === 'string' && body.name.trim()) next.name = body.name.trim();
    if (body.image === null || typeof body.image === 'string') next.image = body.image;
    store.put('users', user.id, next);
    return json(200, { status: true, user: publicUser(next) });
  });

  router.add('GET', '/api/auth-methods', () => json(200, { emailPassword: true, google: true, passwordReset: false, invitationEmail: false, bugReport: true }));

  // No mail leaves the stand-in: these answer as if sent.
  router.add('POST', '/api/password-reset/request', async (ctx) => (await readJson(ctx), json(200, { status: true })));
  router.add('POST', '/api/auth/send-verification-email', async (ctx) => (await readJson(ctx), json(200, { status: true })));

  // Social sign-in: the "provider" is a consent page of the stand-in itself.
  router.add('POST', '/api/auth/sign-in/social', async (ctx) => {
    const body = await readJson(ctx);
    if (body.provider !== 'google') fail(400, 'unsupported_provider', 'Only google is offered');
    const callback = new URL(String(body.callbackURL ?? ''), app.url);
    if (callback.origin !== app.url || callback.pathname !== '/api/desktop-auth/finish') fail(400, 'invalid_callback', 'Unexpected callback address');
    const state = randomBytes(16).toString('hex');
    store.put('socialStates', state, { callbackURL: callback.toString(), expiresAt: Date.now() + CODE_MS });
    return json(200, { url: `${app.url}/stand-in/consent?state=${state}`, redirect: true });
  });

  // GET shows the consent form; POST signs in (or up) the named address.
  router.add('GET', '/stand-in/consent', (ctx) => {
    const state = ctx.query.get('state') ?? '';
    if (!store.get('socialStates', state)) fail(400, 'invalid_state', 'Unknown sign-in');
    const html = `<!doctype html><meta charset="utf-8"><title>Stand-in sign-in</title><form method="post" action="/stand-in/consent?state=${state}"><p>Simulated Google sign-in (test stand-in)</p><input name="email" type="email" required value="google.user@example.test"><input name="name" value="Google User"><button>Continue</button></form>`;
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8' }, body: Buffer.from(html) };
  });
  router.add('POST', '/stand-in/consent', async (ctx) => {
    const state = ctx.query.get('state') ?? '';
    const pending = store.get('socialStates', state);
    if (!pending || pending.expiresAt < Date.now()) fail(400, 'invalid_state', 'Unknown sign-in');
    store.remove('socialStates', state);
    const form = new URLSearchParams((await readBody(ctx, 64 * 1024)).toString('utf8'));
    const email = (form.get('email') ?? '').trim();
    if (!/^[^@\s]+@[^@\s]+$/.test(email)) fail(400, 'invalid_email', 'A valid e-mail address is required');
    const user = auth.userByEmail(email) ?? auth.createUser({ email, name: form.get('name') ?? '' });
    const callback = new URL(pending.callbackURL);
    callback.searchParams.set('stand_in_user', user.id);
    callback.searchParams.set('stand_in_state', state);
    store.put('socialGrants', state, { userId: user.id, expiresAt: Date.now() + CODE_MS });
    return { status: 302, headers: { location: callback.toString() }, body: Buffer.alloc(0) };
  });

  // The finish page hands the loopback callback a one-time code.
  router.add('GET', '/api/desktop-auth/finish', (ctx) => {
    const redirect = ctx.query.get('redirect') ?? '';
    let target;
    try {
      target = new URL(redirect);
    } catch {
      fail(400, 'invalid_redirect', 'redirect must be a loopback address');
    }
    if (target.protocol !== 'http:' || !['127.0.0.1', '[::1]'].includes(target.hostname) || !target.port) fail(400, 'invalid_redirect', 'redirect must be a loopback address');
    const state = ctx.query.get('stand_in_state') ?? '';
    const grant = store.get('socialGrants', state);
    if (!grant || grant.expiresAt < Date.now()) {
      target.searchParams.set('error', 'access_denied');
    } else {
      store.remove('socialGrants', state);
      const code = randomBytes(24).toString('base64url');
      store.put('desktopCodes', code, { userId: grant.userId, expiresAt: Date.now() + CODE_MS });
      target.searchParams.set('code', code);
    }
    return { status: 302, headers: { location: target.toString() }, body: Buffer.alloc(0) };
  });

  router.add('POST', '/api/desktop-auth/exchange', async (ctx) => {
    const body = await readJson(ctx);
    const code = String(body.code ?? '');
    const record = store.get('desktopCodes', code);
    if (record) store.remove('desktopCodes', code);
    if (!record || record.expiresAt < Date.now()) fail(400, 'invalid_code', 'The sign-in code is unknown or used');
    const user = store.get('users', record.userId);
    return signedIn(user);
  });

  // ---- organisations (each with one vault)
  router.add('POST', '/api/auth/organization/create', async (ctx) => {
    const { user, key } = requireSession(ctx);
    const body = await readJson(ctx);
    if (typeof body.name !== 'string' || !body.name.trim()) fail(400, 'invalid_name', 'A name is required');
    const org = model.createOrg({ name: body.name.trim(), ownerId: user.id, slug: body.slug });
    auth.setActiveOrganization(key, org.id);
    return json(200, orgView(org));
  });

  router.add('POST', '/api/auth/organization/update', async (ctx) => {
    const { user } = requireSession(ctx);
    const body = await readJson(ctx);
    const orgId = body.organizationId ?? body.orgId;
    const member = model.requireMember(orgId, user.id);
    if (!['owner', 'admin'].includes(member.role)) fail(403, 'forbidden', 'Only owners and admins can change the vault');
    const org = model.org(orgId);
    const data = body.data ?? body;
    const next = store.put('orgs', org.id, { ...org, name: typeof data.name === 'string' && data.name.trim() ? data.name.trim() : org.name, logo: data.logo === undefined ? org.logo : data.logo });
    model.events.emit('org-changed', { orgId: org.id });
    return json(200, orgView(next));
  });

  router.add('GET', '/api/auth/organization/list', (ctx) => {
    const { user } = requireSession(ctx);
    return json(200, model.orgsOf(user.id).map(orgView));
  });

  router.add('POST', '/api/auth/organization/set-active', async (ctx) => {
    const { user, key } = requireSession(ctx);
    const body = await readJson(ctx);
    const orgId = body.organizationId ?? null;
    if (orgId !== null) model.requireMember(orgId, user.id);
    auth.setActiveOrganization(key, orgId);
    return json(200, orgId ? orgView(model.org(orgId)) : null);
  });

  router.add('GET', '/api/auth/organization/list-members', (ctx) => {
    const { user, session } = requireSession(ctx);
    const orgId = ctx.query.get('organizationId') ?? session.activeOrganizationId;
    model.requireMember(orgId, user.id);
    const members = model.membersOf(orgId).map((m) => ({ ...m, user: publicUser(store.get('users', m.userId)) }));
    return json(200, { members, total: members.length });
  });

  router.add('POST', '/api/bug-reports', async (ctx) => {
    await readJson(ctx, 4 * 1024 * 1024);
    return json(201, { id: randomBytes(8).toString('hex'), received: true });
  });


}
