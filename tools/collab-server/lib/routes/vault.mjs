// Vaults, their registry (folders, notes, file rows with tombstones), the
// batch routes, organisations' members and invitations.
import { randomUUID, randomBytes } from 'node:crypto';
import { requireSession } from '../auth.mjs';
import { fail, json, empty, readJson } from '../http.mjs';
import { MAX_DOC_BYTES } from '../docs.mjs';

const noteView = (n) => ({ id: n.id, docId: n.docId, vaultId: n.vaultId, relPath: n.relPath, title: n.title, folderId: n.folderId, createdBy: n.createdBy, createdAt: n.createdAt, updatedAt: n.updatedAt, lastEditedAt: n.lastEditedAt, lastEditedBy: n.lastEditedBy, lastEditedByName: n.lastEditedByName, color: n.color ?? null });
const folderView = (f) => ({ id: f.id, vaultId: f.vaultId, name: f.name, path: f.path, parentId: f.parentId, createdBy: f.createdBy, createdAt: f.createdAt, updatedAt: f.updatedAt, color: f.color ?? null });
// An item colour is a short palette id, or null to clear it.
const colorOf = (body, current) => (body.color === undefined ? current ?? null : typeof body.color === 'string' && /^[a-z]{1,32}$/.test(body.color) ? body.color : null);
const fileView = (f) => ({ id: f.id, docId: f.id, vaultId: f.vaultId, relPath: f.relPath, path: f.relPath, sha256: f.sha256 ?? null, size: f.size ?? null, mime: f.mime ?? null, createdBy: f.createdBy, createdAt: f.createdAt });
const orgView = (o) => ({ id: o.id, name: o.name, slug: o.slug, logo: o.logo ?? null, createdAt: o.createdAt, vaultId: o.vaultId });
const PAGE_MAX = 5000;

// A path of the vault tree as the server accepts it.
export function checkVaultPath(path) {
  if (typeof path !== 'string' || path.length < 1 || path.length > 1024 || path.startsWith('/') || path.includes('\\')) return false;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(path)) return false;
  return path.split('/').every((s) => s && s !== '.' && s !== '..' && !s.startsWith('.') && s.length <= 255);
}

const decodeState = (b64) => {
  if (typeof b64 !== 'string' || b64 === '') return null;
  const bytes = Buffer.from(b64, 'base64');
  return bytes.length ? new Uint8Array(bytes) : null;
};

