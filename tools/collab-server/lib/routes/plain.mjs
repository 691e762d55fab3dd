// Routes whose records no client rule details: they keep plain records, so
// a client can store, read and remove them.
import { randomUUID, randomBytes } from 'node:crypto';
import { requireSession } from '../auth.mjs';
import { fail, json, empty, readJson } from '../http.mjs';

export function registerPlain(app) {
  const { router, model, store } = app;

  // The caller's scope: an organisation, a vault or a note named in the path.
  const scope = (ctx) => {
    const { user } = requireSession(ctx);
    const { orgId, vaultId, docId } = ctx.params;
    if (orgId) model.requireMember(orgId, user.id);
    if (vaultId) model.requireVault(vaultId, user.id);
    if (docId) {
      const note = model.note(docId);
      if (!note) fail(404, 'unknown_note', 'No such note');
      model.requireVault(note.vaultId, user.id);
    }
    return user;
  };
  const keyOf = (ctx, pattern) => pattern.replace(/:(\w+)/g, (_, k) => ctx.params[k]);

  // A single record with a default.
  const single = (pattern, fallback, { put = true, onPut, merge = (current, body) => ({ ...current, ...body }) } = {}) => {
    router.add('GET', pattern, (ctx) => (scope(ctx), json(200, store.get('plain', keyOf(ctx, pattern)) ?? fallback(ctx))));
    if (!put) return;
    const write = async (ctx) => {
      const user = scope(ctx);
      const body = await readJson(ctx);
      const key = keyOf(ctx, pattern);
      const next = { ...merge(store.get('plain', key) ?? fallback(ctx), body, ctx.req.method), updatedAt: new Date().toISOString(), updatedBy: user.id };
      store.put('plain', key, next);
      onPut?.(ctx, next);
      return json(200, next);
    };
    router.add('PUT', pattern, write);
    router.add('PATCH', pattern, write);
  };

  // A list of items: GET lists, POST adds, DELETE .../:itemId removes.
  const collection = (pattern, field, { item = (b) => b, del = `${pattern}/:itemId`, onChange } = {}) => {
    const list = (ctx) => store.get('plain', keyOf(ctx, pattern)) ?? [];
    router.add('GET', pattern, (ctx) => (scope(ctx), json(200, { [field]: list(ctx) })));
    router.add('POST', pattern, async (ctx) => {
      const user = scope(ctx);
      const body = await readJson(ctx);
      const record = { id: randomUUID(), ...item(body, ctx), createdBy: user.id, createdAt: new Date().toISOString() };
      store.put('plain', keyOf(ctx, pattern), [...list(ctx), record]);
      onChange?.(record);
      return json(201, record);
    });
    router.add('DELETE', del, (ctx) => {
      scope(ctx);
      const items = list(ctx);
      const id = ctx.params.itemId;
      if (!items.some((i) => i.id === id)) fail(404, 'not_found', 'No such item');
      store.put('plain', keyOf(ctx, pattern), items.filter((i) => i.id !== id));
      onChange?.(items.find((i) => i.id === id));
      return empty(204);
    });
  };

  single('/api/orgs/:orgId/team-access', () => ({ mode: 'private', posture: 'sealed', grantId: null, overrides: [] }));
  single('/api/orgs/:orgId/access-default', () => ({ mode: 'private' }));
  // PATCH merges the settings or toggles one pin (by note id, or folder path without case); PUT replaces them
  const pinKey = (p) => (p?.kind === 'folder' ? `folder:${String(p.path).toLowerCase()}` : `note:${p?.docId}`);
  const appearance = (current, body, method) => {
    const settings = current.settings ?? {};
    if (body.togglePin && typeof body.togglePin === 'object') {
      const pins = Array.isArray(settings.pinnedItems) ? settings.pinnedItems : [];
      const k = pinKey(body.togglePin);
      const next = pins.some((p) => pinKey(p) === k) ? pins.filter((p) => pinKey(p) !== k) : [...pins, body.togglePin];
      return { ...current, settings: { ...settings, pinnedItems: next } };
    }
    return { ...current, settings: method === 'PATCH' ? { ...settings, ...(body.settings ?? {}) } : body.settings ?? null };
  };
  single('/api/orgs/:orgId/appearance', () => ({ settings: null, updatedAt: null, updatedBy: null }), {
    merge: appearance,
    onPut: (ctx, next) => app.hub?.sendRaw(model.org(ctx.params.orgId)?.vaultId, null, JSON.stringify({ t: 'appearance-changed', orgId: ctx.params.orgId, settings: next.settings ?? null, updatedAt: next.updatedAt })),
  });
  // what the server holds of the vault right now
  single('/api/orgs/:orgId/unsync-preview', (ctx) => {
    const vaultId = model.org(ctx.params.orgId)?.vaultId;
    // teammates: every member but the owner who asks
    const members = Math.max(0, model.membersOf(ctx.params.orgId).length - 1);
    return vaultId ? { notes: model.notesOf(vaultId).length, folders: model.foldersOf(vaultId).length, files: model.filesOf(vaultId).length, members } : { notes: 0, folders: 0, files: 0, members: 0 };
  }, { put: false });
  single('/api/orgs/:orgId/members/:userId/activity', () => ({ events: [] }), { put: false });
  // The vault a share is about, so its members hear of the change.
  const shareVault = (r) =>
    r.resourceType === 'vault' ? r.resourceId
      : r.resourceType === 'note' ? model.note(r.resourceId)?.vaultId
      : r.resourceType === 'folder' ? store.get('folders', r.resourceId)?.vaultId
      : r.resourceType === 'file' ? store.get('files', r.resourceId)?.vaultId
      : null;
  router.add('GET', '/api/vaults/:vaultId/locks', (ctx) => {
    scope(ctx);
    const shares = store.get('plain', '/api/shares') ?? [];
    return json(200, { locks: shares.filter((r) => shareVault(r) === ctx.params.vaultId && ['locked', 'readonly', 'denied', 'edit'].includes(r.permission)) });
  });
  single('/api/vaults/:vaultId/shrink-events', () => ({ items: [], truncated: false, afterIsCurrent: true }), { put: false });
  single('/api/vaults/:vaultId/shrink-brakes', () => ({ items: [], canRelease: true }), { put: false });
  single('/api/vaults/:vaultId/invitation-expiries', () => ({ items: [] }), { put: false });
  single('/api/notes/:docId/public-link', () => ({ link: null }), { put: false });
  // Per-person access as written through access/bulk: the stand-in keeps the
  // levels so a board reads back what was set, but enforces none of them.
  const accessKey = (orgId, userId, type, id) => `/access/${orgId}/${userId}/${type}/${id}`;
  const modeOf = (orgId, userId, type, id) => store.get('plain', accessKey(orgId, userId, type, id))?.mode ?? null;
  const LETTER = { open: 'e', readonly: 'v', private: 'n' };
  single('/api/vaults/:vaultId/access-board', (ctx) => {
    const v = ctx.params.vaultId;
    const userId = ctx.query.get('userId') ?? '';
    const orgId = model.vault(v)?.organizationId ?? v;
    const folders = model.foldersOf(v);
    const folderAt = new Map(folders.map((f) => [f.path, f]));
    // an item takes its own level, else its nearest folder's, else the whole vault's, else edit
    const inherited = (type, id, path) => {
      const own = modeOf(orgId, userId, type, id);
      if (own) return own;
      const segs = path.split('/');
      for (let i = segs.length - 1; i > 0; i--) {
        const f = folderAt.get(segs.slice(0, i).join('/'));
        const m = f && modeOf(orgId, userId, 'folder', f.id);
        if (m) return m;
      }
      return modeOf(orgId, userId, 'vault', orgId) ?? 'open';
    };
    const notes = model.notesOf(v);
    const files = model.filesOf(v);
    const modes = [
      ...folders.map((f) => inherited('folder', f.id, f.path)),
      ...notes.map((n) => inherited('note', n.id, n.relPath)),
      ...files.map((f) => inherited('file', f.id, f.relPath)),
    ].map((m) => LETTER[m] ?? 'e').join('');
    return { folders: folders.map((f) => ({ id: f.id, path: f.path })), notes: notes.map((n) => ({ id: n.id, relPath: n.relPath })), files: files.map((f) => ({ id: f.id, relPath: f.relPath })), modes, totals: {}, complete: true };
  }, { put: false });
  single('/api/vaults/:vaultId/access-tree', (ctx) => {
    const v = ctx.params.vaultId;
    return { folders: model.foldersOf(v).map((f) => ({ id: f.id, path: f.path })), notes: model.notesOf(v).map((n) => ({ id: n.id, relPath: n.relPath })), files: model.filesOf(v).map((f) => ({ id: f.id, relPath: f.relPath })) };
  }, { put: false });
  router.add('GET', '/api/notes/:docId/crdt-size', (ctx) => (scope(ctx), json(200, { docId: ctx.params.docId, bytes: model.docs.state(model.note(ctx.params.docId).vaultId, ctx.params.docId)?.length ?? 0 })));

  collection('/api/vaults/:vaultId/checkpoints', 'checkpoints', { item: (b) => ({ label: typeof b.label === 'string' ? b.label : null }), del: '/api/vaults/:vaultId/checkpoints/:itemId' });
  collection('/api/mcp/tokens', 'tokens', { item: (b) => ({ name: String(b.name ?? 'MCP'), token: randomBytes(24).toString('base64url') }) });
  collection('/api/shares', 'shares', {
    item: (b) => ({ resourceType: b.resourceType ?? 'file', resourceId: b.resourceId ?? '', principalType: b.principalType ?? 'user', principalId: b.principalId ?? '', mode: b.mode ?? 'view', permission: b.permission ?? null }),
    // members re-read their rights, as after any change of access
    onChange: (r) => {
      const v = r && shareVault(r);
      if (v) app.hub?.sendRaw(v, null, JSON.stringify({ t: 'reauth' }));
    },
  });

  const ok = (extra = {}) => async (ctx) => (scope(ctx), await readJson(ctx), json(200, { ok: true, ...extra }));
  router.add('POST', '/api/orgs/:orgId/unsync', ok());
  router.add('POST', '/api/orgs/:orgId/access/bulk', async (ctx) => {
    scope(ctx);
    const body = await readJson(ctx);
    const mode = body.mode ?? 'private';
    const resources = Array.isArray(body.resources) ? body.resources : [];
    const users = Array.isArray(body.audience?.userIds) ? body.audience.userIds : [];
    for (const u of users) for (const r of resources) store.put('plain', accessKey(ctx.params.orgId, u, r.resourceType, r.resourceId), { mode });
    // notes in or under what was set (the whole vault included) follow for reading, so a device that lost them drops them
    const vaultId = model.org(ctx.params.orgId)?.vaultId;
    const noteMode = { open: 'edit', readonly: 'view', private: 'none' }[mode];
    if (vaultId && noteMode) {
      const notes = model.notesOf(vaultId);
      for (const r of resources) {
        const folder = r.resourceType === 'folder' ? store.get('folders', r.resourceId) : null;
        const hit = r.resourceType === 'vault' ? notes : r.resourceType === 'note' ? notes.filter((n) => n.id === r.resourceId) : folder ? notes.filter((n) => n.relPath.startsWith(folder.path + '/')) : [];
        for (const u of users) for (const n of hit) model.setNoteAccess(vaultId, n.id, u, noteMode);
      }
      model.events.emit('registry-changed', { vaultId });
    }
    return json(200, { mode, resourcesChanged: resources.length * users.length, overridesCleared: 0, membersAffected: users.length, disconnectedDocs: 0 });
  });
  router.add('POST', '/api/orgs/:orgId/access/summary', async (ctx) => {
    scope(ctx);
    const body = await readJson(ctx);
    const r = Array.isArray(body.resources) ? body.resources[0] : null;
    const u = Array.isArray(body.userIds) ? body.userIds[0] : null;
    return json(200, { ok: true, mode: r && u ? modeOf(ctx.params.orgId, u, r.resourceType, r.resourceId) ?? 'open' : null });
  });
  router.add('POST', '/api/orgs/:orgId/access/summaries', async (ctx) => {
    scope(ctx);
    const body = await readJson(ctx);
    return json(200, { modes: (Array.isArray(body.groups) ? body.groups : []).map(() => 'inherit') });
  });
  router.add('DELETE', '/api/orgs/:orgId/members/:userId/shares', (ctx) => (scope(ctx), empty(204)));
  router.add('POST', '/api/vaults/:vaultId/shrink-brake/:brakeId/release', ok({ released: true }));
  router.add('POST', '/api/vaults/:vaultId/checkpoints/:checkpointId/revert', ok({ reverted: true }));
  router.add('POST', '/api/notes/:docId/public-link', async (ctx) => {
    scope(ctx);
    const link = { url: `${app.url}/public/${randomBytes(12).toString('base64url')}`, createdAt: new Date().toISOString() };
    store.put('plain', `/api/notes/${ctx.params.docId}/public-link`, { link });
    return json(201, { link });
  });
  router.add('DELETE', '/api/notes/:docId/public-link', (ctx) => (scope(ctx), store.remove('plain', `/api/notes/${ctx.params.docId}/public-link`), empty(204)));
  router.add('POST', '/api/notes/:docId/reset-crdt', ok({ reset: false }));
}
