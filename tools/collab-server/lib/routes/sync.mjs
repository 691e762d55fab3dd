// Document state over REST (sync tokens, docs/batch, bootstrap sessions and
// their pages) and blob transfers (legacy, single and multipart intents).
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { createWriteStream, createReadStream, rmSync, renameSync } from 'node:fs';
import { requireSession } from '../auth.mjs';
import { fail, json, empty, readJson, bytesAnswer } from '../http.mjs';
import { MAX_DOC_BYTES } from '../docs.mjs';
import { checkVaultPath } from './vault.mjs';
import { receive } from '../receive.mjs';

const CLIENT_VERSION_MIN = '0.1.0';
const SYNC_TOKEN_SECONDS = 600;
const VAULT_TOKEN_MS = 60_000;
const BOOTSTRAP_MS = 3600_000;
const PAGE_BYTES = 4 * 1024 * 1024;
const PART_BYTES = 5 * 1024 * 1024;
const MAX_BLOB = 512 * 1024 * 1024;

// Bootstrap page: "QWVT", version 1, flags 0, count (u32), 2 reserved bytes,
// then per document: id length (u8), path length (u16), update length (u32), id, path, update.
export function encodeBootstrapPage(entries) {
  const parts = [];
  const head = Buffer.alloc(12);
  head.write('QWVT', 0, 'latin1');
  head[4] = 1;
  head[5] = 0;
  head.writeUInt32LE(entries.length, 6);
  parts.push(head);
  for (const { docId, relPath, update } of entries) {
    const id = Buffer.from(docId, 'utf8');
    const path = Buffer.from(relPath, 'utf8');
    const h = Buffer.alloc(7);
    h[0] = id.length;
    h.writeUInt16LE(path.length, 1);
    h.writeUInt32LE(update.length, 3);
    parts.push(h, id, path, Buffer.from(update.buffer, update.byteOffset, update.length));
  }
  return Buffer.concat(parts);
}

function announcedLength(req, max) {
  const length = req.headers['content-length'];
  if (!/^\d+$/.test(length ?? '')) fail(411, 'length_required', 'Content-Length is required');
  if (Number(length) > max) fail(413, 'too_large', 'The body is too large');
  return Number(length);
}

