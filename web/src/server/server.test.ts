// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { ApiClient } from './ApiClient';
import { ApiError, BulkApiError, ServerCheckError, TOO_LARGE, batchCode } from './errors';
import { readServerFeatures, rememberServerHealth } from './features';
import { normalizeServerUrl } from './settings';
import { seamOf } from '../testSeam';

type Call = { url: string; init: RequestInit };

function fakeFetch(answer: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const calls: Call[] = [];
  const f = vi.fn(async (url: string, init: RequestInit = {}) => {
    calls.push({ url, init });
    return answer(url, init);
  });
  return { f, calls };
}
const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { 'content-type': 'application/json', ...headers } });
const header = (c: Call, k: string) => (c.init.headers as Record<string, string>)[k];

describe('ApiClient requests', () => {
  it('strips trailing slashes, encodes each path segment and sends the common headers', async () => {
    const { f, calls } = fakeFetch(() => json(200, {}));
    const api = new ApiClient({ baseUrl: 'http://127.0.0.1:9/', fetchImpl: f, clientId: 'cid', token: 't1' });
    api.setBaseUrl('http://127.0.0.1:9///');
    await api.leaveVault('a/b?c');
    expect(calls[0].url).toBe('http://127.0.0.1:9/api/orgs/a%2Fb%3Fc/leave');
    expect(header(calls[0], 'x-pelmar-origin')).toBe('cid');
    expect(header(calls[0], 'Authorization')).toBe('Bearer t1');
    expect(header(calls[0], 'Content-Type')).toBe('application/json');
  });

  it('getSession sends nothing without a token and reads 401 as signed out', async () => {
    const { f, calls } = fakeFetch(() => json(401, { message: 'no' }));
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: f });
    expect(await api.getSession()).toBeNull();
    expect(calls).toHaveLength(0);
    api.setToken('x');
    expect(await api.getSession()).toBeNull();
    expect(calls).toHaveLength(1);
  });

  it.each([
    ['error message from message', 400, { message: 'Bad thing', error: 'x' }, 'Bad thing'],
    ['error message from error', 400, { error: 'bad_input' }, 'bad_input'],
    ['status when no text', 502, 'gateway', 'HTTP 502'],
  ])('%s', async (_n, status, body, message) => {
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: fakeFetch(() => json(status, body)).f });
    const err = await api.listVaults().catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status, message });
  });

  it.each([
    [503, {}, 'bootstrap_busy'],
    [503, { code: 'quota' }, 'quota'],
    [404, null, 'server_too_old'],
    [410, { error: 'gone_now' }, 'gone_now'],
    [410, null, 'session_expired'],
    [500, null, null],
  ])('batch failure %s %j has code %s', async (status, body, code) => {
    expect(batchCode(status, body)).toBe(code);
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: fakeFetch(() => json(status, body ?? undefined)).f });
    const err = await api.batchCreateNotes('v', []).catch((e) => e);
    expect(err).toBeInstanceOf(BulkApiError);
    expect(err.code).toBe(code);
  });

  it('tells the client-outdated listeners before throwing, ignoring one that throws', async () => {
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: fakeFetch(() => json(426, { code: 'client_outdated', minVersion: '9.0' })).f });
    const heard: unknown[] = [];
    api.onClientOutdated(() => {
      throw new Error('boom');
    });
    const off = api.onClientOutdated((i) => heard.push(i));
    await expect(api.syncToken('d')).rejects.toMatchObject({ status: 426 });
    off();
    await expect(api.syncToken('d')).rejects.toBeInstanceOf(ApiError);
    expect(heard).toEqual([{ minVersion: '9.0' }]);
  });

  it.each([
    ['announced oversize', () => new Response('x', { headers: { 'content-length': String(64 * 1024 * 1024) } })],
    ['streamed oversize without a length', () => new Response(new ReadableStream({
      start(c) {
        const chunk = new Uint8Array(8 * 1024 * 1024).fill(32);
        c.enqueue(chunk); c.enqueue(chunk); c.enqueue(chunk);
        c.close();
      },
    }))],
  ])('an %s answer fails with status 0', async (_n, answer) => {
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: fakeFetch(answer).f, token: 't' });
    await expect(api.getSession()).rejects.toMatchObject({ status: 0, message: TOO_LARGE });
  });

  it.each([
    ['getSession', (a: ApiClient) => a.getSession(), 'Unexpected get-session response shape', { session: {} }],
    ['listOrganizations', (a: ApiClient) => a.listOrganizations(), 'Unexpected answer from the server (organization/list)', { x: 1 }],
    ['listNoteRegistry', (a: ApiClient) => a.listNoteRegistry('v'), 'Unexpected answer from the server (notes)', [1, 2]],
    ['createBootstrapSession', (a: ApiClient) => a.createBootstrapSession('v'), 'Unexpected answer from the server (bootstrap)', {}],
  ])('a wrong-shaped %s answer is an ApiError 0', async (_n, run, message, body) => {
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: fakeFetch(() => json(200, body)).f, token: 't' });
    await expect(run(api)).rejects.toMatchObject({ status: 0, message });
  });

  it('pages the registry until the cursor repeats, keeping the last page flags', async () => {
    const pages: Record<string, unknown> = {
      '': { notes: [{ id: 'a' }], nextAfter: 'a', canCreateRoot: true },
      a: { notes: [{ id: 'b' }], nextAfter: 'b' },
      b: { notes: [{ id: 'c' }], nextAfter: 'b', tombstones: ['z'], hiddenContent: true },
    };
    const { f, calls } = fakeFetch((url) => json(200, pages[new URL(url).searchParams.get('after') ?? '']));
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: f });
    const reg = await api.listNoteRegistryPaged('v1', { limit: 1 });
    expect(reg).toEqual({ notes: [{ id: 'a' }, { id: 'b' }, { id: 'c' }], tombstones: ['z'], hiddenContent: true });
    expect(calls).toHaveLength(3);
    expect(new URL(calls[0].url).searchParams.get('limit')).toBe('1');
  });

  it('turns an optional blob route off after a 404 until the address changes', async () => {
    const { f, calls } = fakeFetch(() => json(404, { error: 'not_found' }));
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: f });
    await expect(api.createBlobIntent('v', {})).rejects.toMatchObject({ status: 404, code: 'not_found' });
    await expect(api.createBlobIntent('v', {})).rejects.toMatchObject({ message: 'server has no blob intent route' });
    expect(calls).toHaveLength(1);
    api.setBaseUrl('http://h/');
    expect(api.blobIntentSupported).toBe(false);
    api.setBaseUrl('http://other');
    expect([api.blobIntentSupported, api.blobUrlSupported, api.blobTextSupported]).toEqual([null, null, null]);
    await api.createBlobIntent('v', {}).catch(() => {});
    expect(calls).toHaveLength(2);
  });

  it('signOut clears the token even when the server fails', async () => {
    const api = new ApiClient({ baseUrl: 'http://h', token: 't', fetchImpl: async () => Promise.reject(new TypeError('offline')) });
    await expect(api.signOut()).rejects.toThrow('offline');
    expect(api.getToken()).toBeNull();
  });

  it('takes the sign-in token from the header before the body', async () => {
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: fakeFetch(() => json(200, { user: { id: 'u' }, token: 'body' }, { 'set-auth-token': 'head' })).f });
    expect(await api.signIn({ email: 'e', password: 'p' })).toEqual({ user: { id: 'u' }, token: 'head' });
    expect(api.getToken()).toBe('head');
  });
});

