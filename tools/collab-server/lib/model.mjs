// The stand-in's records and the rules over them: organisations (one vault
// each), members, per-note access, workspace projects and their files.
import { EventEmitter } from 'node:events';
import { randomUUID } from 'node:crypto';
import { fail } from './http.mjs';
import { normalizeSyncPath } from './paths.mjs';
import { DocStore } from './docs.mjs';

export const MAX_REVISION = 2147483647;
const now = () => new Date().toISOString();
const fileKey = (projectId, key) => `${projectId}\n${key}`;
export const pathKey = (p) => String(p).normalize('NFC').toLowerCase();

export class Model {
  constructor(app) {
    this.app = app;
    this.store = app.store;
    this.events = new EventEmitter();
    this.events.setMaxListeners(0);
    // project id → Map(NFC key → file record)
    this.projectFiles = new Map();
    for (const f of this.store.all('pfiles').values()) this.#indexFile(f);
    this.docs = new DocStore(this.store);
    // Per vault: record ids, and live records by path key.
    this.byVault = { notes: new Map(), folders: new Map(), files: new Map() };
    this.byPath = { notes: new Map(), folders: new Map(), files: new Map() };
    const pathOf = { notes: (r) => r.relPath, folders: (r) => r.path, files: (r) => r.relPath };
    for (const kind of ['notes', 'folders', 'files']) {
      this.store.watch(kind, (id, value, previous) => {
        if (previous) {
          this.byVault[kind].get(previous.vaultId)?.delete(id);
          const k = `${previous.vaultId}\n${pathKey(pathOf[kind](previous))}`;
          if (this.byPath[kind].get(k) === id) this.byPath[kind].delete(k);
        }
        if (!value) return;
        let ids = this.byVault[kind].get(value.vaultId);
        if (!ids) this.byVault[kind].set(value.vaultId, (ids = new Set()));
        ids.add(id);
        if (!value.deletedAt) this.byPath[kind].set(`${value.vaultId}\n${pathKey(pathOf[kind](value))}`, id);
      });
    }
  }

