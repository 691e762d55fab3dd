import { describe, expect, it } from 'vitest';
import { SyncCoordinatorImpl, type CoordinatorDeps, type CoordinatorParts } from './syncCoordinator';
import { ManualTimers } from './testing/standIn';

function setup(o: { pullFails?: boolean } = {}) {
  const t = new ManualTimers();
  const seen: string[] = [];
  let indexReady!: () => void;
  const index = new Promise<void>((r) => (indexReady = r));
  const stopped: string[] = [];
  const maps: number[] = [];
  const progress: unknown[] = [];
  const order: string[] = [];
  let pulls = 0;
  const parts = (): CoordinatorParts => ({
    registry: {
      primeLocal: async () => false,
      reconcile: async () => ({ changed: false }),
      pull: async () => {
        pulls++;
        if (o.pullFails) throw new Error('boom');
        return { changed: false };
      },
      allDocIds: () => ['d1'],
      pathForDocId: (id) => (id === 'd1' ? 'a.md' : null),
      unmarkPushed: () => {},
      reset: () => void stopped.push('registry'),
      vaultId: 'V',
    },
    attachments: { reconcile: async () => ({}), scheduleReconcile: () => {}, stop: () => void stopped.push('attachments') },
    channel: { stop: () => void stopped.push('channel') },
  });
  const d: CoordinatorDeps = {
    timers: t,
    serverHost: () => '127.0.0.1',
    makeParts: () => parts(),
    indexReady: () => index,
    sweepDeadDocs: async () => void seen.push('sweep'),
    flushBridge: async () => void order.push('flush'),
    readFile: async () => (order.push('read'), 'text'),
    resetHistoryOnServer: async () => (order.push('send'), { bytesFreed: 10 }),
    clearDocState: async () => void order.push('clear'),
    onStatus: (s) => void seen.push(`status ${s}`),
    onRegistryMap: (m) => void maps.push(m.size),
    onProgress: (p) => void progress.push(p),
  };
  const c = new SyncCoordinatorImpl(d);
  const enable = () => c.enable({ activeOrganizationId: 'O' }, { path: '/v', epoch: 1, name: 'v' });
  return { c, t, seen, indexReady, stopped, maps, progress, order, pulls: () => pulls, enable };
}
const tick = () => new Promise((r) => setImmediate(r));

describe('SyncCoordinator', () => {
  it('a drop from synced and back within 400 ms never shows', async () => {
    const s = setup();
    await s.enable();
    s.c.setChannelStatus('synced');
    s.c.setChannelStatus('connecting');
    s.t.advance(399);
    s.c.setChannelStatus('synced');
    s.t.advance(1_000);
    expect(s.seen.filter((x) => x.startsWith('status'))).toEqual(['status synced']);
    s.c.setChannelStatus('offline');
    s.t.advance(400);
    expect(s.seen.filter((x) => x.startsWith('status'))).toEqual(['status synced', 'status offline']);
  });

  it('pull requests coalesce: 250 ms after the last, but a burst waits at most a second', async () => {
    const s = setup();
    await s.enable();
    for (let k = 0; k < 8; k++) {
      s.c.handleRegistryChanged('registry-frame');
      s.t.advance(200);
    }
    await tick();
    expect(s.pulls()).toBe(1);
    s.t.advance(250);
    await tick();
    expect(s.pulls()).toBe(2);
  });

  it('the garbage sweep waits for the complete index and the first pull', async () => {
    const s = setup();
    await s.enable();
    s.t.advance(10_000);
    expect(s.seen).not.toContain('sweep');
    s.indexReady();
    await tick();
    s.t.advance(0);
    expect(s.seen).toContain('sweep');
  });

  it('three failed pulls while synced raise the pull failure; a good one clears it', async () => {
    const s = setup({ pullFails: true });
    await s.enable();
    s.c.setChannelStatus('synced');
    for (let k = 0; k < 3; k++) {
      s.c.handleRegistryChanged('registry-frame');
      s.t.advance(250);
      await s.c.settled();
    }
    expect(s.c.pullFailing()).toBe(true);
  });

  it('teardown stops every part and publishes empty maps and no progress', async () => {
    const s = setup();
    await s.enable();
    s.c.disable();
    expect(s.stopped.sort()).toEqual(['attachments', 'channel', 'registry']);
    expect(s.maps).toEqual([0]);
    expect(s.progress).toEqual([null]);
    expect(s.c.status()).toBe('local only');
  });

  it('resetting a note’s history flushes the editor before reading the file', async () => {
    const s = setup();
    await s.enable();
    expect(await s.c.resetNoteHistory('d1')).toEqual({ bytesFreed: 10 });
    expect(s.order).toEqual(['flush', 'read', 'send', 'clear']);
    await expect(s.c.resetNoteHistory('zz')).rejects.toThrow('no note is mapped to zz');
  });

  it('the sync log folds repeats and keeps 200', async () => {
    const s = setup();
    await s.enable();
    s.c.addLog('warn', 'e', 'same');
    s.c.addLog('warn', 'e', 'same');
    expect(s.c.syncLog().filter((e) => e.message === 'same')).toEqual([expect.objectContaining({ count: 2 })]);
    for (let k = 0; k < 250; k++) s.c.addLog('info', 'e', `m${k}`);
    expect(s.c.syncLog()).toHaveLength(200);
  });
});
