// The one client of the collaboration server's REST interface. It holds the
// base address, the session token and the client id, builds every request
// the same way and turns failures into typed errors. Answers are streamed
// with a byte cap so a misbehaving server cannot exhaust the page.
import { parseHealth, type HealthRecord } from './serverNotice';
import { BYTES_MAX, MiB } from './limits';
import { recordUserImage } from '../ipc';
import {
  ApiError, BlobTransportError, BulkApiError, ServerCheckError, TOO_LARGE, batchCode, errorCode, errorMessage,
  retryAfterMs, unexpectedAnswer,
} from './errors';
import { CLIENT_VERSION, DEFAULT_SERVER_URL, stripSlashes } from './settings';

export const JSON_MAX_BYTES = 16 * MiB;
export const LISTING_MAX_BYTES = 64 * MiB;
const HEALTH_TIMEOUT_MS = 6_000;
const REGISTRY_TIMEOUT_MS = 120_000;
const MAX_REGISTRY_PAGES = 1000;

type Json = Record<string, unknown>;
type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export interface RequestOptions {
  query?: Record<string, string | undefined>;
  body?: unknown;
  timeoutMs?: number;
  captureAuthToken?: boolean;
  maxBytes?: number;
}
export interface RequestResult<T = unknown> {
  data: T;
  authToken: string | null;
  status: number;
}

export interface SessionRecord {
  user: Json;
  activeOrganizationId: string | null;
}
export interface AuthMethods {
  emailPassword: boolean;
  google: boolean;
  passwordReset: boolean;
  invitationEmail: boolean;
  bugReport: boolean;
}
export type OrgStatus =
  | { kind: 'member'; orgId: string; name: string; role: string }
  | { kind: 'vault-not-found' }
  | { kind: 'not-a-member' }
  | { kind: 'unknown' };

export interface NoteRegistry {
  notes: Json[];
  tombstones: unknown[] | null;
  hiddenContent?: boolean;
  canCreateRoot?: boolean;
}

export type ClientOutdatedListener = (info: { minVersion: string | null }) => void;

const isRecord = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);
const seg = (v: string | number) => encodeURIComponent(String(v));
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const listOr = (data: unknown, key: string): unknown[] => (Array.isArray(data) ? data : isRecord(data) ? arr(data[key]) : []);

export function makeClientId(): string {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    /* fall through */
  }
  return `c-${Math.random().toString(36).slice(2)}-${Date.now().toString(36)}`;
}

function originOf(url: string): string | null {
  try {
    const u = new URL(url);
    return u.origin === 'null' ? null : u.origin;
  } catch {
    return null;
  }
}

/** Reads a body whole but never past `cap` bytes. */
export async function readCapped(res: Response, cap: number): Promise<Uint8Array> {
  const announced = Number(res.headers.get('content-length'));
  if (Number.isFinite(announced) && announced > cap) {
    await res.body?.cancel().catch(() => {});
    throw new ApiError(0, TOO_LARGE);
  }
  if (!res.body) return new Uint8Array(await res.arrayBuffer());
  const reader = res.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > cap) {
      await reader.cancel().catch(() => {});
      throw new ApiError(0, TOO_LARGE);
    }
    chunks.push(value);
  }
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.byteLength;
  }
  return out;
}

