import { afterEach, describe, expect, it, vi } from 'vitest';
import { CHANNEL, DashboardBridge, type MethodTable } from './bridge';
import { checkLimit, dashboardMethods, type DashboardHost } from './methods';
import type { NoteRow, NoteTitle } from '../ipc/types';

class FakePort {
  sent: Record<string, unknown>[] = [];
  onmessage: ((e: { data: unknown }) => void) | null = null;
  closed = false;
  postMessage(m: Record<string, unknown>) {
    if (!this.closed) this.sent.push(m);
  }
  close() {
    this.closed = true;
  }
  start() {}
  deliver(data: unknown) {
    this.onmessage?.({ data });
  }
}

const frameWin = {} as Window;
const otherWin = {} as Window;
const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(methods: MethodTable, current = () => true) {
  const bridge = new DashboardBridge({ source: () => frameWin, lease: () => 'L1', current, methods });
  const connect = (over: Partial<{ source: Window; origin: string; lease: string; data: unknown }> = {}) => {
    const port = new FakePort();
    bridge.handle({
      source: over.source ?? frameWin,
      origin: over.origin ?? 'null',
      data: over.data ?? { channel: CHANNEL, event: 'connect', lease: over.lease ?? 'L1' },
      ports: [port as unknown as MessagePort],
    } as unknown as MessageEvent);
    return port;
  };
  return { bridge, connect };
}

const req = (id: string, method: string, params?: unknown) => ({ channel: CHANNEL, id, method, params });

describe('DashboardBridge', () => {
  afterEach(() => vi.useRealTimers());

  it('takes a connect only from its frame, with origin "null" and its lease', async () => {
    const { bridge, connect } = setup({ echo: (p) => p });
    for (const bad of [{ source: otherWin }, { origin: 'http://127.0.0.1:1' }, { lease: 'L2' }, { data: { channel: 'x', event: 'connect', lease: 'L1' } }]) {
      const port = connect(bad);
      port.deliver(req('1', 'echo', 1));
      await flush();
      expect(port.sent).toEqual([]);
    }
    expect(bridge.connected).toBe(false);
    const port = connect();
    port.deliver(req('1', 'echo', 5));
    await flush();
    expect(port.sent).toEqual([{ channel: CHANNEL, id: '1', result: 5 }]);
  });

  it('a second connect closes the first port and drops its pending answers', async () => {
    let release!: (v: unknown) => void;
    const { connect } = setup({ slow: () => new Promise((r) => (release = r)) });
    const first = connect();
    first.deliver(req('1', 'slow'));
    const second = connect();
    expect(first.closed).toBe(true);
    release('late');
    await flush();
    expect(first.sent).toEqual([]);
    expect(second.sent).toEqual([]);
  });

  it('drops junk without answering or throwing', async () => {
    const run = vi.fn(() => 1);
    const { connect } = setup({ run });
    const port = connect();
    for (const junk of [null, 7, 'text', [req('1', 'run')], { channel: 'other', id: '1', method: 'run' }, req('', 'run'), req('x'.repeat(101), 'run'),
      { channel: CHANNEL, id: 5, method: 'run' }, { channel: CHANNEL, id: '1', method: 3 }, req('1', 'm'.repeat(101))]) {
      expect(() => port.deliver(junk)).not.toThrow();
    }
    await flush();
    expect(port.sent).toEqual([]);
    expect(run).not.toHaveBeenCalled();
  });

  it('applies the limits and error texts', async () => {
    const { connect } = setup({
      echo: (p) => p ?? 'none',
      big: () => 'x'.repeat(10_485_760 - 1),
      fail: () => {
        throw new Error('');
      },
    });
    const port = connect();
    port.deliver(req('a', 'echo', 'x'.repeat(65_534)));
    port.deliver(req('b', 'echo', 'x'.repeat(65_535)));
    port.deliver(req('c', 'nope'));
    port.deliver(req('d', '__proto__'));
    port.deliver(req('e', 'big'));
    port.deliver(req('f', 'fail'));
    port.deliver(req('g', 'echo'));
    await flush();
    const byId = Object.fromEntries(port.sent.map((m) => [m.id, m.error ?? 'ok']));
    expect(byId).toEqual({
      a: 'ok', b: 'Request is too large', c: 'Unknown dashboard method', d: 'Unknown dashboard method',
      e: 'Response is too large', f: 'Dashboard request failed', g: 'ok',
    });
    expect(port.sent.find((m) => m.id === 'g')).toEqual({ channel: CHANNEL, id: 'g', result: 'none' });
  });

  it('refuses the 21st request at once while the first 20 complete', async () => {
    const waiting: ((v: unknown) => void)[] = [];
    const { connect } = setup({ wait: () => new Promise((r) => waiting.push(r)) });
    const port = connect();
    for (let i = 1; i <= 21; i++) port.deliver(req(String(i), 'wait'));
    await flush();
    expect(port.sent).toEqual([{ channel: CHANNEL, id: '21', error: 'Too many pending requests' }]);
    waiting.forEach((r, i) => r(i));
    await flush();
    expect(port.sent.filter((m) => 'result' in m)).toHaveLength(20);
  });

  it('answers nothing once disposed or no longer current', async () => {
    let live = true;
    let release!: (v: unknown) => void;
    const { bridge, connect } = setup({ slow: () => new Promise((r) => (release = r)) }, () => live);
    const port = connect();
    port.deliver(req('1', 'slow'));
    live = false;
    release(1);
    await flush();
    expect(port.sent).toEqual([]);
    live = true;
    bridge.dispose();
    port.deliver(req('2', 'slow'));
    await flush();
    expect(port.sent).toEqual([]);
  });

  it('waits for the snapshot ack, or 250 ms', async () => {
    vi.useFakeTimers();
    const { bridge, connect } = setup({});
    await expect(bridge.requestSnapshot()).resolves.toBeUndefined(); // no page yet
    const port = connect();
    let done = false;
    void bridge.requestSnapshot().then(() => (done = true));
    const ask = port.sent[0];
    expect(ask).toMatchObject({ channel: CHANNEL, event: 'beforeReload' });
    port.deliver({ channel: CHANNEL, event: 'snapshotAck', id: 'other' });
    await vi.advanceTimersByTimeAsync(100);
    expect(done).toBe(false);
    port.deliver({ channel: CHANNEL, event: 'snapshotAck', id: ask.id });
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
    let timedOut = false;
    void bridge.requestSnapshot().then(() => (timedOut = true));
    await vi.advanceTimersByTimeAsync(249);
    expect(timedOut).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(timedOut).toBe(true);
  });
});

