// The agent workspace under /api/tarnel: projects, chats, grants, and the
// project-sync API (manifest, one file by path and revision).
import { randomUUID } from 'node:crypto';
import { rmSync } from 'node:fs';
import { receive } from '../receive.mjs';
import { requireSession } from '../auth.mjs';
import { fail, json, empty, readJson, bytesAnswer, HttpError } from '../http.mjs';
import { MAX_REVISION } from '../model.mjs';

const MAX_FILE = 100 * 1024 * 1024;
const now = () => new Date().toISOString();

const projectView = (p, permission) => ({ id: p.id, organizationId: p.organizationId, ownerUserId: p.ownerUserId, title: p.title, revision: p.revision, permission, createdAt: p.createdAt, updatedAt: p.updatedAt });
const remoteFile = (f) => ({ path: f.path, size: f.size, sha256: f.sha256, revision: f.revision });

function parseRevision(text) {
  if (typeof text !== 'string' || !/^\d{1,10}$/.test(text)) return null;
  const n = Number(text);
  return n <= MAX_REVISION ? n : null;
}

function expectRevision(body, current) {
  if (!Number.isSafeInteger(body.expectedRevision)) fail(400, 'invalid_request', 'expectedRevision is required');
  if (body.expectedRevision !== current) fail(409, 'stale_revision', 'The record changed meanwhile', { revision: current });
}

function requireTitle(title, max = 512) {
  if (typeof title !== 'string' || title.trim() === '' || title.length > max) fail(400, 'invalid_title', 'A title is required');
  return title.trim();
}

// Reads and throws away a request body that will not be used, so the client
// gets its answer instead of a broken connection.
function drain(req, limit = MAX_FILE) {
  return new Promise((ok) => {
    let n = 0;
    req.on('data', (c) => {
      n += c.length;
      if (n > limit) req.destroy();
    });
    req.on('end', ok);
    req.on('close', ok);
    req.on('error', ok);
  });
}