const decoder = new TextDecoder();
function parseText(text: string): unknown {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export class ApiClient {
  private baseUrl: string;
  private token: string | null;
  private fetchImpl: FetchLike;
  private clientId: string;
  private outdated = new Set<ClientOutdatedListener>();
  blobIntentSupported: boolean | null = null;
  blobUrlSupported: boolean | null = null;
  blobTextSupported: boolean | null = null;

  constructor(opts: { baseUrl?: string; token?: string | null; fetchImpl?: FetchLike; clientId?: string } = {}) {
    this.baseUrl = stripSlashes(opts.baseUrl ?? DEFAULT_SERVER_URL);
    this.token = opts.token ?? null;
    this.fetchImpl = opts.fetchImpl ?? ((input, init) => fetch(input, init));
    this.clientId = opts.clientId ?? makeClientId();
  }

  getClientId = () => this.clientId;
  getBaseUrl = () => this.baseUrl;
  setBaseUrl(url: string) {
    const next = stripSlashes(url);
    if (next !== this.baseUrl) {
      this.blobIntentSupported = this.blobUrlSupported = this.blobTextSupported = null;
    }
    this.baseUrl = next;
  }
  getToken = () => this.token;
  setToken(token: string | null) {
    this.token = token;
  }

  onClientOutdated(listener: ClientOutdatedListener): () => void {
    this.outdated.add(listener);
    return () => void this.outdated.delete(listener);
  }

  authHeaders(): Record<string, string> {
    return this.token ? { Authorization: `Bearer ${this.token}` } : {};
  }
  baseHeaders(): Record<string, string> {
    const h: Record<string, string> = {};
    const origin = originOf(this.baseUrl);
    if (origin) h.Origin = origin;
    return { ...h, ...this.authHeaders() };
  }

  private async send(url: string, init: RequestInit, timeoutMs?: number) {
    if (!timeoutMs) return { res: await this.fetchImpl(url, init), done: () => {} };
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), timeoutMs);
    try {
      return { res: await this.fetchImpl(url, { ...init, signal: ctl.signal }), done: () => clearTimeout(timer) };
    } catch (err) {
      clearTimeout(timer);
      throw err;
    }
  }

  async request<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<RequestResult<T>> {
    const url = new URL(this.baseUrl + path);
    for (const [k, v] of Object.entries(opts.query ?? {})) if (v !== undefined) url.searchParams.set(k, v);
    const headers: Record<string, string> = { Accept: 'application/json', 'x-pelmar-origin': this.clientId, ...this.baseHeaders() };
    const init: RequestInit = { method, headers };
    if (opts.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(opts.body);
    }
    const { res, done } = await this.send(url.toString(), init, opts.timeoutMs);
    let data: unknown;
    try {
      data = parseText(decoder.decode(await readCapped(res, opts.maxBytes ?? JSON_MAX_BYTES)));
    } finally {
      done();
    }
    const authToken = opts.captureAuthToken ? res.headers.get('set-auth-token') : null;
    if (res.status < 200 || res.status > 299) {
      if (res.status === 426 && errorCode(data) === 'client_outdated') {
        const minVersion = isRecord(data) && typeof data.minVersion === 'string' ? data.minVersion : null;
        for (const l of [...this.outdated]) {
          try {
            l({ minVersion });
          } catch {
            /* a listener's fault is its own */
          }
        }
      }
      throw new ApiError(res.status, errorMessage(data, res.status), data);
    }
    return { data: data as T, authToken, status: res.status };
  }

  private async data<T = unknown>(method: string, path: string, opts?: RequestOptions): Promise<T> {
    return (await this.request<T>(method, path, opts)).data;
  }
  private async object(route: string, method: string, path: string, opts?: RequestOptions): Promise<Json> {
    const d = await this.data(method, path, opts);
    if (!isRecord(d)) throw unexpectedAnswer(route);
    return d;
  }
  private get = (path: string, query?: RequestOptions['query'], extra?: RequestOptions) => this.data('GET', path, { query, ...extra });
  private post = (path: string, body: unknown = {}, extra?: RequestOptions) => this.data('POST', path, { body, ...extra });

  async bulk<T = unknown>(path: string, body: unknown, query?: RequestOptions['query']): Promise<T> {
    try {
      return (await this.request<T>('POST', path, { body, query })).data;
    } catch (err) {
      if (err instanceof ApiError && !(err instanceof BulkApiError)) throw new BulkApiError(err.status, err.message, err.body, batchCode(err.status, err.body));
      throw err;
    }
  }

  // ---- health and address checks

  private healthFetch(url: string | undefined) {
    const base = stripSlashes(url ?? this.baseUrl);
    return this.send(base + '/health', { headers: { Accept: 'application/json', 'x-pelmar-origin': this.clientId } }, HEALTH_TIMEOUT_MS);
  }

  async health(url?: string): Promise<void> {
    const unreachable = () => new ServerCheckError('unreachable', "Couldn't reach that server. Check the URL and that it's online.");
    const notOurs = () => new ServerCheckError('not-pelmar', "That address answered, but it isn't a ORLA Quill team server.");
    let res: Response;
    let body: unknown;
    try {
      const sent = await this.healthFetch(url);
      res = sent.res;
      try {
        body = parseText(decoder.decode(await readCapped(res, JSON_MAX_BYTES)));
      } finally {
        sent.done();
      }
    } catch {
      throw unreachable();
    }
    if (res.status >= 500) throw unreachable();
    if (res.status < 200 || res.status > 299 || !isRecord(body) || body.ok !== true) throw notOurs();
  }

  async getHealth(url?: string): Promise<HealthRecord | null> {
    try {
      const { res, done } = await this.healthFetch(url);
      try {
        if (!res.ok) return null;
        return parseHealth(parseText(decoder.decode(await readCapped(res, JSON_MAX_BYTES))));
      } finally {
        done();
      }
    } catch {
      return null;
    }
  }

  // ---- accounts and session

  private takeToken(route: string, data: unknown, header: string | null) {
    if (!isRecord(data)) throw unexpectedAnswer(route);
    const token = header ?? str(data.token);
    if (token) this.token = token;
    return { user: (isRecord(data.user) ? data.user : null) as Json | null, token: token ?? null };
  }
  async signUp(record: Json) {
    const r = await this.request('POST', '/api/auth/sign-up/email', { body: record, captureAuthToken: true });
    return this.takeToken('sign-up', r.data, r.authToken);
  }
  async signIn(record: Json) {
    const r = await this.request('POST', '/api/auth/sign-in/email', { body: record, captureAuthToken: true });
    return this.takeToken('sign-in', r.data, r.authToken);
  }
  async signOut(): Promise<void> {
    try {
      await this.post('/api/auth/sign-out', {});
    } finally {
      this.token = null;
    }
  }
  updateUser = (patch: Json) => this.post('/api/auth/update-user', patch);
  async getAuthMethods(): Promise<AuthMethods> {
    try {
      const d = await this.object('auth-methods', 'GET', '/api/auth-methods');
      return {
        emailPassword: d.emailPassword !== false, google: d.google === true, passwordReset: d.passwordReset === true,
        invitationEmail: d.invitationEmail === true, bugReport: d.bugReport === true,
      };
    } catch {
      return { emailPassword: true, google: false, passwordReset: false, invitationEmail: false, bugReport: false };
    }
  }
  requestPasswordReset = (email: string) => this.post('/api/password-reset/request', { email });
  sendVerificationEmail = (email: string) => this.post('/api/auth/send-verification-email', { email, callbackURL: '/email-verified' });
  async socialSignInUrl(provider: string, callbackURL: string): Promise<string> {
    const d = await this.data('POST', '/api/auth/sign-in/social', { body: { provider, callbackURL } });
    const url = isRecord(d) ? str(d.url) : null;
    if (!url) throw new ApiError(500, 'Server did not return an authorization URL');
    return url;
  }
  async exchangeDesktopCode(code: string) {
    const d = await this.post('/api/desktop-auth/exchange', { code });
    return this.takeToken('desktop-auth', d, null);
  }
  async getSession(): Promise<SessionRecord | null> {
    if (!this.token) return null;
    let d: unknown;
    try {
      d = await this.data('GET', '/api/auth/get-session');
    } catch (err) {
      if (err instanceof ApiError && (err.status === 401 || err.status === 403)) return null;
      throw err;
    }
    if (d === null || d === undefined) return null;
    if (!isRecord(d) || !isRecord(d.user)) throw new ApiError(0, 'Unexpected get-session response shape');
    const session = isRecord(d.session) ? d.session : {};
    return { user: d.user, activeOrganizationId: str(session.activeOrganizationId) };
  }
  sendBugReport = (report: Json) => this.post('/api/bug-reports', report);

  // ---- organisations, members, invitations

  createOrganization = (record: Json) => this.object('organization/create', 'POST', '/api/auth/organization/create', { body: record });
  updateOrganizationLogo = (organizationId: string, logo: string | null) =>
    this.post('/api/auth/organization/update', { organizationId, data: { logo } });
  async listOrganizations(): Promise<Json[]> {
    const d = await this.get('/api/auth/organization/list');
    if (!Array.isArray(d)) throw unexpectedAnswer('organization/list');
    const seen = new Set<unknown>();
    return d.filter((o): o is Json => isRecord(o) && !seen.has(o.id) && !!seen.add(o.id));
  }
  setActiveOrganization = (organizationId: string | null) => this.post('/api/auth/organization/set-active', { organizationId });
  listMembers = async (orgId?: string) =>
    listOr(await this.get('/api/auth/organization/list-members', { organizationId: orgId }), 'members') as Json[];
  inviteMember = (record: Json) => this.post('/api/auth/organization/invite-member', record);
  listInvitations = async (orgId?: string) =>
    listOr(await this.get('/api/auth/organization/list-invitations', { organizationId: orgId }), 'invitations') as Json[];
  cancelInvitation = (invitationId: string) => this.post('/api/auth/organization/cancel-invitation', { invitationId });
  previewInvitation = (invitationId: string) => this.object('invitation preview', 'GET', `/api/invitations/${seg(invitationId)}/preview`);
  sendInvitationEmail = (invitationId: string) => this.post(`/api/invitations/${seg(invitationId)}/send`);
  async listUserInvitations(): Promise<Json[]> {
    try {
      return listOr(await this.get('/api/invitations/mine'), 'invitations') as Json[];
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 404) throw err;
      return listOr(await this.get('/api/auth/organization/list-user-invitations'), 'invitations') as Json[];
    }
  }
  acceptInvitation = (invitationId: string) => this.post('/api/auth/organization/accept-invitation', { invitationId });
  rejectInvitation = (invitationId: string) => this.post('/api/auth/organization/reject-invitation', { invitationId });
  getJoinCode = (orgId?: string) => this.object('join-code', 'GET', '/api/orgs/join-code', { query: { orgId } });
  joinVault = (code: string) => this.object('join', 'POST', '/api/orgs/join', { body: { code } });
  deleteRemoteVault = (orgId: string) => this.data('DELETE', `/api/orgs/${seg(orgId)}`);
  getUnsyncPreview = (orgId: string) => this.object('unsync-preview', 'GET', `/api/orgs/${seg(orgId)}/unsync-preview`);
  unsyncVault = (orgId: string, confirmName: string) => this.post(`/api/orgs/${seg(orgId)}/unsync`, { confirmName });
  async getOrgStatus(orgId: string): Promise<OrgStatus> {
    try {
      const d = await this.object('org status', 'GET', `/api/orgs/${seg(orgId)}/status`);
      return { kind: 'member', orgId: str(d.orgId) ?? orgId, name: str(d.name) ?? '', role: str(d.role) ?? '' };
    } catch (err) {
      if (!(err instanceof ApiError)) return { kind: 'unknown' };
      const code = errorCode(err.body);
      if (code === 'vault_not_found' || err.status === 404) return { kind: 'vault-not-found' };
      if (code === 'not_a_member' || err.status === 403) return { kind: 'not-a-member' };
      return { kind: 'unknown' };
    }
  }
  removeMember = (orgId: string, userId: string) => this.data('DELETE', `/api/orgs/${seg(orgId)}/members/${seg(userId)}`);
  updateMemberRole = (orgId: string, userId: string, role: string) =>
    this.data('PATCH', `/api/orgs/${seg(orgId)}/members/${seg(userId)}`, { body: { role } });
  leaveVault = (orgId: string) => this.post(`/api/orgs/${seg(orgId)}/leave`);
  membershipCheck = (orgIds: string[]) => this.object('membership-check', 'POST', '/api/orgs/membership-check', { body: { orgIds } });
  async getMembersOverview(orgId: string) {
    const d = await this.object('members overview', 'GET', `/api/orgs/${seg(orgId)}/members/overview`);
    const members = arr(d.members) as Json[];
    for (const m of members) if (isRecord(m) && typeof m.userId === 'string') recordUserImage(m.userId, str(m.image));
    return { members, invitations: arr(d.invitations) as Json[], canManage: d.canManage === true };
  }
  getMemberActivity = async (orgId: string, userId: string, limit = 50) => {
    const d = await this.get(`/api/orgs/${seg(orgId)}/members/${seg(userId)}/activity`, { limit: String(limit) });
    return (isRecord(d) ? arr(d.events) : []) as Json[];
  };
  inviteMany = (orgId: string, body: Json) => this.post(`/api/orgs/${seg(orgId)}/invitations`, body);

  // ---- access and sharing

  async getTeamAccess(orgId: string) {
    const d = await this.object('team-access', 'GET', `/api/orgs/${seg(orgId)}/team-access`);
    const mode = str(d.mode) ?? 'private';
    const posture = str(d.posture) ?? (mode === 'open' ? 'edit' : mode === 'readonly' ? 'view' : 'sealed');
    return { mode, posture, grantId: str(d.grantId), overrides: arr(d.overrides) };
  }
  async setTeamAccess(orgId: string, mode: string) {
    const d = await this.object('team-access', 'PUT', `/api/orgs/${seg(orgId)}/team-access`, { body: { mode } });
    return { mode: str(d.mode) ?? mode, cleared: num(d.cleared), disconnectedDocs: num(d.disconnectedDocs), postureChanged: d.postureChanged !== false };
  }
  async getAccessDefault(orgId: string) {
    const d = await this.object('access-default', 'GET', `/api/orgs/${seg(orgId)}/access-default`);
    return { mode: str(d.mode) ?? 'private' };
  }
  async setAccessDefault(orgId: string, mode: string) {
    const d = await this.object('access-default', 'PUT', `/api/orgs/${seg(orgId)}/access-default`, { body: { mode } });
    return { mode: str(d.mode) ?? mode };
  }
  async setBulkAccess(orgId: string, body: Json, opts: { timeoutMs?: number } = {}) {
    const d = await this.object('access/bulk', 'POST', `/api/orgs/${seg(orgId)}/access/bulk`, { body, timeoutMs: opts.timeoutMs });
    return {
      mode: str(d.mode) ?? str(body.mode), resourcesChanged: num(d.resourcesChanged), overridesCleared: num(d.overridesCleared),
      membersAffected: num(d.membersAffected), disconnectedDocs: num(d.disconnectedDocs),
    };
  }
  resolveAccessSummary = (orgId: string, resources: unknown[], userIds: string[]) =>
    this.post(`/api/orgs/${seg(orgId)}/access/summary`, { resources, userIds });
  async resolveAccessSummaries(orgId: string, groups: unknown[], userIds: string[]) {
    const d = await this.post(`/api/orgs/${seg(orgId)}/access/summaries`, { groups, userIds });
    const modes = isRecord(d) ? d.modes : undefined;
    if (!Array.isArray(modes) || modes.length !== groups.length) throw new Error('Access summaries did not match the request');
    return modes;
  }
  async resolveAccess(resourceType: string, resourceId: string) {
    const d = await this.object('resolve-access', 'GET', '/api/resolve-access', { query: { resourceType, resourceId } });
    return { members: arr(d.members) };
  }
  resetMemberAccess = (orgId: string, userId: string) => this.data('DELETE', `/api/orgs/${seg(orgId)}/members/${seg(userId)}/shares`);
  listShares = async (resourceType: string, resourceId: string) => {
    const d = await this.get('/api/shares', { resourceType, resourceId });
    return (isRecord(d) ? arr(d.shares) : []) as Json[];
  };
  listVaultShares = (vaultId: string) => this.listShares('vault', vaultId);
  createShare = (body: Json) => this.post('/api/shares', body);
  revokeShare = (shareId: string) => this.data('DELETE', `/api/shares/${seg(shareId)}`);
  async listAccessTree(vaultId: string) {
    const d = await this.object('access-tree', 'GET', `/api/vaults/${seg(vaultId)}/access-tree`, { maxBytes: LISTING_MAX_BYTES });
    return { folders: arr(d.folders), notes: arr(d.notes), files: arr(d.files) };
  }
  async getAccessBoard(vaultId: string, userId: string) {
    let d: Json;
    try {
      d = await this.object('access-board', 'GET', `/api/vaults/${seg(vaultId)}/access-board`, { query: { userId }, maxBytes: LISTING_MAX_BYTES });
    } catch (err) {
      if (err instanceof ApiError && (err.status === 404 || err.status === 405)) return null;
      throw err;
    }
    return { folders: arr(d.folders), notes: arr(d.notes), files: arr(d.files), modes: str(d.modes) ?? '', totals: d.totals, complete: d.complete };
  }
  accessCheck = async (vaultId: string, docIds: string[]) => {
    const d = await this.post(`/api/vaults/${seg(vaultId)}/access-check`, { docIds }, { timeoutMs: 30_000 });
    return (isRecord(d) ? arr(d.none) : []) as string[];
  };
  listVaultLocks = (vaultId: string) => this.get(`/api/vaults/${seg(vaultId)}/locks`);
  createPublicLink = (docId: string, body: Json = {}) => this.post(`/api/notes/${seg(docId)}/public-link`, body);
  getPublicLink = (docId: string) => this.get(`/api/notes/${seg(docId)}/public-link`);
  revokePublicLink = (docId: string) => this.data('DELETE', `/api/notes/${seg(docId)}/public-link`);

  // ---- vault appearance (settings as the server sent them; the store reads them)

  private appearance(route: string, d: Json) {
    return { ...d, settings: d.settings ?? null };
  }
  async getVaultAppearance(orgId: string): Promise<{ settings: unknown; updatedAt: unknown; updatedBy: unknown }> {
    const d = await this.object('appearance', 'GET', `/api/orgs/${seg(orgId)}/appearance`);
    return { settings: d.settings ?? null, updatedAt: d.updatedAt ?? null, updatedBy: d.updatedBy ?? null };
  }
  toggleVaultPin = async (orgId: string, item: unknown) =>
    this.appearance('appearance', await this.object('appearance', 'PATCH', `/api/orgs/${seg(orgId)}/appearance`, { body: { togglePin: item } }));
  patchVaultAppearance = async (orgId: string, settings: unknown) =>
    this.appearance('appearance', await this.object('appearance', 'PATCH', `/api/orgs/${seg(orgId)}/appearance`, { body: { settings } }));
  async putVaultAppearance(orgId: string, settings: unknown) {
    const d = await this.object('appearance', 'PUT', `/api/orgs/${seg(orgId)}/appearance`, { body: { settings } });
    return { ...d, settings: d.settings ?? settings };
  }

  // ---- vaults, folders, notes, files

  listVaults = () => this.get('/api/vaults', undefined, { maxBytes: LISTING_MAX_BYTES });
  createVault = (body: Json) => this.post('/api/vaults', body);
  updateVaultSettings = (vaultId: string, patch: Json) => this.data('PATCH', `/api/vaults/${seg(vaultId)}`, { body: patch });
  listFolders = (vaultId: string) => this.get('/api/folders', { vaultId }, { maxBytes: LISTING_MAX_BYTES });
  async listFolderRegistry(vaultId: string) {
    const d = await this.object('folders', 'GET', '/api/folders', { query: { vaultId }, timeoutMs: REGISTRY_TIMEOUT_MS, maxBytes: LISTING_MAX_BYTES });
    return { folders: arr(d.folders) as Json[], tombstones: Array.isArray(d.tombstones) ? d.tombstones : null };
  }
  createFolder = (body: Json) => this.post('/api/folders', body);
  updateFolder = (folderId: string, patch: Json) => this.data('PATCH', `/api/folders/${seg(folderId)}`, { body: patch });
  deleteFolder = (folderId: string) => this.data('DELETE', `/api/folders/${seg(folderId)}`);
  listNotes = (vaultId: string) => this.get('/api/notes', { vaultId }, { maxBytes: LISTING_MAX_BYTES });
  private registry(d: Json): NoteRegistry {
    const out: NoteRegistry = { notes: arr(d.notes) as Json[], tombstones: Array.isArray(d.tombstones) ? d.tombstones : null };
    if (typeof d.hiddenContent === 'boolean') out.hiddenContent = d.hiddenContent;
    if (typeof d.canCreateRoot === 'boolean') out.canCreateRoot = d.canCreateRoot;
    return out;
  }
  async listNoteRegistry(vaultId: string): Promise<NoteRegistry> {
    return this.registry(await this.object('notes', 'GET', '/api/notes', { query: { vaultId }, maxBytes: LISTING_MAX_BYTES }));
  }
  async listNoteRegistryPaged(vaultId: string, opts: { limit?: number } = {}): Promise<NoteRegistry> {
    const limit = String(opts.limit ?? 1000);
    const notes: Json[] = [];
    let after: string | undefined;
    let last: Json = {};
    for (let page = 0; page < MAX_REGISTRY_PAGES; page++) {
      last = await this.object('notes', 'GET', '/api/notes', {
        query: { vaultId, limit, after }, timeoutMs: REGISTRY_TIMEOUT_MS, maxBytes: LISTING_MAX_BYTES,
      });
      for (const n of arr(last.notes)) notes.push(n as Json);
      const next = str(last.nextAfter);
      if (!next || next === after) break;
      after = next;
    }
    return { ...this.registry(last), notes };
  }
  async createNote(record: Json) {
    const r = await this.request('POST', '/api/notes', { body: record });
    if (!isRecord(r.data)) throw unexpectedAnswer('notes');
    return { ...r.data, created: r.status === 201 };
  }
  updateNote = (docId: string, patch: Json) => this.data('PATCH', `/api/notes/${seg(docId)}`, { body: patch });
  deleteNote = (docId: string) => this.data('DELETE', `/api/notes/${seg(docId)}`);
  confirmEmptyNotes = async (vaultId: string, docIds: string[]) => {
    const d = await this.post(`/api/vaults/${seg(vaultId)}/notes/confirm-empty`, { docIds });
    return (isRecord(d) ? arr(d.confirmed) : []) as string[];
  };
  async listTrash(vaultId: string) {
    const d = await this.object('trash', 'GET', `/api/vaults/${seg(vaultId)}/trash`, { maxBytes: LISTING_MAX_BYTES });
    return { items: arr(d.items) as Json[], truncated: d.truncated === true };
  }
  trashContent = (docId: string) => this.get(`/api/notes/${seg(docId)}/trash-content`);
  restoreNote = (docId: string, body: Json = {}) => this.post(`/api/notes/${seg(docId)}/restore`, body);
  listFiles = (vaultId: string) => this.get('/api/files', { vaultId }, { maxBytes: LISTING_MAX_BYTES });
  registerFile = (f: { vaultId: string; path: string; id?: string }) => this.post('/api/files', { vaultId: f.vaultId, path: f.path, docId: f.id });
  deleteFile = (fileId: string) => this.data('DELETE', `/api/files/${seg(fileId)}`);
  private async results(path: string, body: Json, query?: RequestOptions['query']) {
    const d = await this.bulk(path, body, query);
    return (isRecord(d) ? arr(d.results) : []) as Json[];
  }
  batchCreateFolders = (vaultId: string, items: unknown[]) => this.results(`/api/vaults/${seg(vaultId)}/folders/batch`, { items });
  batchCreateNotes = (vaultId: string, items: unknown[]) => this.results(`/api/vaults/${seg(vaultId)}/notes/batch`, { items });
  batchCreateFiles = (vaultId: string, items: unknown[]) => this.results(`/api/vaults/${seg(vaultId)}/files/batch`, { items });
  deleteNotesBatch = (vaultId: string, docIds: string[]) => this.results(`/api/vaults/${seg(vaultId)}/notes/delete-batch`, { docIds });

  // ---- document state and sync

  batchPushDocs = (vaultId: string, items: unknown[]) =>
    this.results(`/api/vaults/${seg(vaultId)}/docs/batch`, { items }, { clientVersion: CLIENT_VERSION });
  async createBootstrapSession(vaultId: string, have: string[] = [], only?: string[]) {
    const body: Json = {};
    if (have.length) body.have = have;
    if (only) body.only = only;
    const d = await this.bulk(`/api/vaults/${seg(vaultId)}/bootstrap`, body);
    if (!isRecord(d) || typeof d.sessionId !== 'string') throw unexpectedAnswer('bootstrap');
    return {
      sessionId: d.sessionId, docs: num(d.docs), bytes: num(d.bytes), emptyDocs: arr(d.emptyDocs) as string[],
      emptyTruncated: d.emptyTruncated === true, expiresAt: str(d.expiresAt) ?? '',
    };
  }
  async fetchBootstrapPage(vaultId: string, sessionId: string, opts: { cursor?: number; maxBytes?: number } = {}) {
    const url = new URL(`${this.baseUrl}/api/vaults/${seg(vaultId)}/bootstrap/${seg(sessionId)}`);
    if (opts.cursor !== undefined) url.searchParams.set('cursor', String(opts.cursor));
    if (opts.maxBytes !== undefined) url.searchParams.set('maxBytes', String(opts.maxBytes));
    const res = await this.fetchImpl(url.toString(), { headers: { ...this.baseHeaders(), 'x-pelmar-origin': this.clientId } });
    const bytes = await readCapped(res, LISTING_MAX_BYTES);
    if (!res.ok) {
      const text = decoder.decode(bytes);
      let body: unknown;
      try {
        body = JSON.parse(text);
      } catch {
        body = undefined;
      }
      throw new BulkApiError(res.status, text || `HTTP ${res.status}`, body, batchCode(res.status, body), retryAfterMs(res.headers.get('retry-after')));
    }
    const header = (k: string) => {
      const v = Number(res.headers.get(k) ?? NaN);
      return Number.isFinite(v) ? v : 0;
    };
    const cursor = res.headers.get('x-pelmar-cursor');
    const next = cursor === null || cursor === '' ? null : Number(cursor);
    return { bytes, nextCursor: next !== null && Number.isFinite(next) ? next : null, docs: header('x-pelmar-docs'), uncompressedBytes: header('x-pelmar-bytes') };
  }
  syncToken = (docId: string) => this.object('sync-token', 'POST', '/api/sync-token', { body: { docId }, query: { clientVersion: CLIENT_VERSION } });
  vaultSyncToken = (vaultId: string) =>
    this.object('vault-sync-token', 'POST', '/api/vault-sync-token', { body: { vaultId }, query: { clientVersion: CLIENT_VERSION } });
  async listShrinkEvents(vaultId: string, since?: string, limit?: number) {
    const d = await this.object('shrink-events', 'GET', `/api/vaults/${seg(vaultId)}/shrink-events`, {
      query: { since, limit: limit === undefined ? undefined : String(limit) },
    });
    return { items: arr(d.items) as Json[], truncated: d.truncated === true, afterIsCurrent: d.afterIsCurrent !== false };
  }
  async listShrinkBrakes(vaultId: string, since?: string) {
    const d = await this.object('shrink-brakes', 'GET', `/api/vaults/${seg(vaultId)}/shrink-brakes`, { query: { since } });
    return { items: arr(d.items) as Json[], canRelease: d.canRelease === true };
  }
  releaseShrinkBrake = (vaultId: string, brakeId: string) => this.post(`/api/vaults/${seg(vaultId)}/shrink-brake/${seg(brakeId)}/release`);
  listInvitationExpiries = (vaultId: string) => this.get(`/api/vaults/${seg(vaultId)}/invitation-expiries`);

  // ---- history and checkpoints

  listNoteVersions = (docId: string) => this.get(`/api/notes/${seg(docId)}/versions`);
  getNoteVersion = (docId: string, version: string | number) => this.get(`/api/notes/${seg(docId)}/versions/${seg(version)}`);
  revertNoteToVersion = (docId: string, version: string | number) => this.post(`/api/notes/${seg(docId)}/versions/${seg(version)}/revert`);
  noteCrdtSize = (docId: string) => this.get(`/api/notes/${seg(docId)}/crdt-size`);
  resetNoteHistory = (docId: string, content: string) => this.post(`/api/notes/${seg(docId)}/reset-crdt`, { content });
  listCheckpoints = (vaultId: string) => this.get(`/api/vaults/${seg(vaultId)}/checkpoints`);
  createCheckpoint = (vaultId: string, label?: string) => this.post(`/api/vaults/${seg(vaultId)}/checkpoints`, label === undefined ? {} : { label });
  deleteCheckpoint = (vaultId: string, checkpointId: string) => this.data('DELETE', `/api/vaults/${seg(vaultId)}/checkpoints/${seg(checkpointId)}`);
  revertToCheckpoint = (vaultId: string, checkpointId: string) => this.post(`/api/vaults/${seg(vaultId)}/checkpoints/${seg(checkpointId)}/revert`);

  // ---- blobs and byte transfers

  listVaultBlobs = (vaultId: string) => this.get(`/api/vaults/${seg(vaultId)}/blobs`, undefined, { maxBytes: LISTING_MAX_BYTES });
  async uploadBlob(a: { vaultId: string; relPath: string; bytes: Uint8Array; mime?: string; fileName?: string; docId?: string; baseSha?: string }) {
    const url = new URL(`${this.baseUrl}/api/vaults/${seg(a.vaultId)}/blobs`);
    if (a.docId && a.baseSha) url.searchParams.set('baseSha', a.baseSha);
    const headers: Record<string, string> = { ...this.baseHeaders(), 'Content-Type': a.mime || 'application/octet-stream', 'x-rel-path': a.relPath };
    if (a.fileName) headers['x-file-name'] = a.fileName;
    if (a.docId) headers['x-doc-id'] = a.docId;
    const res = await this.fetchImpl(url.toString(), { method: 'POST', headers, body: a.bytes.slice() });
    const data = parseText(decoder.decode(await readCapped(res, JSON_MAX_BYTES)));
    if (!res.ok) {
      const msg = isRecord(data) && typeof data.error === 'string' ? data.error : `HTTP ${res.status}`;
      throw new ApiError(res.status, msg, data);
    }
    if (data === undefined) return {};
    if (!isRecord(data)) throw unexpectedAnswer('blobs');
    return data;
  }
  private async optional<T>(flag: 'blobIntentSupported' | 'blobUrlSupported' | 'blobTextSupported', missing: string, run: () => Promise<T>): Promise<T> {
    if (this[flag] === false) throw new BlobTransportError(404, 'not_found', missing);
    const base = this.baseUrl;
    try {
      const out = await run();
      if (this.baseUrl === base) this[flag] = true;
      return out;
    } catch (err) {
      if (err instanceof ApiError) {
        if (err.status === 404 && this.baseUrl === base) this[flag] = false;
        if (err instanceof BlobTransportError) throw err;
        throw new BlobTransportError(err.status, errorCode(err.body), err.message, err.body);
      }
      throw err;
    }
  }
  createBlobIntent = (vaultId: string, intent: Json) =>
    this.optional('blobIntentSupported', 'server has no blob intent route', () =>
      this.object('blobs/intent', 'POST', `/api/vaults/${seg(vaultId)}/blobs/intent`, { body: intent }));
  blobDownloadUrl = (blobId: string) =>
    this.optional('blobUrlSupported', 'server has no blob url route', () => this.object('blob url', 'GET', `/api/blobs/${seg(blobId)}/url`));
  uploadBlobText = (vaultId: string, blobId: string, body: Json) =>
    this.optional('blobTextSupported', 'server has no blob text route', () =>
      this.data('PUT', `/api/vaults/${seg(vaultId)}/blobs/${seg(blobId)}/text`, { body }));
  deleteBlob = (blobId: string, opts: { force?: boolean } = {}) =>
    this.data('DELETE', `/api/blobs/${seg(blobId)}`, { query: { force: opts.force ? '1' : undefined } });
  listFileTombstones = async (vaultId: string) => {
    const d = await this.get(`/api/vaults/${seg(vaultId)}/file-tombstones`, undefined, { maxBytes: LISTING_MAX_BYTES });
    return (isRecord(d) && Array.isArray(d.ids) ? d.ids : []) as string[];
  };

  async requestAbsolute(method: string, url: string, body?: unknown): Promise<unknown> {
    const headers: Record<string, string> = { Accept: 'application/json', 'Content-Type': 'application/json', 'x-pelmar-origin': this.clientId };
    const own = originOf(this.baseUrl);
    if (own && originOf(url) === own) Object.assign(headers, this.baseHeaders());
    const res = await this.fetchImpl(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const data = parseText(decoder.decode(await readCapped(res, JSON_MAX_BYTES)));
    if (!res.ok) {
      const code = errorCode(data);
      throw new BlobTransportError(res.status, code, code ?? `HTTP ${res.status}`, data);
    }
    return data ?? null;
  }
  completeBlob = async (url: string, body: Json = {}) => (await this.requestAbsolute('POST', url, body)) ?? {};
  async requestBlobParts(url: string, partNumbers: number[]) {
    const d = await this.requestAbsolute('POST', url, { partNumbers });
    if (!isRecord(d)) throw unexpectedAnswer('upload parts');
    return { parts: arr(d.parts), expiresAt: d.expiresAt };
  }
  private async byteFailure(res: Response): Promise<never> {
    let text = '';
    try {
      text = decoder.decode(await readCapped(res, JSON_MAX_BYTES));
    } catch {
      /* the status says enough */
    }
    throw new BlobTransportError(res.status, null, text || `HTTP ${res.status}`);
  }
  async uploadBytesTo(a: { url: string; method?: string; headers?: Record<string, string>; bytes: Uint8Array }) {
    const res = await this.fetchImpl(a.url, { method: a.method ?? 'PUT', headers: a.headers ?? {}, body: a.bytes.slice() });
    if (!res.ok) return this.byteFailure(res);
    await res.body?.cancel().catch(() => {});
    return { status: res.status, etag: res.headers.get('etag') };
  }
  async downloadBytesFrom(url: string, headers: Record<string, string> = {}, maxBytes = BYTES_MAX): Promise<Uint8Array> {
    const res = await this.fetchImpl(url, { headers });
    if (!res.ok) return this.byteFailure(res);
    return readCapped(res, maxBytes);
  }
  async downloadBlob(blobId: string, maxBytes = BYTES_MAX): Promise<Uint8Array> {
    const res = await this.fetchImpl(`${this.baseUrl}/api/blobs/${seg(blobId)}`, { headers: this.baseHeaders() });
    if (!res.ok) {
      let text = '';
      try {
        text = decoder.decode(await readCapped(res, JSON_MAX_BYTES));
      } catch {
        /* keep the status */
      }
      throw new ApiError(res.status, text || `HTTP ${res.status}`);
    }
    return readCapped(res, maxBytes);
  }

  // ---- model connections

  async listMcpConnections() {
    const d = await this.get('/api/mcp/tokens');
    return { tokens: isRecord(d) ? arr(d.tokens) : [], tools: isRecord(d) ? arr(d.tools) : [] };
  }
  listMcpTokens = () => this.get('/api/mcp/tokens');
  createMcpToken = (name: string) => this.post('/api/mcp/tokens', { name });
  revokeMcpToken = (tokenId: string) => this.data('DELETE', `/api/mcp/tokens/${seg(tokenId)}`);
  mcpUrl = () => `${this.baseUrl}/api/mcp`;
}
