// REST client of the workspace's projects, chats, grants and project files.
import { ApiError, readCapped, MiB, CLIENT_VERSION } from '../server';
import { T } from './texts';
import type { ChatMessage, ProjectFileEntry, TarnelChat, TarnelGrant, TarnelProject } from './records';
import { isRecord } from './records';

type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;
export interface RestSource {
  getBaseUrl(): string;
  getToken(): string | null;
}

export const TIMEOUT_MS = 30_000;
export const ANSWER_MAX_BYTES = 8 * MiB;
export const FILES_MAX_BYTES = 16 * MiB;

/** One path segment; ids never reach another route. */
const seg = (id: string) => encodeURIComponent(id);

function statusText(status: number, body: unknown): string {
  if (status === 409) return T.conflict;
  if (status === 401) return T.expired;
  if (status === 403 || status === 404) return T.noAccess;
  if (isRecord(body) && body.error === 'credential_content') return T.credentialContent;
  if (isRecord(body) && typeof body.message === 'string' && body.message) return body.message;
  return T.serverFailed;
}

export const isAccessLost = (err: unknown) => err instanceof ApiError && [401, 403, 404].includes(err.status);
export const serverAnswered = (err: unknown) => err instanceof ApiError;

/** The display rule for any failure shown in the workspace. */
export function displayError(err: unknown): string {
  const raw = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  // eslint-disable-next-line no-control-regex
  const text = (raw || T.requestFailed).replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ').slice(0, 500);
  return text.trim() ? text : T.requestFailed;
}

export class TarnelRestClient {
  constructor(private source: RestSource, private fetchImpl: FetchLike = (i, n) => fetch(i, n)) {}

  async request<R = unknown>(method: string, path: string, body?: unknown, maxBytes = ANSWER_MAX_BYTES): Promise<R> {
    const token = this.source.getToken();
    if (!token) throw new ApiError(401, T.signInFirst);
    const url = this.source.getBaseUrl().replace(/\/+$/, '') + '/api/tarnel' + path;
    const headers: Record<string, string> = { Authorization: `Bearer ${token}`, 'x-orla-version': CLIENT_VERSION };
    const init: RequestInit = { method, headers, redirect: 'error', cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), TIMEOUT_MS);
    let res: Response;
    let text: string;
    try {
      res = await this.fetchImpl(url, { ...init, signal: ctl.signal });
      if (res.type === 'opaqueredirect' || (res.status >= 300 && res.status < 400)) {
        await res.body?.cancel().catch(() => {});
        throw new ApiError(res.status, T.badAnswer);
      }
      if (res.status === 204) return undefined as R;
      let bytes: Uint8Array;
      try {
        bytes = await readCapped(res, maxBytes);
      } catch (err) {
        throw err instanceof ApiError ? new ApiError(res.status, T.tooLarge) : err;
      }
      try {
        text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      } catch {
        throw new ApiError(res.status, T.badAnswer);
      }
    } finally {
      clearTimeout(timer);
    }
    let data: unknown;
    try {
      data = JSON.parse(text);
    } catch {
      throw new ApiError(res.status, T.badAnswer);
    }
    if (res.status < 200 || res.status > 299) throw new ApiError(res.status, statusText(res.status, data), data);
    return data as R;
  }

  private async field<R>(name: string, method: string, path: string, body?: unknown, maxBytes?: number): Promise<R> {
    const d = await this.request(method, path, body, maxBytes);
    if (!isRecord(d) || !(name in d)) throw new ApiError(200, T.badAnswer);
    return d[name] as R;
  }

  projects = (orgId: string) => this.field<TarnelProject[]>('projects', 'GET', `/projects?organizationId=${seg(orgId)}`);
  project = (id: string) => this.field<TarnelProject>('project', 'GET', `/projects/${seg(id)}`);
  createProject = (orgId: string, title: string) =>
    this.field<TarnelProject>('project', 'POST', `/projects?organizationId=${seg(orgId)}`, { title });
  renameProject = (p: TarnelProject, title: string) =>
    this.field<TarnelProject>('project', 'PATCH', `/projects/${seg(p.id)}`, { expectedRevision: p.revision, title });
  archiveProject = async (p: TarnelProject) => {
    await this.request('DELETE', `/projects/${seg(p.id)}`, { expectedRevision: p.revision });
  };
  chats = (orgId: string) => this.field<TarnelChat[]>('chats', 'GET', `/chats?organizationId=${seg(orgId)}`);
  chat = (id: string) => this.field<TarnelChat>('chat', 'GET', `/chats/${seg(id)}`);
  chatStatus = (id: string) => this.field<TarnelChat>('chat', 'GET', `/chats/${seg(id)}/status`);
  createChat = (projectId: string, title: string, messages: ChatMessage[] = []) =>
    this.field<TarnelChat>('chat', 'POST', `/projects/${seg(projectId)}/chats`, { title, messages });
  updateChat = (c: TarnelChat, fields: Record<string, unknown>) =>
    this.field<TarnelChat>('chat', 'PATCH', `/chats/${seg(c.id)}`, { expectedRevision: c.revision, ...fields });
  archiveChat = async (c: TarnelChat) => {
    await this.request('DELETE', `/chats/${seg(c.id)}`, { expectedRevision: c.revision });
  };
  grants = (resourceType: string, resourceId: string) =>
    this.field<TarnelGrant[]>('grants', 'GET', `/grants?resourceType=${seg(resourceType)}&resourceId=${seg(resourceId)}`);
  grant = (resourceType: string, resourceId: string, principalUserId: string, permission: string) =>
    this.field<TarnelGrant>('grant', 'POST', '/grants', { resourceType, resourceId, principalUserId, permission });
  revoke = async (grantId: string) => {
    await this.request('DELETE', `/grants/${seg(grantId)}`);
  };
  files = (projectId: string) =>
    this.field<ProjectFileEntry[]>('files', 'GET', `/projects/${seg(projectId)}/files`, undefined, FILES_MAX_BYTES);
}
