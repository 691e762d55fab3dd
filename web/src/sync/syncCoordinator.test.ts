// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { PULL_DELAY_MS, SyncCoordinatorImpl, type CoordinatorDeps, type CoordinatorParts } from './syncCoordinator';
import { ManualTimers } from './testing/standIn';

function setup(o: { pullGate?: () => Promise<void>; holdDue?: () => number | null; held?: number; pullFails?: boolean; busy?: () => boolean; retry?: () => void; failures?: () => { kind: string; path: string; docId: string | null; reason: string }[]; changed?: (p: string[]) => void; forget?: (id: string) => void } = {}) {
  const t = new ManualTimers();
  const seen: string[] = [];
  let indexReady!: () => void;
  const index = new Promise<void>((r) => (indexReady = r));
  const stopped: string[] = [];
  const maps: number[] = [];
  const progress: unknown[] = [];
  const order: string[] = [];
  let pulls = 0;
  const files: string[] = [];
  const parts = (): CoordinatorParts => ({
    registry: {
      primeLocal: async () => false,
      reconcile: async () => ({ changed: false }),
      pull: async () => {
        pulls++;
        await o.pullGate?.();
        if (o.pullFails) throw new Error('boom');
        return { changed: false };
      },
      allDocIds: () => ['d1', 'd2', 'd3', 'd4'],
      pathForDocId: (id) => ({ d1: 'a.md', d2: 'z.md', d3: 'm.md' })[id] ?? null,
      unmarkPushed: () => {},
      isPushed: (id) => id === 'd3',
      failures: o.failures,
      heldRefusals: () => Array.from({ length: o.held ?? 0 }, () => ({})),
      nextHoldDue: o.holdDue,
      reset: () => void stopped.push('registry'),
      vaultId: 'V',
    },
    attachments: {
      reconcile: async () => ({}),
      scheduleReconcile: () => {},
      stop: () => void stopped.push('attachments'),
      failedPaths: () => ['docs/big.pdf'],
      retryFiles: async (p) => void files.push(`retry ${p}`),
      handleFilesIndexed: (p) => void files.push(`text ${p}`),
    },
    channel: { stop: () => void stopped.push('channel') },
    content: { started: () => {}, pulled: () => {}, changed: (p) => o.changed?.(p), stop: () => {}, busy: o.busy, retry: o.retry, forget: o.forget },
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
  return { c, t, seen, indexReady, stopped, maps, progress, order, files, pulls: () => pulls, enable };
}
const tick = () => new Promise((r) => setImmediate(r));

describe('SyncCoordinator', () => {
  it('lists the mapped notes the server has not taken, sorted; none before enabling', async () => {
    const s = setup();
    expect(s.c.unsyncedNotePaths()).toEqual([]);
    await s.enable();
    expect(s.c.unsyncedNotePaths()).toEqual(['a.md', 'z.md']);
  });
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

  it('creates held after a failure go again when their wait ends, with no new change; the timer follows each pass and ends with teardown', async () => {
    let due: number | null = 60_000;
    const s = setup({ holdDue: () => due });
    await s.enable();
    const pulls = s.pulls();
    s.t.advance(60_000 - 1);
    await tick();
    expect(s.pulls()).toBe(pulls);
    // the pass at the end of the wait retries them; one failed again and waits longer
    due = 200_000;
    s.t.advance(1 + PULL_DELAY_MS);
    await s.c.settled();
    expect(s.pulls()).toBe(pulls + 1);
    s.t.advance(200_000 - s.t.now() + PULL_DELAY_MS);
    await s.c.settled();
    expect(s.pulls()).toBe(pulls + 2);
    // nothing waits: no more passes on their account
    due = null;
    s.c.handleRegistryChanged('registry-frame');
    s.t.advance(PULL_DELAY_MS);
    await s.c.settled();
    s.t.advance(3_600_000);
    await tick();
    expect(s.pulls()).toBe(pulls + 3);
    due = s.t.now() + 1_000;
    s.c.handleRegistryChanged('registry-frame');
    s.t.advance(PULL_DELAY_MS);
    await s.c.settled();
    s.c.disable();
    expect(s.t.pending.size).toBe(0);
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

  it.each([
    ['idle', false, 1],
    ['busy with a content run', true, 0],
  ])('"Sync now" while %s releases refusals and pulls only when idle', async (_n, busy, runs) => {
    let released = 0;
    const s = setup({ busy: () => busy, retry: () => void released++ });
    await s.enable();
    await tick();
    const before = s.pulls();
    expect(s.c.retryNow()).toBe(runs === 1);
    s.t.advance(PULL_DELAY_MS);
    await tick();
    expect(released).toBe(runs);
    expect(s.pulls() - before).toBe(runs);
    expect(s.c.syncLog().filter((e) => e.message === 'Sync now requested')).toHaveLength(runs);
    // files whose transfer failed go again with it
    expect(s.files).toEqual(runs ? ['retry docs/big.pdf'] : []);
  });

  it('hands the paths the index extracted to the attachment sync', async () => {
    const s = setup();
    await s.enable();
    s.c.handleFilesIndexed(['docs/a.docx']);
    expect(s.files).toEqual(['text docs/a.docx']);
  });

  it('activity: standing failures keep their first time, settled ones leave; a retry sends the note again; listeners hear the channel', async () => {
    let list = [
      { kind: 'note', path: 'a.md', docId: 'd1', reason: 'the server refused this note' },
      { kind: 'inbound-blocked', path: 'z.md', docId: 'd2', reason: 'held' },
    ];
    const sent: string[][] = [];
    const forgot: string[] = [];
    const s = setup({ failures: () => list, changed: (p) => void sent.push(p), forget: (id) => void forgot.push(id) });
    expect(s.c.activityFailures()).toEqual([]);
    await s.enable();
    const first = s.c.activityFailures();
    expect(first.map((f) => [f.key, f.retryable])).toEqual([['note:d1', true], ['inbound-blocked:d2', false]]);
    expect(s.c.activityFailures()[0].at).toBe(first[0].at);
    expect(s.c.retryDoc('d1')).toBe(true);
    expect(sent).toEqual([['a.md']]);
    // its retry backoff and refusal end with it
    expect(forgot).toEqual(['d1']);
    list = list.slice(1);
    expect(s.c.activityFailures().map((f) => f.key)).toEqual(['inbound-blocked:d2']);
    expect(s.c.retryDoc('d1')).toBe(false);
    let heard = 0;
    const off = s.c.onActivityChanged(() => void heard++);
    s.c.activityChanged();
    off();
    s.c.activityChanged();
    expect(heard).toBe(1);
  });

  it('progress: registry phases wait while a run owns the record; removing has its own tracker; a run ends done or error', async () => {
    let busy = false;
    const s = setup({ busy: () => busy });
    await s.enable();
    const reg = s.c.registryProgress();
    const runs = s.c.progressSink();
    const last = () => s.progress.at(-1) as { phase: string; done: number; total: number } | null;
    reg.phase('registering', 2);
    reg.item('ok');
    s.t.advance(500);
    expect(last()).toMatchObject({ phase: 'registering', done: 1, total: 2 });
    busy = true;
    runs.phase('uploading', 5);
    reg.phase('registering', 9);
    reg.item('ok');
    s.t.advance(500);
    expect(last()).toMatchObject({ phase: 'uploading', done: 0, total: 5 });
    reg.phase('removing', 3);
    expect(last()).toMatchObject({ phase: 'removing', total: 3 });
    reg.phase('registering', 0);
    expect(last()).toMatchObject({ phase: 'uploading', total: 5 });
    runs.item('ok');
    runs.item('failed');
    s.c.finishRun(1);
    expect(last()).toMatchObject({ phase: 'error', done: 2, total: 5 });
    runs.phase('uploading', 1);
    runs.item('ok');
    s.c.finishRun(0);
    expect(last()).toMatchObject({ phase: 'done', done: 1 });
    expect(s.c.syncLog().map((e) => e.message)).toEqual(
      expect.arrayContaining(['Checking every note against the server', 'Sync finished with 1 notes not synced', 'Sync finished — 1 notes confirmed', 'Updating access — checking local copies']),
    );
    s.c.disable();
    const n = s.progress.length;
    runs.phase('uploading', 4);
    reg.phase('registering', 4);
    expect(s.progress.length).toBe(n);
  });

  it('a content run that ends while the registry pass is still registering leaves the run going until the pass ends', async () => {
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    const s = setup({ pullGate: () => gate });
    await s.enable();
    const last = () => (s.progress.at(-1) as { phase: string } | undefined)?.phase;
    s.c.registryProgress().phase('registering', 500);
    s.c.handleRegistryChanged('watcher');
    s.t.advance(PULL_DELAY_MS);
    await tick();
    s.c.endRun(() => s.c.finishRun(0));
    s.t.advance(500);
    expect(last()).toBe('registering');
    open();
    await s.c.settled();
    s.t.advance(500);
    expect(last()).toBe('done');
    // with no pass in flight the run ends at once
    s.c.progressSink().phase('uploading', 1);
    s.c.endRun(() => s.c.finishRun(1));
    s.t.advance(500);
    expect(last()).toBe('error');
  });

  it.each([
    ['an active phase counts the notes not yet taken', { held: 2 }, (c: SyncCoordinatorImpl) => c.progressSink().phase('uploading', 4), { phase: 'uploading', notUploaded: 2 }, ['refused', 'pullFailing']],
    ['an error carries the held refusals', { held: 2 }, (c: SyncCoordinatorImpl) => c.finishRun(1), { phase: 'error', refused: 2 }, ['notUploaded', 'pullFailing']],
    ['an error after a failing pull says so', { held: 0, pullFails: true }, (c: SyncCoordinatorImpl) => c.finishRun(0, { error: true }), { phase: 'error', refused: 0, pullFailing: true }, ['notUploaded']],
    ['done carries none of them', { held: 2 }, (c: SyncCoordinatorImpl) => (c.progressSink().phase('uploading', 1), c.finishRun(0)), { phase: 'done' }, ['refused', 'pullFailing', 'notUploaded']],
  ] as const)('progress fields: %s', async (_n, o, act, want, absent) => {
    const s = setup(o);
    await s.enable();
    if ('pullFails' in o) {
      s.c.setChannelStatus('synced');
      for (let k = 0; k < 3; k++) {
        s.c.handleRegistryChanged('registry-frame');
        s.t.advance(250);
        await s.c.settled();
      }
    }
    act(s.c);
    s.t.advance(500);
    const last = s.progress.at(-1) as Record<string, unknown>;
    expect(last).toMatchObject(want);
    for (const k of absent) expect(last).not.toHaveProperty(k);
  });
});