const TITLES: NoteTitle[] = [
  { id: 'D', path: 'dash/home.html', title: 'home' },
  { id: 'A', path: 'a.md', title: 'A' },
  { id: 'B', path: '.hidden/b.md', title: 'B' },
];

function fakeHost(over: Partial<DashboardHost> = {}) {
  const state = { epoch: 4 as number | null, ui: '{"fold":[1]}' as string | null, writes: [] as string[] };
  const host: DashboardHost = {
    epoch: () => state.epoch,
    user: () => null,
    syncOn: () => false,
    docState: () => undefined,
    titles: () => TITLES,
    docIdByPath: () => undefined,
    vaultName: () => 'V',
    platform: () => 'linux',
    openNote: async () => {},
    openExternal: async () => null,
    searchNotes: async () => [],
    queryNotes: async (q) => (q.docIds ?? ['A', 'B']).map((id) => ({ id, path: TITLES.find((t) => t.id === id)!.path, title: id, mtime: 0, frontmatter: null, tags: ['t'] }) as NoteRow),
    readNote: async () => 'text',
    backlinks: async () => [],
    graphEdges: async () => [],
    vaultStats: async () => ({}) as never,
    getUiState: async () => state.ui,
    setUiState: async (_id, text) => {
      state.writes.push(text);
      state.ui = text;
    },
    ...over,
  };
  return { host, state };
}

const call = async (t: MethodTable, m: string, p?: unknown) => {
  try {
    return { ok: await t[m](p) };
  } catch (err) {
    return { error: (err as Error).message };
  }
};

