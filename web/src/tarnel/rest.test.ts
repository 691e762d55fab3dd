// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ApiError } from '../server/errors';
import { TarnelRestClient, displayError, isAccessLost, serverAnswered } from './rest';
import { T } from './texts';

type Seen = { url: string; init: RequestInit };
function client(answer: (url: string) => Response, token: string | null = 'tok') {
  const seen: Seen[] = [];
  const rest = new TarnelRestClient(
    { getBaseUrl: () => 'http://127.0.0.1:9/', getToken: () => token },
    async (url, init) => {
      seen.push({ url, init: init ?? {} });
      return answer(url);
    },
  );
  return { rest, seen };
}
const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
function streamOf(bytes: number, chunk = 1024 * 1024) {
  let sent = 0;
  return new ReadableStream<Uint8Array>({
    pull(c) {
      if (sent >= bytes) return c.close();
      const n = Math.min(chunk, bytes - sent);
      const b = new Uint8Array(n).fill(0x20);
      if (sent === 0) b[0] = 0x7b; // "{"
      sent += n;
      if (sent >= bytes) b[n - 1] = 0x7d; // "}"
      c.enqueue(b);
    },
  });
}

describe('TarnelRestClient', () => {
  it.each(['a/b', '..', 'x?y=1', 'x#y', 'a b'])('puts id %j into one encoded path segment', async (id) => {
    const { rest, seen } = client(() => json(200, { chat: {}, project: {}, files: [], grants: [], projects: [] }));
    await rest.chat(id);
    await rest.files(id);
    await rest.revoke(id);
    await rest.grants('chat', id);
    await rest.projects(id);
    const enc = encodeURIComponent(id);
    expect(seen.map((s) => s.url.replace('http://127.0.0.1:9/api/tarnel', ''))).toEqual([
      `/chats/${enc}`, `/projects/${enc}/files`, `/grants/${enc}`,
      `/grants?resourceType=chat&resourceId=${enc}`, `/projects?organizationId=${enc}`,
    ]);
    for (const s of seen) expect(new URL(s.url).pathname.split('/').length).toBeLessThanOrEqual(6);
  });

  it('sends the bearer token, version, JSON body and refuses redirects', async () => {
    const { rest, seen } = client(() => json(200, { chat: { id: 'c' } }));
    await rest.updateChat({ id: 'c', revision: 3 } as never, { title: 'x' });
    const h = seen[0].init.headers as Record<string, string>;
    expect(h.Authorization).toBe('Bearer tok');
    expect(h['x-orla-version']).toBeTruthy();
    expect(h['Content-Type']).toBe('application/json');
    expect(JSON.parse(String(seen[0].init.body))).toEqual({ expectedRevision: 3, title: 'x' });
    expect(seen[0].init.redirect).toBe('error');
    expect(seen[0].init.cache).toBe('no-store');
    await rest.chat('c');
    expect((seen[1].init.headers as Record<string, string>)['Content-Type']).toBeUndefined();
  });

  it('answers nothing on 204 and refuses without a token', async () => {
    expect(await client(() => new Response(null, { status: 204 })).rest.archiveChat({ id: 'c', revision: 1 } as never)).toBeUndefined();
    await expect(client(() => json(200, {}), null).rest.chat('c')).rejects.toMatchObject({ status: 401, message: T.signInFirst });
  });

  it.each([
    [409, { message: 'anders' }, T.conflict],
    [401, {}, T.expired],
    [403, {}, T.noAccess],
    [404, { message: 'x' }, T.noAccess],
    [400, { error: 'credential_content', message: 'x' }, T.credentialContent],
    [422, { message: 'Titel zu lang' }, 'Titel zu lang'],
    [500, {}, T.serverFailed],
  ])('status %i gives its fixed text', async (status, body, text) => {
    const err = await client(() => json(status, body)).rest.chat('c').catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status, message: text, body });
  });

  it.each([
    ['not JSON', () => new Response('<html>', { status: 200 }), T.badAnswer],
    ['bad UTF-8', () => new Response(new Uint8Array([0x22, 0xff, 0x22]), { status: 200 }), T.badAnswer],
    ['redirect', () => new Response(null, { status: 302, headers: { location: '/x' } }), T.badAnswer],
    ['announced too large', () => new Response('{}', { status: 200, headers: { 'content-length': String(9 * 1024 * 1024) } }), T.tooLarge],
    ['streamed too large', () => new Response(streamOf(9 * 1024 * 1024), { status: 200 }), T.tooLarge],
  ])('refuses %s', async (_n, answer, text) => {
    await expect(client(answer).rest.chat('c')).rejects.toMatchObject({ message: text });
  });

  it('accepts a 9 MiB files answer', async () => {
    const { rest } = client(() => new Response(streamOf(9 * 1024 * 1024), { status: 200 }));
    await expect(rest.request('GET', '/projects/p/files', undefined, 16 * 1024 * 1024)).resolves.toEqual({});
  });

  it('classifies failures and cleans display texts', () => {
    expect([401, 403, 404, 409].map((s) => isAccessLost(new ApiError(s, 'x')))).toEqual([true, true, true, false]);
    expect(serverAnswered(new ApiError(500, 'x'))).toBe(true);
    expect(serverAnswered(new TypeError('offline'))).toBe(false);
    expect(displayError(new Error('a\nb\u0007c'))).toBe('a b c');
    expect(displayError(new Error('x'.repeat(600)))).toHaveLength(500);
    expect(displayError(new Error('\n\n'))).toBe(T.requestFailed);
    expect(displayError(null)).toBe(T.requestFailed);
  });
});