export function registerVault(app) {
  const { router, model, store } = app;
  const docs = model.docs;

  const session = (ctx) => requireSession(ctx);
  const vaultFor = (ctx, vaultId) => {
    const { user } = session(ctx);
    if (!vaultId) fail(400, 'invalid_request', 'vaultId is required');
    const { vault, member } = model.requireVault(vaultId, user.id);
    return { user, vault, member };
  };
  const requireWriter = (member) => {
    if (member.role === 'viewer') fail(403, 'no_write_access', 'You may only read this vault');
  };
  const checkRoot = (vault, relPath) => {
    if (vault.rootFrozen && !relPath.includes('/')) fail(403, 'root_frozen', 'The top of this vault is frozen');
  };
  const noteFor = (ctx, docId, { write = false } = {}) => {
    const { user } = session(ctx);
    const note = model.note(docId);
    if (!note) fail(404, 'unknown_note', 'No such note');
    model.requireVault(note.vaultId, user.id);
    const access = model.noteAccess(note.vaultId, note.id, user.id);
    if (access === 'none') fail(403, 'not_readable', 'No access to this note');
    if (write && access !== 'edit') fail(403, 'no_write_access', 'This note is read-only for you');
    return { user, note, access };
  };
  const folderIdFor = (vaultId, relPath) => {
    const parent = relPath.includes('/') ? relPath.slice(0, relPath.lastIndexOf('/')) : null;
    return parent ? model.folderAt(vaultId, parent)?.id ?? null : null;
  };

  // ---- vaults
  router.add('GET', '/api/vaults', (ctx) => {
    const { user } = session(ctx);
    const vaults = model.orgsOf(user.id).map((o) => {
      const v = model.vault(o.vaultId);
      return { id: v.id, organizationId: o.id, name: v.name, createdAt: v.createdAt, settings: v.settings ?? {}, role: model.member(o.id, user.id)?.role };
    });
    return json(200, { vaults });
  });
  router.add('POST', '/api/vaults', async (ctx) => {
    const { user } = session(ctx);
    const body = await readJson(ctx);
    const org = model.createOrg({ name: String(body.name ?? 'Vault'), ownerId: user.id });
    return json(201, { vault: { ...model.vault(org.vaultId) }, organization: orgView(org) });
  });
  router.add('PATCH', '/api/vaults/:vaultId', async (ctx) => {
    const { vault, member } = vaultFor(ctx, ctx.params.vaultId);
    if (!['owner', 'admin'].includes(member.role)) fail(403, 'forbidden', 'Only owners and admins change vault settings');
    const body = await readJson(ctx);
    const next = store.put('vaults', vault.id, { ...vault, settings: { ...(vault.settings ?? {}), ...(body.settings ?? body) }, rootFrozen: typeof body.rootFrozen === 'boolean' ? body.rootFrozen : vault.rootFrozen });
    return json(200, { vault: next });
  });

  // ---- folders
  router.add('GET', '/api/folders', (ctx) => {
    const { vault } = vaultFor(ctx, ctx.query.get('vaultId'));
    return json(200, { folders: model.foldersOf(vault.id).map(folderView), tombstones: model.foldersOf(vault.id, { deleted: true }).map((f) => f.id) });
  });
  router.add('POST', '/api/folders', async (ctx) => {
    const body = await readJson(ctx);
    const { user, vault, member } = vaultFor(ctx, body.vaultId);
    requireWriter(member);
    if (!checkVaultPath(body.path)) fail(400, 'invalid_path', 'Unsafe folder path');
    checkRoot(vault, body.path);
    const { folder, status } = model.createFolder(vault.id, { path: body.path, name: body.name, parentId: body.parentId ?? folderIdFor(vault.id, body.path), userId: user.id });
    return json(status === 'created' ? 201 : 200, { ...folderView(folder), status });
  });
  router.add('PATCH', '/api/folders/:folderId', async (ctx) => {
    const folder = store.get('folders', ctx.params.folderId);
    if (!folder || folder.deletedAt) fail(404, 'unknown_folder', 'No such folder');
    const { member } = vaultFor(ctx, folder.vaultId);
    requireWriter(member);
    const body = await readJson(ctx);
    const path = body.path ?? folder.path;
    if (!checkVaultPath(path)) fail(400, 'invalid_path', 'Unsafe folder path');
    const next = store.put('folders', folder.id, { ...folder, path, name: body.name ?? path.split('/').pop(), parentId: body.parentId !== undefined ? body.parentId : folder.parentId, color: colorOf(body, folder.color), updatedAt: new Date().toISOString() });
    if (path !== folder.path) {
      // Everything under the folder moves with it.
      for (const f of model.foldersOf(folder.vaultId)) if (f.path.startsWith(folder.path + '/')) store.put('folders', f.id, { ...f, path: path + f.path.slice(folder.path.length) });
      for (const n of model.notesOf(folder.vaultId)) if (n.relPath.startsWith(folder.path + '/')) store.put('notes', n.id, { ...n, relPath: path + n.relPath.slice(folder.path.length) });
    }
    model.changed(folder.vaultId, 'folder');
    return json(200, folderView(next));
  });
  router.add('DELETE', '/api/folders/:folderId', (ctx) => {
    const folder = store.get('folders', ctx.params.folderId);
    if (!folder || folder.deletedAt) fail(404, 'unknown_folder', 'No such folder');
    const { user, member } = vaultFor(ctx, folder.vaultId);
    requireWriter(member);
    const admin = ['owner', 'admin'].includes(member.role);
    const inside = (p) => p === folder.path || p.startsWith(folder.path + '/');
    if (!admin && model.notesOf(folder.vaultId).some((n) => inside(n.relPath) && n.createdBy !== user.id)) fail(403, 'folder_has_others_items', 'The folder holds items of others');
    const at = new Date().toISOString();
    for (const f of model.foldersOf(folder.vaultId)) if (inside(f.path)) store.put('folders', f.id, { ...f, deletedAt: at });
    for (const n of model.notesOf(folder.vaultId)) if (inside(n.relPath)) store.put('notes', n.id, { ...n, deletedAt: at, deletedBy: user.id });
    model.changed(folder.vaultId, 'folder');
    return empty(204);
  });

  // ---- notes: the registry pages
  router.add('GET', '/api/notes', (ctx) => {
    const { user, vault, member } = vaultFor(ctx, ctx.query.get('vaultId'));
    // Without a limit the whole registry comes in one answer (the unpaged listing).
    const limit = ctx.query.has('limit') ? Math.min(PAGE_MAX, Math.max(1, Number(ctx.query.get('limit')) || 1000)) : Infinity;
    const after = ctx.query.get('after');
    let hidden = false;
    const all = model.notesOf(vault.id).sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    const readable = all.filter((n) => {
      const ok = model.canRead(vault.id, n.id, user.id);
      if (!ok) hidden = true;
      return ok;
    });
    const start = after ? readable.findIndex((n) => n.id > after) : 0;
    const page = start < 0 ? [] : readable.slice(start, start + limit);
    const body = { notes: page.map(noteView) };
    if (start >= 0 && start + limit < readable.length) body.nextAfter = page[page.length - 1].id;
    body.tombstones = model.notesOf(vault.id, { deleted: true }).map((n) => n.id);
    body.hiddenContent = hidden;
    body.canCreateRoot = member.role !== 'viewer' && !vault.rootFrozen;
    return json(200, body);
  });

  router.add('POST', '/api/notes', async (ctx) => {
    const body = await readJson(ctx, 16 * 1024 * 1024);
    const { user, vault, member } = vaultFor(ctx, body.vaultId);
    requireWriter(member);
    const relPath = body.relPath ?? body.rel_path;
    if (!checkVaultPath(relPath)) fail(400, 'invalid_rel_path', 'Unsafe note path');
    checkRoot(vault, relPath);
    const state = decodeState(body.state);
    if (state && state.length > MAX_DOC_BYTES) fail(413, 'too_large', 'The state is above 10 MiB');
    const { note, status, seeded } = model.createNote(vault.id, { relPath, title: body.title, folderId: body.folderId ?? folderIdFor(vault.id, relPath), docId: body.docId, userId: user.id, state });
    const answer = { ...noteView(note), status };
    if (state) Object.assign(answer, seededVerdict(vault.id, note, state, status, seeded));
    return json(status === 'created' ? 201 : 200, answer);
  });

  // What became of a sent first state.
  function seededVerdict(vaultId, note, state, status, seeded) {
    if (status === 'created' && seeded) return { seeded: true, content: 'applied', sv: Buffer.from(docs.stateVector(vaultId, note.id)).toString('base64') };
    if (docs.covers(vaultId, note.id, state)) return { seeded: true, content: 'covered', sv: Buffer.from(docs.stateVector(vaultId, note.id)).toString('base64') };
    return { seeded: false, content: 'conflict' };
  }

  router.add('PATCH', '/api/notes/:docId', async (ctx) => {
    const { note } = noteFor(ctx, ctx.params.docId, { write: true });
    const body = await readJson(ctx);
    const fields = {};
    const relPath = body.relPath ?? body.rel_path;
    if (relPath !== undefined) {
      if (!checkVaultPath(relPath)) fail(400, 'invalid_rel_path', 'Unsafe note path');
      const other = model.noteAt(note.vaultId, relPath);
      if (other && other.id !== note.id) fail(409, 'path_taken', 'Another note has this path');
      fields.relPath = relPath;
      fields.folderId = body.folderId !== undefined ? body.folderId : folderIdFor(note.vaultId, relPath);
    }
    if (typeof body.title === 'string') fields.title = body.title;
    if (body.color !== undefined) fields.color = colorOf(body, note.color);
    const next = model.updateNote(note, fields);
    if (body.color !== undefined) model.changed(note.vaultId, 'note');
    return json(200, noteView(next));
  });

  const deleteOne = (user, member, note) => {
    if (!['owner', 'admin'].includes(member.role) && note.createdBy !== user.id) fail(403, 'delete_not_creator', 'Only the person who created this, or an admin, can delete it');
    model.deleteNote(note, user.id);
  };
  router.add('DELETE', '/api/notes/:docId', (ctx) => {
    const { user, note } = noteFor(ctx, ctx.params.docId, { write: true });
    deleteOne(user, model.member(model.vault(note.vaultId).organizationId, user.id), note);
    return empty(204);
  });

  router.add('POST', '/api/vaults/:vaultId/notes/confirm-empty', async (ctx) => {
    const { vault } = vaultFor(ctx, ctx.params.vaultId);
    const body = await readJson(ctx);
    const confirmed = (body.docIds ?? []).filter((id) => model.note(id)?.vaultId === vault.id && docs.isEmpty(vault.id, id));
    return json(200, { confirmed });
  });

  router.add('POST', '/api/vaults/:vaultId/access-check', async (ctx) => {
    const { user, vault } = vaultFor(ctx, ctx.params.vaultId);
    const body = await readJson(ctx);
    if (!Array.isArray(body.docIds) || body.docIds.length > 2000) fail(400, 'invalid_request', 'docIds: at most 2,000 ids');
    return json(200, { none: body.docIds.filter((id) => !model.canRead(vault.id, id, user.id)) });
  });

  // ---- trash of the vault
  router.add('GET', '/api/vaults/:vaultId/trash', (ctx) => {
    const { vault } = vaultFor(ctx, ctx.params.vaultId);
    // deleted notes stay 30 days before they are purged
    const purgeAt = (n) => new Date(Date.parse(n.deletedAt) + 30 * 24 * 3600 * 1000).toISOString();
    const items = model.notesOf(vault.id, { deleted: true })
      .map((n) => ({ ...noteView(n), deletedAt: n.deletedAt, deletedBy: n.deletedBy ?? null, purgeAt: purgeAt(n) }));
    return json(200, { items: items.slice(0, 1000), truncated: items.length > 1000 });
  });
  router.add('GET', '/api/notes/:docId/trash-content', (ctx) => {
    const { user } = session(ctx);
    const note = model.note(ctx.params.docId);
    if (!note || !note.deletedAt) fail(404, 'unknown_note', 'No such deleted note');
    model.requireVault(note.vaultId, user.id);
    return json(200, { docId: note.id, relPath: note.relPath, content: docs.text(note.vaultId, note.id) });
  });
  router.add('POST', '/api/notes/:docId/restore', (ctx) => {
    const { user } = session(ctx);
    const note = model.note(ctx.params.docId);
    if (!note || !note.deletedAt) fail(404, 'unknown_note', 'No such deleted note');
    requireWriter(model.requireVault(note.vaultId, user.id).member);
    if (model.noteAt(note.vaultId, note.relPath)) fail(409, 'path_taken', 'Another note has this path');
    const next = store.put('notes', note.id, { ...note, deletedAt: null, deletedBy: null });
    model.changed(note.vaultId, 'note');
    return json(200, noteView(next));
  });

  // ---- file rows
  router.add('GET', '/api/files', (ctx) => {
    const { vault } = vaultFor(ctx, ctx.query.get('vaultId'));
    return json(200, { files: model.filesOf(vault.id).map(fileView) });
  });
  const registerFileRow = (vaultId, userId, { relPath, id, sha256, size, mime }) => {
    if (!checkVaultPath(relPath)) return { status: 'error', code: 'invalid_rel_path' };
    const existing = model.fileAt(vaultId, relPath);
    if (existing) return { status: 'adopted', file: existing };
    if (id) {
      const byId = store.get('files', id);
      if (byId && byId.vaultId === vaultId && !byId.deletedAt) {
        const moved = store.put('files', id, { ...byId, relPath });
        // the row's bytes are listed where the row now is
        for (const b of store.all('blobs').values()) if (b.docId === id) store.put('blobs', b.id, { ...b, relPath });
        model.changed(vaultId, 'file');
        return { status: 'adopted', file: moved };
      }
    }
    const fileId = typeof id === 'string' && /^[A-Za-z0-9_-]{1,128}$/.test(id) && !store.get('files', id) ? id : randomUUID();
    const file = store.put('files', fileId, { id: fileId, vaultId, relPath, sha256: sha256 ?? null, size: size ?? null, mime: mime ?? null, createdBy: userId, createdAt: new Date().toISOString(), deletedAt: null });
    model.changed(vaultId, 'file');
    return { status: 'created', file };
  };
  router.add('POST', '/api/files', async (ctx) => {
    const body = await readJson(ctx);
    const { user, vault, member } = vaultFor(ctx, body.vaultId);
    requireWriter(member);
    const r = registerFileRow(vault.id, user.id, { relPath: body.path ?? body.relPath, id: body.docId ?? body.id });
    if (r.status === 'error') fail(400, r.code, 'Unsafe file path');
    return json(r.status === 'created' ? 201 : 200, { ...fileView(r.file), status: r.status });
  });
  router.add('DELETE', '/api/files/:fileId', (ctx) => {
    const file = store.get('files', ctx.params.fileId);
    if (!file || file.deletedAt) fail(404, 'unknown_file', 'No such file row');
    const { member } = vaultFor(ctx, file.vaultId);
    requireWriter(member);
    store.put('files', file.id, { ...file, deletedAt: new Date().toISOString() });
    model.changed(file.vaultId, 'file');
    return empty(204);
  });
  router.add('GET', '/api/vaults/:vaultId/file-tombstones', (ctx) => {
    const { vault } = vaultFor(ctx, ctx.params.vaultId);
    return json(200, { ids: model.filesOf(vault.id, { deleted: true }).map((f) => f.id) });
  });

  // ---- batches
  const items = (body, max) => {
    const list = body.items ?? body.docIds;
    if (!Array.isArray(list) || list.length > max) fail(400, 'invalid_request', `items: a list of at most ${max}`);
    return list;
  };
  router.add('POST', '/api/vaults/:vaultId/folders/batch', async (ctx) => {
    const { user, vault, member } = vaultFor(ctx, ctx.params.vaultId);
    requireWriter(member);
    const results = items(await readJson(ctx), 500).map((item) => {
      const path = item.path ?? item.relPath;
      if (!checkVaultPath(path)) return { path, status: 'error', code: 'invalid_path', error: 'Unsafe folder path' };
      if (vault.rootFrozen && !path.includes('/')) return { path, status: 'error', code: 'root_frozen', error: 'The top of this vault is frozen' };
      const { folder, status } = model.createFolder(vault.id, { path, name: item.name, parentId: folderIdFor(vault.id, path), userId: user.id });
      return { path, id: folder.id, status };
    });
    return json(200, { results });
  });
  router.add('POST', '/api/vaults/:vaultId/notes/batch', async (ctx) => {
    const { user, vault, member } = vaultFor(ctx, ctx.params.vaultId);
    requireWriter(member);
    const results = items(await readJson(ctx, 64 * 1024 * 1024), 200).map((item) => {
      const relPath = item.relPath;
      if (!checkVaultPath(relPath)) return { relPath, status: 'error', code: 'invalid_rel_path', error: 'Unsafe note path' };
      if (vault.rootFrozen && !relPath.includes('/')) return { relPath, status: 'error', code: 'root_frozen', error: 'The top of this vault is frozen' };
      const state = decodeState(item.state);
      if (state && state.length > MAX_DOC_BYTES) return { relPath, status: 'error', code: 'too_large', error: 'The state is above 10 MiB' };
      const folderId = item.folderPath ? model.folderAt(vault.id, item.folderPath)?.id ?? null : folderIdFor(vault.id, relPath);
      const { note, status, seeded } = model.createNote(vault.id, { relPath, title: item.title, folderId, docId: item.docId, userId: user.id, state });
      const r = { relPath: note.relPath, docId: note.id, id: note.id, status };
      if (state) Object.assign(r, seededVerdict(vault.id, note, state, status, seeded));
      return r;
    });
    return json(200, { results });
  });
  router.add('POST', '/api/vaults/:vaultId/files/batch', async (ctx) => {
    const { user, vault, member } = vaultFor(ctx, ctx.params.vaultId);
    requireWriter(member);
    const results = items(await readJson(ctx), 200).map((item) => {
      const r = registerFileRow(vault.id, user.id, { relPath: item.relPath, id: item.fileId, sha256: item.sha256, size: item.size, mime: item.mime });
      if (r.status === 'error') return { relPath: item.relPath, id: null, status: 'error', code: r.code, error: 'Unsafe file path' };
      return { relPath: r.file.relPath, id: r.file.id, status: r.status, code: null, error: null };
    });
    return json(200, { results });
  });
  router.add('POST', '/api/vaults/:vaultId/notes/delete-batch', async (ctx) => {
    const { user, vault, member } = vaultFor(ctx, ctx.params.vaultId);
    const results = items(await readJson(ctx), 200).map((docId) => {
      const note = model.note(docId);
      if (!note || note.vaultId !== vault.id || note.deletedAt) return { docId, status: 'error', code: 'unknown_note' };
      if (model.noteAccess(vault.id, docId, user.id) !== 'edit') return { docId, status: 'error', code: 'no_write_access' };
      try {
        deleteOne(user, member, note);
        return { docId, status: 'deleted' };
      } catch (err) {
        return { docId, status: 'error', code: err.code, error: err.message };
      }
    });
    return json(200, { results });
  });

  // ---- organisation status, members, invitations
  router.add('GET', '/api/orgs/:orgId/status', (ctx) => {
    const { user } = session(ctx);
    const member = model.requireMember(ctx.params.orgId, user.id);
    const org = model.org(ctx.params.orgId);
    return json(200, { orgId: org.id, name: org.name, role: member.role, vaultId: org.vaultId });
  });
  router.add('POST', '/api/orgs/membership-check', async (ctx) => {
    const { user } = session(ctx);
    const body = await readJson(ctx);
    const ids = Array.isArray(body.orgIds) ? body.orgIds : [];
    return json(200, { members: ids.filter((id) => model.member(id, user.id)), removed: ids.filter((id) => !model.member(id, user.id)) });
  });
  const manager = (ctx, orgId) => {
    const { user } = session(ctx);
    const member = model.requireMember(orgId, user.id);
    if (!['owner', 'admin'].includes(member.role)) fail(403, 'forbidden', 'Only owners and admins manage members');
    return { user, member };
  };
  const memberView = (m) => {
    const u = store.get('users', m.userId);
    return { id: m.id, userId: m.userId, organizationId: m.organizationId, role: m.role, createdAt: m.createdAt, name: u?.name ?? null, email: u?.email ?? null, image: u?.image ?? null };
  };
  router.add('GET', '/api/orgs/:orgId/members/overview', (ctx) => {
    const { user } = session(ctx);
    const member = model.requireMember(ctx.params.orgId, user.id);
    const invitations = [...store.all('invitations').values()].filter((i) => i.organizationId === ctx.params.orgId && i.status === 'pending');
    return json(200, { members: model.membersOf(ctx.params.orgId).map(memberView), invitations, canManage: ['owner', 'admin'].includes(member.role) });
  });
  router.add('DELETE', '/api/orgs/:orgId/members/:userId', (ctx) => {
    manager(ctx, ctx.params.orgId);
    const target = model.member(ctx.params.orgId, ctx.params.userId);
    if (!target) fail(404, 'not_a_member', 'No such member');
    if (target.role === 'owner') fail(403, 'forbidden', 'The owner cannot be removed');
    model.removeMember(ctx.params.orgId, ctx.params.userId, 'removed');
    return empty(204);
  });
  router.add('PATCH', '/api/orgs/:orgId/members/:userId', async (ctx) => {
    manager(ctx, ctx.params.orgId);
    const body = await readJson(ctx);
    if (!['admin', 'member', 'viewer'].includes(body.role)) fail(400, 'invalid_role', 'role must be admin, member or viewer');
    const target = model.member(ctx.params.orgId, ctx.params.userId);
    if (!target) fail(404, 'not_a_member', 'No such member');
    const next = model.addMember(ctx.params.orgId, ctx.params.userId, body.role);
    model.events.emit('access-changed', { vaultId: model.org(ctx.params.orgId).vaultId, userId: ctx.params.userId, docIds: [] });
    return json(200, memberView(next));
  });
  router.add('POST', '/api/orgs/:orgId/leave', (ctx) => {
    const { user } = session(ctx);
    const m = model.requireMember(ctx.params.orgId, user.id);
    if (m.role === 'owner') fail(403, 'forbidden', 'The owner cannot leave');
    model.removeMember(ctx.params.orgId, user.id, 'left');
    return json(200, { left: true });
  });
  router.add('DELETE', '/api/orgs/:orgId', (ctx) => {
    const { user } = session(ctx);
    const m = model.requireMember(ctx.params.orgId, user.id);
    if (m.role !== 'owner') fail(403, 'forbidden', 'Only the owner deletes the vault');
    for (const member of model.membersOf(ctx.params.orgId)) model.removeMember(ctx.params.orgId, member.userId, 'removed');
    store.remove('orgs', ctx.params.orgId);
    return empty(204);
  });

  const inviteView = (i) => {
    const org = model.org(i.organizationId);
    return { id: i.id, organizationId: i.organizationId, organizationName: org?.name ?? null, email: i.email, role: i.role, status: i.status, inviterId: i.inviterId, expiresAt: i.expiresAt, createdAt: i.createdAt };
  };
  const invite = (user, orgId, email, role = 'member') => {
    const id = randomUUID();
    const inv = store.put('invitations', id, { id, organizationId: orgId, email: String(email).toLowerCase(), role, status: 'pending', inviterId: user.id, createdAt: new Date().toISOString(), expiresAt: new Date(Date.now() + 7 * 86400e3).toISOString() });
    model.events.emit('invitation', inv);
    return inv;
  };
  router.add('POST', '/api/auth/organization/invite-member', async (ctx) => {
    const body = await readJson(ctx);
    const { user } = manager(ctx, body.organizationId);
    if (typeof body.email !== 'string' || !body.email.includes('@')) fail(400, 'invalid_email', 'email is required');
    return json(200, inviteView(invite(user, body.organizationId, body.email, body.role)));
  });
  router.add('POST', '/api/orgs/:orgId/invitations', async (ctx) => {
    const { user } = manager(ctx, ctx.params.orgId);
    const body = await readJson(ctx);
    const emails = Array.isArray(body.emails) ? body.emails : (body.invitations ?? []).map((i) => i.email);
    // one result per address, as the batch routes answer; the stand-in sends no mail
    const results = emails.map((e) => {
      if (typeof e !== 'string' || !e.includes('@')) return { email: String(e), invitationId: null, emailed: false, error: 'invalid email' };
      const inv = invite(user, ctx.params.orgId, e, body.role);
      return { email: inv.email, invitationId: inv.id, emailed: false, invitation: inviteView(inv) };
    });
    return json(200, { results, invitations: results.filter((r) => r.invitation).map((r) => r.invitation) });
  });
  router.add('GET', '/api/auth/organization/list-invitations', (ctx) => {
    const { user, session: s } = session(ctx);
    const orgId = ctx.query.get('organizationId') ?? s.activeOrganizationId;
    model.requireMember(orgId, user.id);
    return json(200, [...store.all('invitations').values()].filter((i) => i.organizationId === orgId).map(inviteView));
  });
  const mine = (ctx) => {
    const { user } = session(ctx);
    return [...store.all('invitations').values()].filter((i) => i.email === user.email && i.status === 'pending').map(inviteView);
  };
  router.add('GET', '/api/invitations/mine', (ctx) => json(200, { invitations: mine(ctx) }));
  router.add('GET', '/api/auth/organization/list-user-invitations', (ctx) => json(200, mine(ctx)));
  router.add('GET', '/api/invitations/:id/preview', (ctx) => {
    const inv = store.get('invitations', ctx.params.id);
    if (!inv) fail(404, 'not_found', 'No such invitation');
    return json(200, inviteView(inv));
  });
  router.add('POST', '/api/invitations/:id/send', (ctx) => {
    manager(ctx, store.get('invitations', ctx.params.id)?.organizationId ?? fail(404, 'not_found', 'No such invitation'));
    return json(200, { sent: false, reason: 'the stand-in sends no mail' });
  });
  const answerInvitation = (status) => async (ctx) => {
    const { user } = session(ctx);
    const body = await readJson(ctx);
    const inv = store.get('invitations', body.invitationId);
    if (!inv || inv.status !== 'pending') fail(404, 'not_found', 'No such invitation');
    if (status === 'canceled') manager(ctx, inv.organizationId);
    else if (inv.email !== user.email) fail(403, 'forbidden', 'This invitation is for someone else');
    const next = store.put('invitations', inv.id, { ...inv, status });
    if (status === 'accepted') model.addMember(inv.organizationId, user.id, inv.role);
    model.events.emit('invitation-gone', next);
    return json(200, { invitation: inviteView(next), member: status === 'accepted' ? memberView(model.member(inv.organizationId, user.id)) : null });
  };
  router.add('POST', '/api/auth/organization/accept-invitation', answerInvitation('accepted'));
  router.add('POST', '/api/auth/organization/reject-invitation', answerInvitation('rejected'));
  router.add('POST', '/api/auth/organization/cancel-invitation', answerInvitation('canceled'));

  // Eight capital letters and digits, as people type them.
  const joinCode = () => [...randomBytes(8)].map((b) => 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789'[b % 32]).join('');
  router.add('GET', '/api/orgs/join-code', (ctx) => {
    const { user, session: s } = session(ctx);
    const orgId = ctx.query.get('orgId') ?? ctx.query.get('organizationId') ?? s.activeOrganizationId;
    manager(ctx, orgId);
    const existing = [...store.all('joinCodes').entries()].find(([, v]) => v.orgId === orgId);
    const code = existing?.[0] ?? joinCode();
    if (!existing) store.put('joinCodes', code, { orgId, createdBy: user.id });
    return json(200, { code, orgId });
  });
  router.add('POST', '/api/orgs/join', async (ctx) => {
    const { user } = session(ctx);
    const body = await readJson(ctx);
    const record = store.get('joinCodes', String(body.code ?? ''));
    if (!record) fail(404, 'invalid_code', 'Unknown join code');
    if (!model.member(record.orgId, user.id)) model.addMember(record.orgId, user.id, 'member');
    return json(200, { orgId: record.orgId, vaultId: model.org(record.orgId).vaultId, organization: orgView(model.org(record.orgId)) });
  });

  router.add('GET', '/api/resolve-access', (ctx) => {
    const { user } = session(ctx);
    const docId = ctx.query.get('resourceId');
    const note = model.note(docId ?? '');
    if (!note) fail(404, 'unknown_note', 'No such note');
    const org = model.org(model.vault(note.vaultId).organizationId);
    model.requireMember(org.id, user.id);
    return json(200, { members: model.membersOf(org.id).map((m) => ({ ...memberView(m), mode: model.noteAccess(note.vaultId, note.id, m.userId) })) });
  });

}