describe('dashboardMethods', () => {
  it('keeps dashboard state in the UI state, refusing bad keys and oversize state without writing', async () => {
    const { host, state } = fakeHost();
    const t = dashboardMethods(host, 4, 'D', () => {});
    expect(await call(t, 'state.set', { key: 'k', value: [1, 2] })).toEqual({ ok: null });
    expect(JSON.parse(state.ui!)).toEqual({ fold: [1], dashboard: { k: [1, 2] } });
    expect(await call(t, 'state.get', { key: 'k' })).toEqual({ ok: [1, 2] });
    expect(await call(t, 'state.get', { key: 'missing' })).toEqual({ ok: null });
    for (const key of ['__proto__', 'constructor', 'prototype', '', 'k'.repeat(101), 5])
      expect(await call(t, 'state.set', { key, value: 1 })).toEqual({ error: 'Invalid state key' });
    const writes = state.writes.length;
    expect(await call(t, 'state.set', { key: 'big', value: 'x'.repeat(65_536) })).toEqual({ error: 'Dashboard state exceeds 64 KB' });
    expect(state.writes.length).toBe(writes);
    expect(await call(t, 'state.set', { key: 'after', value: true })).toEqual({ ok: null });
  });

  it('answers "Vault changed" when the vault switches during a call, and writes nothing', async () => {
    let release!: () => void;
    const { host, state } = fakeHost({
      getUiState: () => new Promise((r) => (release = () => r('{}'))),
    });
    const t = dashboardMethods(host, 4, 'D', () => {});
    const pending = call(t, 'state.set', { key: 'k', value: 1 });
    await flush();
    state.epoch = 5;
    release();
    expect(await pending).toEqual({ error: 'Vault changed' });
    expect(state.writes).toEqual([]);
    expect(await call(t, 'vault.info')).toEqual({ error: 'Vault changed' });
  });

  it('serves only visible notes', async () => {
    const { host } = fakeHost();
    const t = dashboardMethods(host, 4, 'D', () => {});
    expect(await call(t, 'notes.read', 'a.md')).toEqual({ ok: 'text' });
    expect(await call(t, 'notes.read', { docId: 'A' })).toEqual({ ok: 'text' });
    for (const ref of ['.hidden/b.md', 'nope.md', { docId: 'B' }]) expect(await call(t, 'notes.read', ref)).toEqual({ error: 'Note unavailable' });
    expect(await call(t, 'notes.read', 42)).toEqual({ error: 'Expected an object' });
    expect(((await call(t, 'notes.list', {})).ok as NoteRow[]).map((r) => r.id)).toEqual(['A']);
    expect(await call(t, 'tags.list')).toEqual({ ok: [{ name: 't', count: 2 }] }); // D and A; B is hidden
    expect(await call(t, 'notes.list', { limit: -1 })).toEqual({ error: 'Invalid limit' });
  });

  it.each([
    [undefined, 50], [null, 50], [7.9, 7], [500, 200], [0, 0],
  ])('limit %s gives %s', (v, n) => expect(checkLimit(v)).toBe(n));

  it('relays only the allowed shortcuts and links', async () => {
    const opened: string[] = [];
    const focus = vi.fn();
    const { host } = fakeHost({ openExternal: async (u) => opened.push(u) });
    const t = dashboardMethods(host, 4, 'D', focus);
    const seen: string[] = [];
    const onKey = (e: KeyboardEvent) => seen.push(`${e.ctrlKey ? 'Ctrl+' : ''}${e.key}`);
    window.addEventListener('keydown', onKey);
    const cases: [unknown, unknown][] = [
      [{ key: 'k', ctrlKey: true }, { ok: null }],
      [{ key: 'Tab', metaKey: true }, { ok: null }],
      [{ key: 'Escape' }, { ok: null }],
      [{ key: 's', ctrlKey: true }, { error: 'Unsupported shortcut' }],
      [{ key: 'k' }, { error: 'Unsupported shortcut' }],
      [{ key: 'x'.repeat(21), ctrlKey: true }, { error: 'Expected text' }],
    ];
    for (const [p, out] of cases) expect(await call(t, 'app.keydown', p)).toEqual(out);
    window.removeEventListener('keydown', onKey);
    expect(seen).toEqual(['Ctrl+k', 'Tab', 'Escape']);
    expect(focus).toHaveBeenCalledTimes(3);

    const links: [unknown, unknown][] = [
      ['https://example.com/x', { ok: null }],
      ['MAILTO:a@example.com', { ok: null }],
      ['http://example.com/', { error: 'Only HTTPS and mailto links are allowed' }],
      ['https://u:p@example.com/', { error: 'Only HTTPS and mailto links are allowed' }],
      ['javascript:alert(1)', { error: 'Only HTTPS and mailto links are allowed' }],
      ['https://e.com/' + 'a'.repeat(4096), { error: 'Invalid external URL' }],
      [42, { error: 'Invalid external URL' }],
    ];
    for (const [url, out] of links) expect(await call(t, 'app.openExternal', { url })).toEqual(out);
    expect(opened).toEqual(['https://example.com/x', 'MAILTO:a@example.com']);
  });
});
