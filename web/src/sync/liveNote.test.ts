// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { noteAwareness } from './noteAwareness';
import { confirmOpen, openLiveNote } from './liveNote';

const fakeSession = () => ({ status: 'connecting' as const, readOnly: false, awareness: { clientID: 7, setLocalStateField: vi.fn() }, destroy: vi.fn() });

describe('openLiveNote', () => {
  it.each([
    ['mapped', 'doc-1', 1],
    ['unmapped', null, 0],
  ])('%s note', (_n, docId, connects) => {
    const s = fakeSession();
    const connect = vi.fn(() => s);
    const doc = new Y.Doc();
    const user = { id: 'u1', name: 'Ada', color: '#112233' };
    const a = openLiveNote({ path: 'A.md', doc, docIdOf: () => docId, connect, user });
    expect(connect).toHaveBeenCalledTimes(connects);
    if (!docId) {
      expect(a).toMatchObject({ sync: null, readOnly: false, status: 'offline', awareness: null });
      return;
    }
    expect(connect.mock.calls[0].slice(0, 2)).toEqual(['doc-1', doc]);
    expect(noteAwareness('a.md')).toBe(s.awareness);
    expect(s.awareness.setLocalStateField).toHaveBeenCalledWith('user', user);
    a.close();
    a.close();
    expect(s.destroy).toHaveBeenCalledTimes(1);
    expect(noteAwareness('A.md')).toBeNull();
  });

  it('stops reporting states once closed', () => {
    let report: (s: 'synced') => void = () => {};
    const onStatus = vi.fn();
    const a = openLiveNote({
      path: 'B.md', doc: new Y.Doc(), docIdOf: () => 'd', onStatus,
      connect: (_id, _d, on) => ((report = on), fakeSession()),
    });
    report('synced');
    a.close();
    report('synced');
    expect(onStatus).toHaveBeenCalledTimes(1);
  });
});

describe('confirming the open note', () => {
  /** A session that syncs when told to; `whenSynced` settles at its time-out unsynced. */
  function session(o: { readOnly?: boolean } = {}) {
    let synced = false;
    const waiters: (() => void)[] = [];
    return {
      status: 'connecting' as const,
      readOnly: !!o.readOnly,
      awareness: null,
      get isSynced() {
        return synced;
      },
      whenSynced: () => new Promise<void>((ok) => (synced ? ok() : waiters.push(ok))),
      whenFlushed: async () => true,
      timeOut: () => waiters.splice(0).forEach((w) => w()),
      sync: () => {
        synced = true;
        waiters.splice(0).forEach((w) => w());
      },
      destroy: vi.fn(),
    };
  }
  function bridge(text = '') {
    const doc = new Y.Doc();
    if (text) doc.getText('content').insert(0, text);
    return {
      doc,
      reconcileAfterPull: vi.fn(async () => false),
      abandonPull: vi.fn(),
      seedFromFileIfEmpty: vi.fn(async () => (doc.getText('content').insert(0, 'from file'), true)),
    };
  }
  const tick = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };

  it.each([
    ['synced at once: merged, then filled from the file', true],
    ['still connecting after the wait: merged, filled only after the server answered', false],
  ])('an empty document, %s', async (_n, syncsFirst) => {
    const s = session();
    const b = bridge();
    const hooks = { readFile: async () => 'from file', confirmed: vi.fn(), docState: vi.fn() };
    const done = confirmOpen({ docId: 'd', path: 'n.md', bridge: b, session: s, hooks, alive: () => true });
    await tick();
    if (syncsFirst) s.sync();
    else s.timeOut();
    await tick();
    expect(b.reconcileAfterPull).toHaveBeenCalledTimes(1);
    expect(b.seedFromFileIfEmpty).toHaveBeenCalledTimes(syncsFirst ? 1 : 0);
    if (!syncsFirst) {
      s.timeOut();
      await tick();
      expect(b.seedFromFileIfEmpty).not.toHaveBeenCalled();
      s.sync();
    }
    await done;
    expect(b.seedFromFileIfEmpty).toHaveBeenCalledTimes(1);
    expect(hooks.confirmed).toHaveBeenCalledWith('d', expect.any(Uint8Array), false);
    expect(hooks.docState.mock.calls.map((c) => c[1])).toEqual(['syncing', 'synced']);
  });

  it('a document the server filled is not filled from the file; a read-only note keeps a differing file as a copy', async () => {
    const s = session({ readOnly: true });
    const b = bridge('server text');
    const keepReadOnlyCopy = vi.fn(async () => {});
    const done = confirmOpen({ docId: 'd', path: 'n.md', bridge: b, session: s, hooks: { readFile: async () => 'my edit', keepReadOnlyCopy }, alive: () => true });
    await tick();
    s.sync();
    await done;
    expect(keepReadOnlyCopy).toHaveBeenCalledWith('d', 'n.md', 'my edit');
    expect([b.abandonPull.mock.calls.length, b.reconcileAfterPull.mock.calls.length, b.seedFromFileIfEmpty.mock.calls.length]).toEqual([1, 0, 0]);
  });

  it('a note closed before the server answered confirms nothing', async () => {
    const s = session();
    const b = bridge();
    let alive = true;
    const confirmed = vi.fn();
    const done = confirmOpen({ docId: 'd', path: 'n.md', bridge: b, session: s, hooks: { readFile: async () => 'x', confirmed }, alive: () => alive });
    await tick();
    alive = false;
    s.sync();
    await done;
    expect([b.reconcileAfterPull.mock.calls.length, b.seedFromFileIfEmpty.mock.calls.length, confirmed.mock.calls.length]).toEqual([0, 0, 0]);
  });
});