export function registerSync(app) {
  const { router, model, store, auth } = app;
  const docs = model.docs;
  app.vaultTokens = new Map();
  const session = (ctx) => requireSession(ctx);
  const vaultFor = (ctx, vaultId) => {
    const { user } = session(ctx);
    return { user, ...model.requireVault(vaultId, user.id) };
  };
  const origin = (ctx) => String(ctx.req.headers['x-pelmar-origin'] ?? '').slice(0, 128) || null;
  const checkClient = (ctx) => {
    const v = ctx.query.get('clientVersion');
    if (v && v.localeCompare(CLIENT_VERSION_MIN, undefined, { numeric: true }) < 0) fail(426, 'client_outdated', 'This client version is too old', { minVersion: CLIENT_VERSION_MIN });
  };

  // ---- tokens
  router.add('POST', '/api/sync-token', async (ctx) => {
    checkClient(ctx);
    const { user } = session(ctx);
    const body = await readJson(ctx);
    const note = model.note(String(body.docId ?? ''));
    if (!note || note.deletedAt) fail(404, 'unknown_note', 'No such note');
    model.requireVault(note.vaultId, user.id);
    const access = model.noteAccess(note.vaultId, note.id, user.id);
    if (access === 'none') fail(403, 'not_readable', 'No access to this note');
    const readOnly = access !== 'edit';
    const ttl = app.settings?.syncTokenSeconds ?? SYNC_TOKEN_SECONDS;
    const token = auth.sign({ sub: user.id, doc: `vault:${note.vaultId}/note:${note.id}`, vaultId: note.vaultId, docId: note.id, readOnly, origin: origin(ctx) }, ttl);
    return json(200, { token, readOnly, permission: readOnly ? 'view' : 'edit', expiresAt: new Date(Date.now() + ttl * 1000).toISOString() });
  });

  // One use, bound to its user and vault.
  router.add('POST', '/api/vault-sync-token', async (ctx) => {
    checkClient(ctx);
    const { user } = session(ctx);
    const body = await readJson(ctx);
    const vaultId = String(body.vaultId ?? '');
    model.requireVault(vaultId, user.id);
    const token = randomBytes(24).toString('base64url');
    const expiresAt = Date.now() + VAULT_TOKEN_MS;
    app.vaultTokens.set(token, { userId: user.id, vaultId, expiresAt });
    return json(200, { token, expiresAt: new Date(expiresAt).toISOString() });
  });

  // ---- batched pushes
  router.add('POST', '/api/vaults/:vaultId/docs/batch', async (ctx) => {
    checkClient(ctx);
    const { user, vault } = vaultFor(ctx, ctx.params.vaultId);
    const body = await readJson(ctx, 16 * 1024 * 1024);
    if (!Array.isArray(body.items) || body.items.length > 100) fail(400, 'invalid_request', 'items: at most 100 documents');
    const results = body.items.map((item) => {
      const docId = String(item?.docId ?? '');
      const note = model.note(docId);
      if (!note || note.vaultId !== vault.id) return { docId, status: 'error', code: 'unknown_note', error: 'No such note' };
      if (note.deletedAt) return { docId, status: 'error', code: 'note_deleted', error: 'The note was deleted' };
      const access = model.noteAccess(vault.id, docId, user.id);
      if (access === 'none') return { docId, status: 'error', code: 'not_readable', error: 'No access to this note' };
      if (access !== 'edit') return { docId, status: 'denied', code: 'read_only', error: 'This note is read-only for you' };
      const update = typeof item.update === 'string' ? new Uint8Array(Buffer.from(item.update, 'base64')) : null;
      if (!update?.length) return { docId, status: 'error', code: 'invalid_update', error: 'update is required' };
      if (update.length > MAX_DOC_BYTES) return { docId, status: 'too_large', code: 'too_large', error: 'The state is above 10 MiB' };
      if (item.expectEmpty === true && !docs.isEmpty(vault.id, docId)) return { docId, status: 'conflict', code: 'not_empty', error: 'The server already holds content' };
      try {
        if (docs.covers(vault.id, docId, update)) return { docId, status: 'skipped' };
        docs.apply(vault.id, docId, update, { userId: user.id, origin: origin(ctx) });
        return { docId, status: 'applied' };
      } catch (err) {
        if (err.code === 'too_large') return { docId, status: 'too_large', code: 'too_large', error: 'The state is above 10 MiB' };
        return { docId, status: 'error', code: 'invalid_update', error: 'The update could not be read' };
      }
    });
    return json(200, { results });
  });

  // ---- bootstrap sessions and pages
  router.add('POST', '/api/vaults/:vaultId/bootstrap', async (ctx) => {
    const { user, vault } = vaultFor(ctx, ctx.params.vaultId);
    const body = await readJson(ctx, 16 * 1024 * 1024);
    const have = new Set(Array.isArray(body.have) ? body.have : []);
    const only = Array.isArray(body.only) ? new Set(body.only) : null;
    const docIds = [];
    const emptyDocs = [];
    let bytes = 0;
    for (const note of model.notesOf(vault.id).sort((a, b) => (a.id < b.id ? -1 : 1))) {
      if (have.has(note.id) || (only && !only.has(note.id)) || !model.canRead(vault.id, note.id, user.id)) continue;
      const state = docs.state(vault.id, note.id);
      if (!state || docs.isEmpty(vault.id, note.id)) emptyDocs.push(note.id);
      else {
        docIds.push(note.id);
        bytes += state.length;
      }
    }
    const sessionId = randomUUID();
    const expiresAt = Date.now() + BOOTSTRAP_MS;
    store.put('bootstraps', sessionId, { vaultId: vault.id, userId: user.id, docIds, expiresAt });
    return json(200, { sessionId, docs: docIds.length, bytes, emptyDocs: emptyDocs.slice(0, 10000), emptyTruncated: emptyDocs.length > 10000, expiresAt: new Date(expiresAt).toISOString() });
  });

  router.add('GET', '/api/vaults/:vaultId/bootstrap/:sessionId', (ctx) => {
    const { user, vault } = vaultFor(ctx, ctx.params.vaultId);
    const s = store.get('bootstraps', ctx.params.sessionId);
    if (!s || s.vaultId !== vault.id || s.userId !== user.id) fail(404, 'unknown_session', 'No such bootstrap session');
    if (s.expiresAt < Date.now()) fail(410, 'session_expired', 'The bootstrap session expired');
    const cursor = Number(ctx.query.get('cursor') ?? 0);
    if (!Number.isInteger(cursor) || cursor < 0) fail(400, 'invalid_cursor', 'cursor must be a document index');
    const maxBytes = Math.max(1024, Math.min(64 * 1024 * 1024, Number(ctx.query.get('maxBytes')) || PAGE_BYTES));
    const entries = [];
    let size = 12;
    let i = cursor;
    for (; i < s.docIds.length; i++) {
      const note = model.note(s.docIds[i]);
      if (!note || note.deletedAt || !model.canRead(vault.id, note.id, user.id)) continue;
      const update = docs.state(vault.id, note.id);
      if (!update) continue;
      const entrySize = 7 + Buffer.byteLength(note.id) + Buffer.byteLength(note.relPath) + update.length;
      if (entries.length && size + entrySize > maxBytes) break;
      entries.push({ docId: note.id, relPath: note.relPath, update });
      size += entrySize;
    }
    const page = encodeBootstrapPage(entries);
    const headers = { 'x-pelmar-docs': String(entries.length), 'x-pelmar-bytes': String(page.length) };
    if (i < s.docIds.length) headers['x-pelmar-cursor'] = String(i);
    return bytesAnswer(200, page, headers);
  });

  // ---- blobs
  const blobView = (b) => ({ id: b.id, sha256: b.sha256, relPath: b.relPath, docId: b.docId ?? null, size: b.size, mime: b.mime, createdBy: b.createdBy, createdAt: b.createdAt });
  const blobsOf = (vaultId) => [...store.all('blobs').values()].filter((b) => b.vaultId === vaultId);
  const currentOfRow = (vaultId, docId) => blobsOf(vaultId).filter((b) => b.docId === docId).sort((a, b) => (a.createdAt < b.createdAt ? 1 : -1))[0] ?? null;
  const checkBase = (vaultId, docId, baseSha) => {
    if (!docId || !baseSha) return;
    const current = currentOfRow(vaultId, docId);
    if (current && current.sha256 !== baseSha) fail(409, 'stale_base', 'The file changed on the server', { current: blobView(current) });
  };
  const addBlob = (vault, user, { sha256, size, relPath, docId, mime }) => {
    const id = randomUUID();
    const b = store.put('blobs', id, { id, vaultId: vault.id, sha256, size, relPath, docId: docId ?? null, mime: mime ?? 'application/octet-stream', createdBy: user.id, createdAt: new Date().toISOString() });
    if (docId) {
      const row = store.get('files', docId);
      if (row && row.vaultId === vault.id) store.put('files', docId, { ...row, sha256, size, mime: b.mime, deletedAt: null });
    }
    model.changed(vault.id, 'file');
    return b;
  };

  router.add('GET', '/api/vaults/:vaultId/blobs', (ctx) => {
    const { vault } = vaultFor(ctx, ctx.params.vaultId);
    // The newest blob per path; the bytes of a deleted file row are no longer listed.
    const byPath = new Map();
    const gone = (b) => b.docId && store.get('files', b.docId)?.deletedAt;
    for (const b of blobsOf(vault.id).filter((x) => !gone(x)).sort((a, c) => (a.createdAt < c.createdAt ? -1 : 1))) byPath.set(b.relPath.normalize('NFC').toLowerCase(), b);
    return json(200, { blobs: [...byPath.values()].map(blobView) });
  });

  // Legacy upload: the bytes in the body.
  router.add('POST', '/api/vaults/:vaultId/blobs', async (ctx) => {
    const { user, vault, member } = vaultFor(ctx, ctx.params.vaultId);
    const { req } = ctx;
    if (member.role === 'viewer') fail(403, 'no_write_access', 'You may only read this vault');
    const relPath = String(req.headers['x-rel-path'] ?? '');
    if (!checkVaultPath(relPath)) fail(400, 'invalid_rel_path', 'Unsafe file path');
    const docId = req.headers['x-doc-id'] ? String(req.headers['x-doc-id']) : null;
    checkBase(vault.id, docId, ctx.query.get('baseSha'));
    const length = announcedLength(req, MAX_BLOB);
    const got = await receive(ctx, store, length);
    if (!got) return null;
    const announcedSha = req.headers['x-file-sha256'];
    if (announcedSha && announcedSha !== got.sha256) {
      rmSync(got.tmp, { force: true });
      fail(400, 'sha256_mismatch', 'The body does not have the announced SHA-256');
    }
    store.adoptBlob(got.tmp, got.sha256);
    const blob = addBlob(vault, user, { sha256: got.sha256, size: got.size, relPath, docId, mime: String(req.headers['content-type'] ?? 'application/octet-stream') });
    return json(201, { ...blobView(blob), blob: blobView(blob) });
  });

  router.add('POST', '/api/vaults/:vaultId/blobs/intent', async (ctx) => {
    const { user, vault, member } = vaultFor(ctx, ctx.params.vaultId);
    if (member.role === 'viewer') fail(403, 'no_write_access', 'You may only read this vault');
    const body = await readJson(ctx);
    if (!checkVaultPath(body.relPath)) fail(400, 'invalid_rel_path', 'Unsafe file path');
    if (!/^[0-9a-f]{64}$/.test(body.sha256 ?? '')) fail(400, 'invalid_sha256', 'sha256 must be 64 lower-case hexadecimal digits');
    if (!Number.isSafeInteger(body.size) || body.size < 0 || body.size > MAX_BLOB) fail(413, 'too_large', 'The file is too large');
    let docId = body.docId ?? null;
    let file;
    if (body.register) {
      if (!app.features.has('files-with-bytes')) fail(400, 'invalid_register', 'One-step registration is off');
      const path = body.register.relPath ?? body.relPath;
      const existing = model.filesOf(vault.id).find((f) => f.relPath === path);
      const id = existing?.id ?? (typeof body.register.docId === 'string' && !store.get('files', body.register.docId) ? body.register.docId : randomUUID());
      const row = existing ?? store.put('files', id, { id, vaultId: vault.id, relPath: path, sha256: null, size: null, mime: body.mime ?? null, createdBy: user.id, createdAt: new Date().toISOString(), deletedAt: null });
      docId = row.id;
      file = { id: row.id, status: existing ? 'adopted' : 'created' };
    }
    checkBase(vault.id, docId, body.baseSha);
    if (store.hasBlob(body.sha256)) {
      const same = blobsOf(vault.id).find((b) => b.sha256 === body.sha256 && (b.docId === docId || b.relPath === body.relPath));
      const blob = same ?? addBlob(vault, user, { sha256: body.sha256, size: body.size, relPath: body.relPath, docId, mime: body.mime });
      return json(200, { deduped: true, blobId: blob.id, blob: blobView(blob), ...(file ? { file } : {}) });
    }
    const uploadId = randomBytes(24).toString('base64url');
    const kind = body.size <= PART_BYTES ? 'single' : 'multipart';
    const count = Math.max(1, Math.ceil(body.size / PART_BYTES));
    store.put('uploads', uploadId, { vaultId: vault.id, userId: user.id, relPath: body.relPath, sha256: body.sha256, size: body.size, mime: body.mime ?? 'application/octet-stream', docId, kind, count, parts: {}, blobId: randomUUID(), expiresAt: Date.now() + 3600_000 });
    const at = `${app.url}/api/uploads/${uploadId}`;
    const upload = kind === 'single'
      ? { kind, url: at, method: 'PUT', headers: { 'content-type': body.mime ?? 'application/octet-stream' }, completeUrl: `${at}/complete` }
      : { kind, uploadId, partBytes: PART_BYTES, parts: Array.from({ length: Math.min(count, 100) }, (_, i) => ({ partNumber: i + 1, url: `${at}/parts/${i + 1}` })), partsUrl: `${at}/parts`, completeUrl: `${at}/complete` };
    return json(200, { deduped: false, blobId: store.get('uploads', uploadId).blobId, upload, ...(file ? { file } : {}) });
  });

  // Upload addresses are capabilities: the unguessable id is the credential.
  const upload = (ctx) => {
    const u = store.get('uploads', ctx.params.uploadId);
    if (!u || u.expiresAt < Date.now()) fail(404, 'unknown_upload', 'No such upload');
    return u;
  };
  const putPart = async (ctx, u, number, expected) => {
    const length = announcedLength(ctx.req, PART_BYTES);
    if (length !== expected) fail(400, 'wrong_part_size', `Part ${number} must have ${expected} bytes`);
    const got = await receive(ctx, store, length);
    if (!got) return null;
    const partPath = store.partPath(ctx.params.uploadId, number);
    renameSync(got.tmp, partPath);
    const etag = `"${got.sha256.slice(0, 32)}"`;
    const fresh = store.get('uploads', ctx.params.uploadId);
    store.put('uploads', ctx.params.uploadId, { ...fresh, parts: { ...fresh.parts, [number]: { path: partPath, etag, sha256: got.sha256, size: got.size } } });
    return empty(200, { etag });
  };
  router.add('PUT', '/api/uploads/:uploadId', async (ctx) => {
    const u = upload(ctx);
    if (u.kind !== 'single') fail(400, 'multipart_upload', 'Send this upload in parts');
    return putPart(ctx, u, 1, u.size);
  });
  router.add('PUT', '/api/uploads/:uploadId/parts/:n', async (ctx) => {
    const u = upload(ctx);
    const n = Number(ctx.params.n);
    if (u.kind !== 'multipart' || !Number.isInteger(n) || n < 1 || n > u.count) fail(400, 'invalid_part', 'No such part');
    return putPart(ctx, u, n, n < u.count ? PART_BYTES : u.size - PART_BYTES * (u.count - 1));
  });
  router.add('POST', '/api/uploads/:uploadId/parts', async (ctx) => {
    const u = upload(ctx);
    const body = await readJson(ctx);
    const numbers = (body.partNumbers ?? []).filter((n) => Number.isInteger(n) && n >= 1 && n <= u.count);
    return json(200, { parts: numbers.map((n) => ({ partNumber: n, url: `${app.url}/api/uploads/${ctx.params.uploadId}/parts/${n}` })), expiresAt: new Date(u.expiresAt).toISOString() });
  });
  router.add('POST', '/api/uploads/:uploadId/complete', async (ctx) => {
    const u = upload(ctx);
    const body = await readJson(ctx);
    const numbers = Array.from({ length: u.count }, (_, i) => i + 1);
    if (!numbers.every((n) => u.parts[n])) fail(409, 'upload_incomplete', 'Parts are missing');
    if (u.kind === 'multipart') {
      const sent = new Map((body.parts ?? []).map((p) => [p.partNumber, p.etag]));
      if (!numbers.every((n) => sent.get(n) === u.parts[n].etag)) fail(400, 'etag_mismatch', 'The parts do not match what arrived');
    }
    // Join the parts and check the whole file against the intent.
    const tmp = store.tempPath();
    const hash = createHash('sha256');
    const out = createWriteStream(tmp, { flags: 'wx' });
    for (const n of numbers) {
      await new Promise((ok, bad) => {
        const input = createReadStream(u.parts[n].path);
        input.on('data', (c) => hash.update(c));
        input.on('error', bad);
        input.on('end', ok);
        input.pipe(out, { end: false });
      });
    }
    await new Promise((ok) => out.end(ok));
    const sha = hash.digest('hex');
    for (const n of numbers) rmSync(u.parts[n].path, { force: true });
    store.remove('uploads', ctx.params.uploadId);
    if (sha !== u.sha256) {
      rmSync(tmp, { force: true });
      fail(400, 'sha256_mismatch', 'The upload does not have the announced SHA-256');
    }
    store.adoptBlob(tmp, sha);
    const vault = model.vault(u.vaultId);
    const user = store.get('users', u.userId);
    const blob = addBlob(vault, user, { sha256: sha, size: u.size, relPath: u.relPath, docId: u.docId, mime: u.mime });
    store.put('blobs', blob.id, blob);
    return json(200, { blob: blobView(blob), blobId: blob.id, ...(u.docId ? { file: { id: u.docId, status: 'ready' } } : {}) });
  });

  const blobFor = (ctx) => {
    const { user } = session(ctx);
    const b = store.get('blobs', ctx.params.blobId);
    if (!b) fail(404, 'unknown_blob', 'No such blob');
    const { member } = model.requireVault(b.vaultId, user.id);
    return { user, blob: b, member };
  };
  router.add('GET', '/api/blobs/:blobId', (ctx) => {
    const { blob } = blobFor(ctx);
    return bytesAnswer(200, store.readBlob(blob.sha256), { 'content-type': blob.mime, etag: `"${blob.sha256}"` });
  });
  router.add('GET', '/api/blobs/:blobId/url', (ctx) => {
    const { blob } = blobFor(ctx);
    const token = randomBytes(24).toString('base64url');
    const expiresAt = Date.now() + 600_000;
    store.put('downloads', token, { blobId: blob.id, expiresAt });
    return json(200, { url: `${app.url}/api/blob-downloads/${token}`, direct: true, expiresAt: new Date(expiresAt).toISOString() });
  });
  router.add('GET', '/api/blob-downloads/:token', (ctx) => {
    const d = store.get('downloads', ctx.params.token);
    const blob = d && d.expiresAt > Date.now() ? store.get('blobs', d.blobId) : null;
    if (!blob) fail(404, 'unknown_download', 'No such download');
    return bytesAnswer(200, store.readBlob(blob.sha256), { 'content-type': blob.mime, etag: `"${blob.sha256}"` });
  });
  router.add('PUT', '/api/vaults/:vaultId/blobs/:blobId/text', async (ctx) => {
    const { vault } = vaultFor(ctx, ctx.params.vaultId);
    const b = store.get('blobs', ctx.params.blobId);
    if (!b || b.vaultId !== vault.id) fail(404, 'unknown_blob', 'No such blob');
    const body = await readJson(ctx, 8 * 1024 * 1024);
    if (typeof body.content !== 'string') fail(400, 'invalid_request', 'content is required');
    if (body.sha256 && body.sha256 !== b.sha256) fail(409, 'stale_text', 'The text is of other bytes');
    store.put('blobTexts', b.id, { chars: body.content.length, source: body.source ?? 'client', sha256: b.sha256, content: body.content });
    return json(200, { ok: true, chars: body.content.length });
  });
  router.add('DELETE', '/api/blobs/:blobId', (ctx) => {
    const { blob, member } = blobFor(ctx);
    if (member.role === 'viewer') fail(403, 'no_write_access', 'You may only read this vault');
    if (ctx.query.get('force') !== '1') {
      const name = blob.relPath.split('/').pop();
      const embedded = model.notesOf(blob.vaultId).some((n) => {
        const t = docs.text(blob.vaultId, n.id);
        return t.includes(blob.relPath) || t.includes(name);
      });
      if (embedded) fail(409, 'blob_embedded', 'A note still embeds this file');
    }
    store.remove('blobs', blob.id);
    if (blob.docId && !blobsOf(blob.vaultId).some((b) => b.docId === blob.docId)) {
      const row = store.get('files', blob.docId);
      if (row) store.put('files', row.id, { ...row, deletedAt: new Date().toISOString() });
    }
    model.changed(blob.vaultId, 'file');
    return empty(204);
  });

}