export function registerTarnel(app) {
  const { router, model, store } = app;
  const base = '/api/tarnel';

  // ---- projects
  router.add('GET', `${base}/projects`, (ctx) => {
    const { user } = requireSession(ctx);
    const orgId = ctx.query.get('organizationId');
    if (!orgId) fail(400, 'invalid_request', 'organizationId is required');
    model.requireMember(orgId, user.id);
    const projects = [...store.all('projects').values()].filter((p) => !p.archived && p.organizationId === orgId).map((p) => projectView(p, model.projectPermission(p, user.id))).filter((p) => p.permission);
    return json(200, { projects });
  });

  router.add('GET', `${base}/projects/:id`, (ctx) => {
    const { user } = requireSession(ctx);
    const { project, permission } = model.requireProject(ctx.params.id, user.id);
    return json(200, { project: projectView(project, permission) });
  });

  router.add('POST', `${base}/projects`, async (ctx) => {
    const { user } = requireSession(ctx);
    const orgId = ctx.query.get('organizationId');
    if (!orgId) fail(400, 'invalid_request', 'organizationId is required');
    model.requireMember(orgId, user.id);
    const body = await readJson(ctx);
    const project = model.createProject({ organizationId: orgId, ownerUserId: user.id, title: requireTitle(body.title) });
    return json(201, { project: projectView(project, 'owner') });
  });

  router.add('PATCH', `${base}/projects/:id`, async (ctx) => {
    const { user } = requireSession(ctx);
    const { project, permission } = model.requireProject(ctx.params.id, user.id, { write: true });
    const body = await readJson(ctx);
    expectRevision(body, project.revision);
    const next = store.put('projects', project.id, { ...project, title: body.title !== undefined ? requireTitle(body.title) : project.title, revision: project.revision + 1, updatedAt: now() });
    return json(200, { project: projectView(next, permission) });
  });

  router.add('DELETE', `${base}/projects/:id`, async (ctx) => {
    const { user } = requireSession(ctx);
    const { project } = model.requireProject(ctx.params.id, user.id, { write: true });
    const body = await readJson(ctx);
    expectRevision(body, project.revision);
    store.put('projects', project.id, { ...project, archived: true, revision: project.revision + 1, updatedAt: now() });
    return empty(204);
  });

  // ---- chats
  const chatPermission = (chat, userId) => {
    if (chat.ownerUserId === userId) return 'owner';
    const grant = [...store.all('grants').values()].find((g) => g.resourceType === 'chat' && g.resourceId === chat.id && g.principalUserId === userId);
    if (grant) return grant.permission;
    if (!chat.projectId) return null;
    const project = model.project(chat.projectId);
    if (!project) return null;
    const p = model.projectPermission(project, userId);
    return p === 'owner' ? 'edit' : p;
  };
  const chatView = (chat, permission, full) => {
    const project = chat.projectId ? store.get('projects', chat.projectId) : null;
    const view = { id: chat.id, projectId: chat.projectId, projectTitle: project?.title, ownerUserId: chat.ownerUserId, title: chat.title, revision: chat.revision, permission, modelProfile: chat.modelProfile ?? null, modelId: chat.modelId ?? null, createdAt: chat.createdAt, updatedAt: chat.updatedAt };
    if (full) view.messages = chat.messages;
    return view;
  };
  const requireChat = (id, userId, write = false) => {
    const chat = store.get('chats', id);
    if (!chat || chat.archived || (chat.projectId && !model.project(chat.projectId))) fail(404, 'not_found', 'No such chat');
    const permission = chatPermission(chat, userId);
    if (!permission) fail(403, 'forbidden', 'No access to this chat');
    if (write && permission === 'view') fail(403, 'read_only', 'This chat is read-only for you');
    return { chat, permission };
  };
  const checkMessages = (messages) => {
    if (!Array.isArray(messages) || messages.length > 100000) fail(400, 'invalid_messages', 'messages must be a list');
    for (const m of messages) {
      if (!m || typeof m.id !== 'string' || !['system', 'user', 'assistant', 'tool'].includes(m.role) || typeof m.content !== 'string') fail(400, 'invalid_messages', 'A message is malformed');
    }
    return messages;
  };

  router.add('GET', `${base}/chats`, (ctx) => {
    const { user } = requireSession(ctx);
    const orgId = ctx.query.get('organizationId');
    if (!orgId) fail(400, 'invalid_request', 'organizationId is required');
    model.requireMember(orgId, user.id);
    const chats = [];
    for (const chat of store.all('chats').values()) {
      if (chat.archived || chat.organizationId !== orgId) continue;
      if (chat.projectId && !model.project(chat.projectId)) continue;
      const permission = chatPermission(chat, user.id);
      if (permission) chats.push(chatView(chat, permission, false));
    }
    return json(200, { chats });
  });

  router.add('GET', `${base}/chats/:id`, (ctx) => {
    const { user } = requireSession(ctx);
    const { chat, permission } = requireChat(ctx.params.id, user.id);
    return json(200, { chat: chatView(chat, permission, true) });
  });

  router.add('GET', `${base}/chats/:id/status`, (ctx) => {
    const { user } = requireSession(ctx);
    const { chat, permission } = requireChat(ctx.params.id, user.id);
    return json(200, { chat: chatView(chat, permission, false) });
  });

  router.add('POST', `${base}/projects/:id/chats`, async (ctx) => {
    const { user } = requireSession(ctx);
    const { project } = model.requireProject(ctx.params.id, user.id, { write: true });
    const body = await readJson(ctx);
    const at = now();
    const id = randomUUID();
    const chat = store.put('chats', id, { id, projectId: project.id, organizationId: project.organizationId, ownerUserId: user.id, title: requireTitle(body.title), revision: 1, messages: checkMessages(body.messages ?? []), modelProfile: null, modelId: null, createdAt: at, updatedAt: at, archived: false });
    return json(201, { chat: chatView(chat, 'owner', true) });
  });

  router.add('PATCH', `${base}/chats/:id`, async (ctx) => {
    const { user } = requireSession(ctx);
    const { chat, permission } = requireChat(ctx.params.id, user.id, true);
    const body = await readJson(ctx);
    expectRevision(body, chat.revision);
    const next = { ...chat, revision: chat.revision + 1, updatedAt: now() };
    if (body.title !== undefined) next.title = requireTitle(body.title);
    if (body.messages !== undefined) next.messages = checkMessages(body.messages);
    if (body.modelProfile !== undefined) next.modelProfile = body.modelProfile;
    if (body.modelId !== undefined) next.modelId = body.modelId;
    store.put('chats', chat.id, next);
    return json(200, { chat: chatView(next, permission, true) });
  });

  router.add('DELETE', `${base}/chats/:id`, async (ctx) => {
    const { user } = requireSession(ctx);
    const { chat } = requireChat(ctx.params.id, user.id, true);
    const body = await readJson(ctx);
    expectRevision(body, chat.revision);
    store.put('chats', chat.id, { ...chat, archived: true, revision: chat.revision + 1, updatedAt: now() });
    return empty(204);
  });

  // ---- grants (only the owner of a resource shares it)
  const requireOwned = (type, id, userId) => {
    if (type === 'project') {
      const { project, permission } = model.requireProject(id, userId);
      if (permission !== 'owner') fail(403, 'forbidden', 'Only the owner can share this');
      return project;
    }
    if (type === 'chat') {
      const { chat, permission } = requireChat(id, userId);
      if (permission !== 'owner') fail(403, 'forbidden', 'Only the owner can share this');
      return chat;
    }
    return fail(400, 'invalid_request', 'resourceType must be project or chat');
  };
  router.add('GET', `${base}/grants`, (ctx) => {
    const { user } = requireSession(ctx);
    const type = ctx.query.get('resourceType');
    const id = ctx.query.get('resourceId');
    requireOwned(type, id, user.id);
    const grants = [...store.all('grants').values()].filter((g) => g.resourceType === type && g.resourceId === id);
    return json(200, { grants });
  });
  router.add('POST', `${base}/grants`, async (ctx) => {
    const { user } = requireSession(ctx);
    const body = await readJson(ctx);
    const resource = requireOwned(body.resourceType, body.resourceId, user.id);
    if (!['view', 'edit'].includes(body.permission)) fail(400, 'invalid_request', 'permission must be view or edit');
    if (!store.get('users', body.principalUserId)) fail(404, 'not_found', 'No such user');
    const orgId = resource.organizationId;
    if (orgId && !model.member(orgId, body.principalUserId)) fail(400, 'not_a_member', 'The user is not a member of this organisation');
    const existing = [...store.all('grants').values()].find((g) => g.resourceType === body.resourceType && g.resourceId === body.resourceId && g.principalUserId === body.principalUserId);
    const id = existing?.id ?? randomUUID();
    const grant = store.put('grants', id, { id, resourceType: body.resourceType, resourceId: body.resourceId, principalUserId: body.principalUserId, permission: body.permission });
    return json(201, { grant });
  });
  router.add('DELETE', `${base}/grants/:id`, (ctx) => {
    const { user } = requireSession(ctx);
    const grant = store.get('grants', ctx.params.id);
    if (!grant) fail(404, 'not_found', 'No such grant');
    requireOwned(grant.resourceType, grant.resourceId, user.id);
    store.remove('grants', grant.id);
    return empty(204);
  });

  // ---- project-sync API
  router.add('GET', `${base}/projects/:id/files`, (ctx) => {
    const { user } = requireSession(ctx);
    const { project } = model.requireProject(ctx.params.id, user.id);
    return json(200, { files: model.files(project.id).map(remoteFile) });
  });

  const fileTarget = (ctx, write) => {
    const { user } = requireSession(ctx);
    const { project } = model.requireProject(ctx.params.id, user.id, { write });
    const path = ctx.query.get('path');
    const expected = parseRevision(ctx.query.get('expectedRevision'));
    if (expected === null) fail(400, 'invalid_revision', 'expectedRevision must be a decimal revision');
    const { key, file } = model.file(project.id, path ?? '');
    return { project, path, key, file, expected };
  };

  router.add('GET', `${base}/projects/:id/file`, (ctx) => {
    const { project, file, expected } = fileTarget(ctx, false);
    if (!file) fail(404, 'not_found', 'No such file');
    if (file.revision !== expected) fail(409, 'stale_revision', 'The file has another revision', { revision: file.revision });
    return bytesAnswer(200, store.readBlob(file.sha256), { 'x-file-revision': String(file.revision), 'x-file-sha256': file.sha256 });
  });

  router.add('DELETE', `${base}/projects/:id/file`, (ctx) => {
    const { project, key, file, expected } = fileTarget(ctx, true);
    if (!file) fail(404, 'not_found', 'No such file');
    if (file.revision !== expected) fail(409, 'stale_revision', 'The file has another revision', { revision: file.revision });
    model.deleteFile(project.id, key);
    return empty(204);
  });

  router.add('PUT', `${base}/projects/:id/file`, async (ctx) => {
    const { req } = ctx;
    let target;
    try {
      target = fileTarget(ctx, true);
      const headerRevision = parseRevision(req.headers['x-file-revision']);
      if (headerRevision === null || headerRevision !== target.expected) fail(400, 'invalid_revision', 'x-file-revision must equal expectedRevision');
      if (!/^[0-9a-f]{64}$/.test(req.headers['x-file-sha256'] ?? '')) fail(400, 'invalid_sha256', 'x-file-sha256 must be 64 lower-case hexadecimal digits');
      const length = req.headers['content-length'];
      if (!/^\d+$/.test(length ?? '')) fail(411, 'length_required', 'Content-Length is required');
      if (Number(length) > MAX_FILE) fail(413, 'file_too_large', 'A project file may hold at most 100 MiB');
      checkRevision(target.file, target.expected);
    } catch (err) {
      if (err instanceof HttpError && err.status !== 413) await drain(req);
      throw err;
    }
    const announced = Number(req.headers['content-length']);
    const received = await receive(ctx, store, announced);
    if (!received) return null; // the body was cut off: nothing is kept, nobody to answer
    if (received.sha256 !== req.headers['x-file-sha256']) {
      rmSync(received.tmp, { force: true });
      fail(400, 'sha256_mismatch', 'The body does not have the announced SHA-256');
    }
    const { project, path, key } = target;
    const current = model.file(project.id, path).file;
    try {
      checkRevision(current, target.expected);
    } catch (err) {
      rmSync(received.tmp, { force: true });
      throw err;
    }
    store.adoptBlob(received.tmp, received.sha256);
    const record = model.commitFile(project.id, path, key, { sha256: received.sha256, size: announced });
    return json(record.revision === 1 ? 201 : 200, { file: remoteFile(record) });
  });

  function checkRevision(file, expected) {
    if (expected === 0 ? file : !file || file.revision !== expected) {
      fail(409, 'stale_revision', 'The file has another revision', { revision: file?.revision ?? 0 });
    }
    if (expected >= MAX_REVISION) fail(409, 'revision_exhausted', 'The file cannot take another revision');
  }
}
