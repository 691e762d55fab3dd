// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { encodeUpdateFrame, encodeVoiceFrame } from '../server/syncCodec';
import { ManualTimers } from './testing/standIn';
import { VaultSyncEngine, makeInvitationListener, type EngineOptions, type EngineSink, type EngineSocket } from './vaultSyncEngine';

class FakeSocket implements EngineSocket {
  binaryType = 'blob';
  readyState = 0;
  sent: (string | Uint8Array)[] = [];
  closed = false;
  onopen: EngineSocket['onopen'] = null;
  onmessage: EngineSocket['onmessage'] = null;
  onerror: EngineSocket['onerror'] = null;
  onclose: EngineSocket['onclose'] = null;
  send(d: string | Uint8Array) {
    this.sent.push(d);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  recv(data: unknown) {
    this.onmessage?.({ data: typeof data === 'object' && !(data instanceof Uint8Array) ? JSON.stringify(data) : data });
  }
  serverClose(code: number) {
    this.readyState = 3;
    this.onclose?.({ code, reason: '', wasClean: true });
  }
  hello() {
    return JSON.parse(this.sent.find((s) => typeof s === 'string' && s.includes('"hello"')) as string);
  }
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function setup(over: Partial<EngineOptions> = {}, sinkOver: Partial<EngineSink> = {}) {
  const t = new ManualTimers();
  const sockets: FakeSocket[] = [];
  const applied: string[] = [];
  const calls: string[] = [];
  const sink: EngineSink = {
    whenReady: async () => {},
    knownDocs: () => ['a', 'b'],
    stateVector: (id) => (id === 'a' ? new Uint8Array([1]) : null),
    recentDocs: () => ['b'],
    applyUpdate: async (id) => void applied.push(id),
    drop: (id) => calls.push(`drop ${id}`),
    ...sinkOver,
  };
  const engine = new VaultSyncEngine({
    api: { vaultSyncToken: async () => ({ token: 'tok' }), getBaseUrl: () => 'http://127.0.0.1:1', getClientId: () => 'cid' },
    vaultId: 'vault-123456789',
    sink,
    wsFactory: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    random: () => 1,
    setTimeoutImpl: t.setTimeout,
    clearTimeoutImpl: t.clearTimeout,
    ...over,
  });
  const connected = async () => {
    engine.start();
    await flush();
    const s = sockets.at(-1)!;
    s.open();
    await flush();
    return s;
  };
  return { t, sockets, applied, calls, engine, connected };
}

describe('VaultSyncEngine', () => {
  it('sends the hello with the manifest, and voice only once ready', async () => {
    const e = setup();
    const s = await e.connected();
    expect(s.binaryType).toBe('arraybuffer');
    const hello = s.hello();
    expect(hello).toEqual({ t: 'hello', token: 'tok', manifest: { a: 'AQ==' }, priority: ['b'], origin: 'cid', caps: ['voice', 'revocation-batches', 'bulk-regrant', 'member-removed', 'invitations'] });
    expect(e.engine.sendVoice({ s: 'x', n: 0 }, new Uint8Array(2))).toBe(false);
    s.recv({ t: 'ready' });
    expect(e.engine.getStatus()).toBe('synced');
    expect(e.engine.sendVoice({ s: 'x', n: 0 }, new Uint8Array(2))).toBe(true);
  });

  it('a 4401 close is final; any other close reconnects after at most 50 ms', async () => {
    const e = setup();
    (await e.connected()).serverClose(4401);
    expect([e.engine.getStatus(), e.t.delays()]).toEqual(['no-access', []]);
    const f = setup();
    (await f.connected()).serverClose(1006);
    expect([f.engine.getStatus(), f.t.delays()]).toEqual(['error', [50]]);
    f.t.advance(50);
    await flush();
    expect(f.sockets).toHaveLength(2);
  });

  it('updates queued while the store is busy are handed over together, in arrival order', async () => {
    const started: string[] = [];
    const done: (() => void)[] = [];
    const e = setup({}, { applyUpdate: (id) => (started.push(id), new Promise<void>((r) => done.push(r))) });
    const s = await e.connected();
    for (const id of ['a', 'b', 'a', 'c']) s.recv(encodeUpdateFrame(id, new Uint8Array([1])));
    await flush();
    expect(started).toEqual(['a']);
    done[0]();
    await flush();
    expect(started).toEqual(['a', 'b', 'a', 'c']);
    for (const r of done.slice(1)) r();
    await flush();
    expect([e.engine.inboundIdle, started]).toEqual([true, ['a', 'b', 'a', 'c']]);
  });

  it('8 MiB of backfill closes the socket once, drains fully, then reconnects once', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const applied: string[] = [];
    const e = setup({}, { applyUpdate: async (id) => { await gate; applied.push(id); } });
    const s = await e.connected();
    const chunk = new Uint8Array(1_048_576);
    for (let i = 0; i < 10; i++) s.recv(encodeUpdateFrame(`d${i}`, chunk));
    expect(s.closed).toBe(true);
    expect(e.sockets).toHaveLength(1);
    expect(e.t.delays()).toEqual([]);
    release();
    for (let i = 0; i < 4; i++) await flush();
    expect(applied).toHaveLength(10);
    expect(e.t.delays()).toHaveLength(1);
    e.t.advance(50);
    await flush();
    expect(e.sockets).toHaveLength(2);
    expect(e.engine.inboundProgress).toEqual({ done: 10, total: 10, queued: 0 });
  });

  it('reports the ready frame in order, tombstones before revocations, covered only from the manifest', async () => {
    const seen: string[] = [];
    const e = setup({
      onServerTombstones: (ids) => seen.push(`tomb ${ids}`),
      onServerRevoked: (ids) => seen.push(`revoked ${ids}`),
      onServerCovered: (pairs) => seen.push(`covered ${JSON.stringify(pairs)}`),
      onServerBehind: (ids) => seen.push(`behind ${ids}`),
      onServerEmpty: (ids) => seen.push(`empty ${ids}`),
      onStatus: (s) => s === 'synced' && seen.push('synced'),
    });
    const s = await e.connected();
    s.recv({ t: 'ready', tombstones: ['x'], revoked: ['x', 'y'], covered: ['a', 'zz'], behind: ['b'] });
    expect(seen).toEqual(['tomb x', 'revoked y', 'covered [["a","AQ=="]]', 'behind b', 'empty ', 'synced']);
  });

  it('stops for good on a vault-mismatch and drops the rest of the queue', async () => {
    const e = setup({}, { applyUpdate: async () => Promise.reject(new Error('vault-mismatch: other vault')) });
    const s = await e.connected();
    s.recv(encodeUpdateFrame('a', new Uint8Array([1])));
    s.recv(encodeUpdateFrame('b', new Uint8Array([1])));
    await flush();
    expect([e.engine.getStatus(), e.engine.inboundProgress.queued, e.t.delays()]).toEqual(['idle', 0, []]);
  });

  it('other apply failures cost one update; malformed and unknown frames are ignored', async () => {
    const applied: string[] = [];
    const onRegistryChanged = vi.fn();
    const e = setup({ onRegistryChanged }, { applyUpdate: async (id) => { if (id === 'bad') throw new Error('x'); applied.push(id); } });
    const s = await e.connected();
    for (const raw of ['{nope', JSON.stringify({ t: 'who' }), JSON.stringify({ t: 'revoked', docIds: [''] }), new Uint8Array([0])]) s.recv(raw);
    s.recv(encodeUpdateFrame('bad', new Uint8Array([1])));
    s.recv(encodeUpdateFrame('good', new Uint8Array([1])));
    s.recv({ t: 'registry', meta: true });
    await flush();
    expect([applied, e.calls, e.engine.getStatus()]).toEqual([['good'], [], 'connecting']);
    expect(onRegistryChanged).toHaveBeenCalledWith(true);
  });

  it('hands voice and control frames to their callbacks; revoked drops before telling', async () => {
    const order: string[] = [];
    const e = setup({ onVoice: (v) => order.push(`voice ${v.header.u}`), onServerRevoked: (ids) => order.push(`revoked ${ids}`) }, { drop: (id) => order.push(`drop ${id}`) });
    const s = await e.connected();
    s.recv({ t: 'revoked', docIds: ['a'] });
    s.recv(encodeVoiceFrame({ s: 'x', n: 0, u: 'u1' }, new Uint8Array(2)));
    expect(order).toEqual(['drop a', 'revoked a', 'voice u1']);
  });

  it.each([
    [{ t: 'bootstrap' }, 'onBootstrapRequired', []],
    [{ t: 'rejected', docId: 'd', reason: 'read_only' }, 'onServerRejected', ['d', 'read_only']],
    [{ t: 'version-available', version: '9.9.9' }, 'onVersionAvailable', ['9.9.9']],
    [{ t: 'brake', held: true, count: 2 }, 'onBrake', [{ held: true, count: 2 }]],
    [{ t: 'drop', docId: 'd' }, 'onServerDrop', ['d']],
    [{ t: 'reauth' }, 'onAclChanged', []],
    [{ t: 'registry' }, 'onRegistryChanged', [false]],
    [{ t: 'activity' }, 'onActivityChanged', []],
    [{ t: 'member-removed', orgId: 'o', userId: 'u', reason: 'left' }, 'onMemberRemoved', [{ orgId: 'o', userId: 'u', reason: 'left' }]],
    [{ t: 'member', name: 'Nia' }, 'onMemberJoined', ['Nia']],
    [{ t: 'org', name: 'Team', logo: null }, 'onOrgChanged', [{ name: 'Team', logo: null }]],
    [{ t: 'presence', userId: 'u', docId: null, name: 'N', color: '#abc', status: 'online' }, 'onPresence', [{ userId: 'u', docId: null, name: 'N', color: '#abc', status: 'online' }]],
  ])('%j reaches %s', async (frame, name, args) => {
    const cb = vi.fn();
    const e = setup({ [name]: cb } as Partial<EngineOptions>);
    (await e.connected()).recv(frame);
    expect(cb.mock.calls).toEqual([args]);
  });

  it('an err frame disconnects and reconnects', async () => {
    const e = setup();
    const s = await e.connected();
    s.recv({ t: 'err', message: 'boom' });
    expect([s.closed, e.engine.getStatus(), e.t.delays()]).toEqual([true, 'error', [50]]);
  });

  it('after stop nothing fires and nothing reconnects', async () => {
    const onInboundProgress = vi.fn();
    const e = setup({ onInboundProgress });
    const s = await e.connected();
    s.recv(encodeUpdateFrame('a', new Uint8Array([1])));
    e.engine.stop();
    await flush();
    s.serverClose(1006);
    expect([onInboundProgress.mock.calls.length, e.t.delays(), e.engine.getStatus()]).toEqual([0, [], 'idle']);
  });

  it.each([
    [403, 'no-access', 0, 0],
    [401, 'error', 1, 1],
    [500, 'error', 0, 1],
  ])('a token answer of %d: status %s, %d rejection, %d reconnect', async (status, want, rejected, reconnects) => {
    const onSessionRejected = vi.fn();
    const e = setup({
      onSessionRejected,
      api: { vaultSyncToken: async () => Promise.reject(Object.assign(new Error('no'), { status })), getBaseUrl: () => 'http://127.0.0.1:1', getClientId: () => 'c' },
    });
    const s = await e.connected();
    expect([e.engine.getStatus(), onSessionRejected.mock.calls.length, e.t.delays().length, s.sent.length]).toEqual([want, rejected, reconnects, 0]);
  });

  it('an address that does not parse connects nowhere', async () => {
    const e = setup({ api: { vaultSyncToken: vi.fn(), getBaseUrl: () => '::nope', getClientId: () => 'c' } });
    e.engine.start();
    await flush();
    expect([e.sockets.length, e.engine.getStatus()]).toEqual([0, 'error']);
  });

  it('routes invitations to its listener: a withdrawn one drops at once, both refresh once, debounced', async () => {
    const t = new ManualTimers();
    const dropped: string[] = [];
    const refresh = vi.fn();
    const inv = makeInvitationListener({ dropUserInvitation: (id) => dropped.push(id), refreshUserInvitations: refresh, timers: t });
    const e = setup({ onInvitation: inv.listener });
    const s = await e.connected();
    s.recv({ t: 'invitation', invitationId: 'i1' });
    s.recv({ t: 'invitation-gone', invitationId: 'i2' });
    expect([dropped, refresh.mock.calls.length]).toEqual([['i2'], 0]);
    t.advance(1000);
    expect(refresh).toHaveBeenCalledOnce();
  });
});