describe('health and features', () => {
  it.each([
    [() => json(404, {}), 'not-pelmar'],
    [() => json(502, {}), 'unreachable'],
    [() => new Response('<html>', { status: 200 }), 'not-pelmar'],
    [() => json(200, { ok: 'yes' }), 'not-pelmar'],
    [() => Promise.reject(new TypeError('refused')), 'unreachable'],
  ])('health reports %#', async (answer, kind) => {
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: fakeFetch(answer).f });
    const err = await api.health('http://x//').catch((e) => e);
    expect(err).toBeInstanceOf(ServerCheckError);
    expect(err.kind).toBe(kind);
    expect(await api.getHealth('http://x')).toBeNull();
  });

  it('health accepts a team server and getHealth parses its record', async () => {
    const { f, calls } = fakeFetch(() => json(200, { ok: true, features: ['a', 3], version: '' }));
    const api = new ApiClient({ baseUrl: 'http://h', fetchImpl: f });
    await expect(api.health()).resolves.toBeUndefined();
    expect(await api.getHealth()).toEqual({ ok: true, features: ['a'] });
    expect(calls[0].url).toBe('http://h/health');
  });

  it('asks again after a failed read, remembers a good one', async () => {
    seamOf('server features').reset();
    const fetchHealth = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue({ ok: true, features: ['bootstrap-only'] });
    expect(await readServerFeatures('http://s/', fetchHealth)).toEqual(new Set());
    expect(await readServerFeatures('http://s', fetchHealth)).toEqual(new Set(['bootstrap-only']));
    expect(await readServerFeatures('http://s', fetchHealth)).toEqual(new Set(['bootstrap-only']));
    expect(fetchHealth).toHaveBeenCalledTimes(2);
    rememberServerHealth('http://t', { ok: true, features: ['x'] });
    expect(await readServerFeatures('http://t', fetchHealth)).toEqual(new Set(['x']));
  });

  it.each([
    ['  https://a.example//  ', 'https://a.example'],
    ['', 'https://default.example'],
    ['https://OLD.example./', 'https://default.example'],
    ['http://127.0.0.1:4000', 'http://127.0.0.1:4000'],
  ])('normalizeServerUrl(%j) = %s', (input, out) => {
    expect(normalizeServerUrl(input, { defaultUrl: 'https://default.example', retired: ['old.example'] })).toBe(out);
  });
});

describe('record readers', () => {
  it('take camelCase first, then snake_case, with their fallbacks', async () => {
    const r = await import('./records');
    const snake = { doc_id: 'd', rel_path: 'a.md', created_by: 'u', organization_id: 'o', root_frozen: true, principal_id: 'p', last_edited_at: 't', last_edited_by: 'u2' };
    expect(r.readPrincipalId(snake)).toBe('p');
    expect(r.readLastEdit(snake)).toEqual({ userId: 'u2', name: null, at: 't' });
    expect([r.readPrincipalType({}), r.readResourceType({}), r.readResourceId({}), r.readLastEdit({})])
      .toEqual(['user', 'file', '', null]);
  });
});
