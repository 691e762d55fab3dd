// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { ApiClient } from './ApiClient';
import { SessionManager, type SessionCommands } from './SessionManager';
import { SessionGuard } from './SessionGuard';

function commands(stored: string | null, tokens: Record<string, string> = {}) {
  const keychain = new Map(Object.entries(tokens));
  const opened: string[] = [];
  const cmds: SessionCommands = {
    getServerUrl: async () => stored,
    setServerUrl: async (u) => void (stored = u),
    keychainGet: async (k) => keychain.get(k) ?? null,
    keychainSet: async (k, v) => void keychain.set(k, v),
    keychainDelete: async (k) => void keychain.delete(k),
    googleOauthListen: async () => ({ port: 4321, state: 's t' }),
    googleOauthAwait: async () => 'code-1',
    googleOauthReturnToApp: async () => Promise.reject(new Error('no window')),
    openUrl: async (u) => void opened.push(u),
  };
  return { cmds, keychain, opened };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe('SessionManager', () => {
  it('one credential key per address, whatever its trailing slashes', async () => {
    const { cmds } = commands('http://s1///', { 'session-v2:http://s1': 'tok' });
    const fetchImpl = vi.fn(async () => json(200, { user: { id: 'u1' }, session: { activeOrganizationId: 'o1' } }));
    const m = new SessionManager({ api: new ApiClient({ baseUrl: 'http://d', fetchImpl }), commands: cmds, defaultUrl: 'http://d' });
    expect(await m.init()).toEqual({ user: { id: 'u1' }, activeOrganizationId: 'o1' });
    expect(m.getServerUrl()).toBe('http://s1');
    expect(m.keychainKey('http://s1')).toBe(m.keychainKey());
  });

  it.each([
    ['a rejected token is deleted', () => json(401, {}), false],
    ['an unreachable server keeps the token', () => Promise.reject(new TypeError('down')), true],
  ])('init: %s', async (_n, answer, kept) => {
    const { cmds, keychain } = commands('http://s', { 'session-v2:http://s': 'tok' });
    const api = new ApiClient({ baseUrl: 'http://d', fetchImpl: answer as never });
    const m = new SessionManager({ api, commands: cmds, defaultUrl: 'http://d' });
    expect(await m.init()).toBeNull();
    expect(keychain.has('session-v2:http://s')).toBe(kept);
    expect(api.getToken()).toBe(kept ? 'tok' : null);
  });

  it('an empty address selects the default; the other address keeps its own token', async () => {
    const { cmds, keychain } = commands('http://s', { 'session-v2:http://s': 'a' });
    const api = new ApiClient({ baseUrl: 'http://d', fetchImpl: async () => json(200, { user: { id: 'u' } }) });
    const m = new SessionManager({ api, commands: cmds, defaultUrl: 'http://d' });
    await m.init();
    expect(await m.setServerUrl('  ')).toBeNull();
    expect(m.getServerUrl()).toBe('http://d');
    expect(api.getToken()).toBeNull();
    expect(keychain.get('session-v2:http://s')).toBe('a');
  });

  it('signOut against an unreachable server still deletes the token', async () => {
    const { cmds, keychain } = commands('http://s', { 'session-v2:http://s': 'a' });
    const api = new ApiClient({ baseUrl: 'http://d', token: 'a', fetchImpl: async () => Promise.reject(new TypeError('down')) });
    const m = new SessionManager({ api, commands: cmds, defaultUrl: 'http://d' });
    await m.init();
    await m.signOut();
    expect(keychain.size).toBe(0);
    expect(api.getToken()).toBeNull();
  });

  it('after a gone revalidation currentSession asks nothing', async () => {
    const fetchImpl = vi.fn(async () => json(401, {}));
    const api = new ApiClient({ baseUrl: 'http://s', token: 't', fetchImpl });
    const m = new SessionManager({ api, commands: commands('http://s').cmds, defaultUrl: 'http://d' });
    expect(await m.revalidateSession()).toBe('gone');
    expect(await m.currentSession()).toBeNull();
    expect(fetchImpl).toHaveBeenCalledTimes(1);
  });

  it('browser sign-in goes through the finish route and keeps the exchanged token', async () => {
    const { cmds, keychain, opened } = commands('http://s');
    const bodies: unknown[] = [];
    const api = new ApiClient({
      baseUrl: 'http://d',
      fetchImpl: async (url, init) => {
        bodies.push(JSON.parse(String(init?.body)));
        return url.endsWith('/sign-in/social') ? json(200, { url: 'http://s/consent' }) : json(200, { user: { id: 'g' }, token: 'gt' });
      },
    });
    const m = new SessionManager({ api, commands: cmds, defaultUrl: 'http://d' });
    await m.init();
    expect(await m.signInWithGoogle()).toEqual({ id: 'g' });
    const cb = encodeURIComponent(`http://127.0.0.1:4321/cb?state=${encodeURIComponent('s t')}`);
    expect(bodies[0]).toEqual({ provider: 'google', callbackURL: `http://s/api/desktop-auth/finish?redirect=${cb}` });
    expect(bodies[1]).toEqual({ code: 'code-1' });
    expect(opened).toEqual(['http://s/consent']);
    expect(keychain.get('session-v2:http://s')).toBe('gt');
  });
});

describe('SessionGuard', () => {
  it('shares a running probe, keeps the cool-down and reports gone once', async () => {
    let now = 0;
    let release!: (v: 'gone' | 'unreachable') => void;
    const probe = vi.fn(() => new Promise<'gone' | 'unreachable'>((r) => (release = r)));
    const gone = vi.fn();
    const g = new SessionGuard({ probe, onSessionGone: gone, now: () => now });
    const a = g.reject();
    expect(g.reject()).toBe(a);
    release('unreachable');
    await a;
    now = 29_999;
    await g.reject();
    expect(probe).toHaveBeenCalledTimes(1);
    now = 30_000;
    const b = g.reject();
    release('gone');
    await b;
    now = 100_000;
    await g.reject();
    expect([probe.mock.calls.length, gone.mock.calls.length, g.sessionGone]).toEqual([2, 1, true]);
    g.reset();
    expect(g.sessionGone).toBe(false);
    const c = g.reject();
    release('gone');
    await c;
    expect(gone).toHaveBeenCalledTimes(2);
  });

  it('a throwing probe counts as unreachable', async () => {
    const gone = vi.fn();
    const g = new SessionGuard({ probe: () => { throw new Error('x'); }, onSessionGone: gone });
    await g.reject();
    expect([gone.mock.calls.length, g.sessionGone]).toEqual([0, false]);
  });
});
