// The control API, offered only with --control and its token: seeding,
// scripted faults, revocations, server frames and the request log.
import { timingSafeEqual } from 'node:crypto';
import { publicUser } from '../auth.mjs';
import { fail, json, readJson, empty } from '../http.mjs';

export function registerControl(app) {
  const { router, auth, model, store, faults } = app;
  const base = '/__control';

  const guard = (handler) => async (ctx) => {
    const given = Buffer.from(String(ctx.req.headers['x-control-token'] ?? ''));
    const want = Buffer.from(app.controlToken);
    if (given.length !== want.length || !timingSafeEqual(given, want)) fail(401, 'unauthorized', 'Control token required');
    return handler(ctx, await readJson(ctx, 64 * 1024 * 1024));
  };
  const add = (method, path, handler) => router.add(method, `${base}${path}`, guard(handler));

  // Accounts with a live session token each.
  // a chosen id lets a journey set up people whose ids collide in some derived value
  const accountId = (id) => {
    if (id === undefined) return undefined;
    if (typeof id !== 'string' || !/^[A-Za-z0-9-]{1,64}$/.test(id) || store.get('users', id)) fail(400, 'invalid_request', 'id must be a new account id');
    return id;
  };
  add('POST', '/accounts', (ctx, body) => {
    const email = String(body.email ?? '');
    if (!email.includes('@')) fail(400, 'invalid_email', 'email is required');
    const user = auth.userByEmail(email) ?? auth.createUser({ email, password: body.password ?? 'password123', name: body.name, id: accountId(body.id) });
    return json(200, { user: publicUser(user), token: auth.createSession(user.id) });
  });

  add('POST', '/orgs', (ctx, body) => {
    if (!store.get('users', body.ownerId)) fail(400, 'invalid_request', 'ownerId must name a user');
    const org = model.createOrg({ name: body.name ?? 'Team vault', ownerId: body.ownerId, id: body.id, vaultId: body.vaultId });
    for (const m of body.members ?? []) model.addMember(org.id, m.userId, m.role ?? 'member');
    return json(200, { org, vaultId: org.vaultId });
  });

  // A version of a note's current text, as the server would keep on its own.
  add('POST', '/versions', (ctx, body) => json(200, { version: app.snapshotVersion(String(body.docId ?? ''), body.cause ?? 'auto') }));

  add('POST', '/members', (ctx, body) => {
    if (!model.org(body.orgId) || !store.get('users', body.userId)) fail(400, 'invalid_request', 'orgId and userId must exist');
    return json(200, { member: model.addMember(body.orgId, body.userId, body.role ?? 'member') });
  });

  add('POST', '/projects', (ctx, body) => {
    if (!model.org(body.organizationId) || !store.get('users', body.ownerUserId)) fail(400, 'invalid_request', 'organizationId and ownerUserId must exist');
    const project = model.createProject({ organizationId: body.organizationId, ownerUserId: body.ownerUserId, title: body.title ?? 'Projekt', id: body.id?.toLowerCase() });
    for (const f of body.files ?? []) model.setProjectFile(project.id, f.path, f.contentBase64 !== undefined ? Buffer.from(f.contentBase64, 'base64') : f.content ?? '');
    return json(200, { project, files: model.files(project.id) });
  });

  add('POST', '/grants', (ctx, body) => {
    const id = `${body.resourceType}:${body.resourceId}:${body.principalUserId}`;
    return json(200, { grant: store.put('grants', id, { id, resourceType: body.resourceType, resourceId: body.resourceId, principalUserId: body.principalUserId, permission: body.permission ?? 'view' }) });
  });

  // A teammate's change of a project file (or its removal with `delete`).
  add('POST', '/project-file', (ctx, body) => {
    if (!model.project(body.projectId)) fail(404, 'not_found', 'No such project');
    if (body.delete) {
      model.deleteFile(body.projectId, model.file(body.projectId, body.path).key);
      return json(200, { file: null });
    }
    const content = body.contentBase64 !== undefined ? Buffer.from(body.contentBase64, 'base64') : body.content ?? '';
    return json(200, { file: model.setProjectFile(body.projectId, body.path, content) });
  });

  add('GET', '/project-files', (ctx) => json(200, { files: model.files(ctx.query.get('projectId') ?? '') }));

  // Faults: {method, path, times, status|delayMs|slowBody|drop|dropAfterBytes|stall|raw|mutate|redirect|after}.
  add('POST', '/faults', (ctx, body) => {
    try {
      return json(200, { fault: faults.add(body) });
    } catch (err) {
      return fail(400, 'invalid_fault', err.message);
    }
  });
  add('GET', '/faults', () => json(200, { faults: faults.list() }));
  add('DELETE', '/faults', () => (faults.clear(), empty(204)));

  // An old server: routes answering 404, features missing from /health.
  add('PUT', '/routes-off', (ctx, body) => {
    app.disabledRoutes = Array.isArray(body.paths) ? body.paths.map(String) : [];
    return json(200, { paths: app.disabledRoutes });
  });
  add('PUT', '/features', (ctx, body) => {
    if (!Array.isArray(body.features)) fail(400, 'invalid_request', 'features must be a list');
    app.features = new Set(body.features.map(String));
    return json(200, { features: [...app.features] });
  });

  // Ends a membership (REST 403, tokens 403, vault sockets closed with 4401).
  add('POST', '/revoke-membership', (ctx, body) => json(200, { removed: model.removeMember(body.orgId, body.userId, body.reason ?? 'removed') }));

  // Access to one note for one user: "none", "view" or "edit".
  add('POST', '/access', (ctx, body) => {
    return json(200, { access: model.setNoteAccess(body.vaultId, body.docId, body.userId, body.mode) });
  });

  // Any frame to the vault sockets of a vault (optionally one user's): JSON
  // as `frame`, binary as `binaryBase64`.
  add('POST', '/frames', (ctx, body) => {
    const sent = app.hub.sendRaw(body.vaultId, body.userId, body.frame !== undefined ? JSON.stringify(body.frame) : Buffer.from(body.binaryBase64 ?? '', 'base64'));
    return json(200, { sent });
  });

  // A note with its document text.
  add('POST', '/notes', (ctx, body) => {
    const vault = model.vault(body.vaultId);
    if (!vault || !store.get('users', body.userId)) fail(400, 'invalid_request', 'vaultId and userId must exist');
    return json(200, { note: model.seedNote(vault.id, { relPath: body.relPath, content: body.content ?? '', docId: body.docId, userId: body.userId }) });
  });

  add('GET', '/doc', (ctx) => {
    const vaultId = ctx.query.get('vaultId');
    const docId = ctx.query.get('docId');
    const state = model.docs.state(vaultId, docId);
    return json(200, { text: model.docs.text(vaultId, docId), bytes: state?.length ?? 0 });
  });

  // Knobs: readyListCap (entries per ready list), syncTokenSeconds, backfillHoldAfter (updates sent before a backfill pauses).
  add('PUT', '/settings', (ctx, body) => {
    app.settings = { ...app.settings, ...body };
    return json(200, { settings: app.settings });
  });

  // Paused backfills: how many wait, and letting them go on.
  add('GET', '/backfill-held', () => json(200, { held: app.hub.heldBackfills.length }));
  add('POST', '/backfill-release', () => json(200, { released: app.hub.releaseBackfills() }));

  // The extracted texts clients sent for a vault's blobs, with the path of each.
  add('GET', '/blob-texts', (ctx) => {
    const vaultId = ctx.query.get('vaultId');
    const texts = [...store.all('blobTexts')].map(([id, t]) => ({ blob: store.get('blobs', id), ...t })).filter((t) => t.blob?.vaultId === vaultId);
    return json(200, { texts: texts.map(({ blob, ...t }) => ({ blobId: blob.id, relPath: blob.relPath, ...t })) });
  });

  add('GET', '/log', () => json(200, { requests: app.log }));
  add('DELETE', '/log', () => ((app.log.length = 0), empty(204)));

  add('GET', '/state', () => json(200, { counts: Object.fromEntries([...store.kinds].map(([k, v]) => [k, v.size])) }));
}