  #ofVault(kind, vaultId, deleted) {
    const out = [];
    for (const id of this.byVault[kind].get(vaultId) ?? []) {
      const r = this.store.get(kind, id);
      if (r && !!r.deletedAt === deleted) out.push(r);
    }
    return out;
  }

  #atPath(kind, vaultId, path) {
    const id = this.byPath[kind].get(`${vaultId}\n${pathKey(path)}`);
    return id ? this.store.get(kind, id) ?? null : null;
  }

  #indexFile(f) {
    let files = this.projectFiles.get(f.projectId);
    if (!files) this.projectFiles.set(f.projectId, (files = new Map()));
    files.set(f.key, f);
  }

  // ---- organisations, vaults and members

  createOrg({ name, ownerId, slug, id = randomUUID(), vaultId = randomUUID() }) {
    const at = now();
    const org = this.store.put('orgs', id, { id, name, slug: slug ?? `${String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-')}-${id.slice(0, 6)}`, logo: null, vaultId, createdAt: at, metadata: null });
    this.store.put('vaults', vaultId, { id: vaultId, organizationId: id, name, createdAt: at, settings: {}, rootFrozen: false, accessDefault: 'edit' });
    if (ownerId) this.addMember(id, ownerId, 'owner');
    return org;
  }

  org(id) {
    return this.store.get('orgs', id) ?? null;
  }

  vault(id) {
    return this.store.get('vaults', id) ?? null;
  }

  addMember(orgId, userId, role = 'member') {
    const key = `${orgId}:${userId}`;
    const existing = this.store.get('members', key);
    const m = this.store.put('members', key, { id: existing?.id ?? randomUUID(), organizationId: orgId, userId, role, createdAt: existing?.createdAt ?? now() });
    if (!existing) this.events.emit('member-joined', { orgId, userId });
    return m;
  }

  member(orgId, userId) {
    return this.store.get('members', `${orgId}:${userId}`) ?? null;
  }

  membersOf(orgId) {
    return [...this.store.all('members').values()].filter((m) => m.organizationId === orgId);
  }

  orgsOf(userId) {
    return [...this.store.all('members').values()].filter((m) => m.userId === userId).map((m) => this.org(m.organizationId)).filter(Boolean);
  }

  // Ends a membership: REST answers 403 from now on and live sockets close.
  removeMember(orgId, userId, reason = 'removed') {
    const removed = this.store.remove('members', `${orgId}:${userId}`);
    if (removed) this.events.emit('membership-ended', { orgId, userId, vaultId: this.org(orgId)?.vaultId, reason });
    return removed;
  }

  requireMember(orgId, userId) {
    if (!this.org(orgId)) fail(404, 'vault_not_found', 'No such vault');
    const m = this.member(orgId, userId);
    if (!m) fail(403, 'not_a_member', 'You are not a member of this vault');
    return m;
  }

  // The vault and the caller's membership; 404/403 otherwise.
  requireVault(vaultId, userId) {
    const vault = this.vault(vaultId);
    if (!vault) fail(404, 'vault_not_found', 'No such vault');
    const member = this.requireMember(vault.organizationId, userId);
    return { vault, member };
  }

  // ---- workspace projects

  project(id) {
    const p = this.store.get('projects', id);
    return p && !p.archived ? p : null;
  }

  projectPermission(project, userId) {
    if (project.ownerUserId === userId) return 'owner';
    const grant = [...this.store.all('grants').values()].find((g) => g.resourceType === 'project' && g.resourceId === project.id && g.principalUserId === userId);
    if (grant) return grant.permission;
    return this.member(project.organizationId, userId) ? 'view' : null;
  }

  // The project with the caller's permission; 404 when unknown, 403 without access.
  requireProject(id, userId, { write = false } = {}) {
    const project = this.project(String(id).toLowerCase());
    if (!project) fail(404, 'not_found', 'No such project');
    const permission = this.projectPermission(project, userId);
    if (!permission) fail(403, 'forbidden', 'No access to this project');
    if (write && permission === 'view') fail(403, 'read_only', 'This project is read-only for you');
    return { project, permission };
  }

  createProject({ organizationId, ownerUserId, title, id = randomUUID() }) {
    const at = now();
    return this.store.put('projects', id, { id, organizationId, ownerUserId, title, revision: 1, createdAt: at, updatedAt: at, archived: false });
  }

  // ---- project files: revision per path, content as blobs

  files(projectId) {
    return [...(this.projectFiles.get(projectId)?.values() ?? [])].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  }

  file(projectId, path) {
    const norm = normalizeSyncPath(path);
    if (norm.error) fail(400, 'invalid_path', norm.error);
    return { key: norm.key, file: this.projectFiles.get(projectId)?.get(norm.key) ?? null };
  }

  // Commits a verified blob as the next revision of a path.
  commitFile(projectId, path, key, { sha256, size }) {
    const current = this.projectFiles.get(projectId)?.get(key);
    const record = { projectId, key, path: current ? current.path : path, size, sha256, revision: (current?.revision ?? 0) + 1, updatedAt: now() };
    this.store.put('pfiles', fileKey(projectId, key), record);
    this.#indexFile(record);
    return record;
  }

  deleteFile(projectId, key) {
    this.store.remove('pfiles', fileKey(projectId, key));
    this.projectFiles.get(projectId)?.delete(key);
  }

  // Changes a project file outside any client (seeding, a teammate's edit).
  setProjectFile(projectId, path, content) {
    const { key } = this.file(projectId, path);
    const bytes = Buffer.isBuffer(content) ? content : Buffer.from(content);
    const sha256 = this.store.putBlob(bytes);
    return this.commitFile(projectId, path, key, { sha256, size: bytes.length });
  }


  // ---- notes, folders and files of a vault

  // Per-note access: an explicit record, else the member's role.
  noteAccess(vaultId, docId, userId) {
    const vault = this.vault(vaultId);
    if (!vault) return 'none';
    const member = this.member(vault.organizationId, userId);
    if (!member) return 'none';
    const explicit = this.store.get('access', `${vaultId}:${docId}:${userId}`);
    if (explicit) return explicit.mode;
    if (member.role === 'viewer') return 'view';
    return vault.accessDefault === 'view' && !['owner', 'admin'].includes(member.role) ? 'view' : 'edit';
  }

  canRead(vaultId, docId, userId) {
    return this.noteAccess(vaultId, docId, userId) !== 'none';
  }

  setNoteAccess(vaultId, docId, userId, mode) {
    if (!['none', 'view', 'edit'].includes(mode)) fail(400, 'invalid_request', 'mode must be none, view or edit');
    const record = this.store.put('access', `${vaultId}:${docId}:${userId}`, { vaultId, docId, userId, mode });
    this.events.emit('access-changed', { vaultId, docIds: [docId], userId, mode });
    return record;
  }

  notesOf(vaultId, { deleted = false } = {}) {
    return this.#ofVault('notes', vaultId, deleted);
  }

  foldersOf(vaultId, { deleted = false } = {}) {
    return this.#ofVault('folders', vaultId, deleted);
  }

  filesOf(vaultId, { deleted = false } = {}) {
    return this.#ofVault('files', vaultId, deleted);
  }

  fileAt(vaultId, relPath) {
    return this.#atPath('files', vaultId, relPath);
  }

  note(docId) {
    return this.store.get('notes', docId) ?? null;
  }

  noteAt(vaultId, relPath) {
    return this.#atPath('notes', vaultId, relPath);
  }

  folderAt(vaultId, path) {
    return this.#atPath('folders', vaultId, path);
  }

  changed(vaultId, kind, meta = false) {
    this.events.emit('registry-changed', { vaultId, kind, meta });
  }

  createFolder(vaultId, { path, name, parentId = null, userId }) {
    const existing = this.folderAt(vaultId, path);
    if (existing) return { folder: existing, status: 'adopted' };
    const id = randomUUID();
    const at = now();
    const folder = this.store.put('folders', id, { id, vaultId, name: name ?? path.split('/').pop(), path, parentId, createdBy: userId, createdAt: at, updatedAt: at, deletedAt: null });
    this.changed(vaultId, 'folder');
    return { folder, status: 'created' };
  }

  createNote(vaultId, { relPath, title, folderId = null, docId, userId, state }) {
    const existing = this.noteAt(vaultId, relPath);
    if (existing) return { note: existing, status: 'adopted' };
    const id = typeof docId === 'string' && /^[A-Za-z0-9_-]{1,128}$/.test(docId) && !this.note(docId) ? docId : randomUUID();
    const at = now();
    const user = this.store.get('users', userId);
    const note = this.store.put('notes', id, { id, docId: id, vaultId, relPath, title: title ?? relPath.split('/').pop().replace(/\.[^.]+$/, ''), folderId, createdBy: userId, createdAt: at, updatedAt: at, lastEditedAt: at, lastEditedBy: userId, lastEditedByName: user?.name ?? null, deletedAt: null });
    let seeded;
    if (state?.length) {
      this.docs.apply(vaultId, id, state, { userId });
      seeded = true;
    }
    this.changed(vaultId, 'note');
    return { note, status: 'created', seeded };
  }

  updateNote(note, fields) {
    const next = this.store.put('notes', note.id, { ...note, ...fields, updatedAt: now() });
    this.changed(note.vaultId, 'note', fields.relPath === undefined && fields.folderId === undefined);
    return next;
  }

  deleteNote(note, userId) {
    const next = this.store.put('notes', note.id, { ...note, deletedAt: now(), deletedBy: userId });
    this.changed(note.vaultId, 'note');
    return next;
  }

  // Seeds a note with its text (control API and the developer's seed).
  seedNote(vaultId, { relPath, content = '', docId, userId }) {
    const { note } = this.createNote(vaultId, { relPath, docId, userId });
    if (content && this.docs.isEmpty(vaultId, note.id)) this.docs.apply(vaultId, note.id, DocStore.fromText(content), { userId });
    return note;
  }

  // The developer's account for `make run COLLAB=1`.
  seedDeveloper() {
    const email = 'dev@example.test';
    const password = 'password123';
    let user = this.app.auth.userByEmail(email);
    if (!user) {
      user = this.app.auth.createUser({ email, password, name: 'Developer' });
      const org = this.createOrg({ name: 'Developer vault', ownerId: user.id });
      this.seedNote(org.vaultId, { relPath: 'Welcome.md', content: '# Welcome\n\nThis note lives on the collaboration stand-in.\n', userId: user.id });
    }
    return { email, password };
  }

  async runAfter(after) {
    const steps = Array.isArray(after) ? after : [after];
    for (const step of steps) {
      if (step.setProjectFile) {
        const { projectId, path, content, contentBase64 } = step.setProjectFile;
        this.setProjectFile(projectId, path, contentBase64 !== undefined ? Buffer.from(contentBase64, 'base64') : content ?? '');
      } else if (step.deleteProjectFile) {
        const { projectId, path } = step.deleteProjectFile;
        this.deleteFile(projectId, this.file(projectId, path).key);
      } else if (step.removeMember) {
        this.removeMember(step.removeMember.orgId, step.removeMember.userId);
      }
    }
  }
}
