// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { AccessRefusals, FailureGrace, READ_ONLY_DETAIL, SendHolds, READ_ONLY_NOTICE, ReadOnlyCopyHook, ReadOnlyGuard, ReadOnlyNotices, recoveryReviewItem, RetryBackoff, SyncBrake, type ReadOnlyDeps } from './safeguards';
import { ManualTimers } from './testing/standIn';

function guard(o: { file: string; server?: string | Error; edited?: boolean; copyFails?: boolean; open?: boolean }) {
  const t = new ManualTimers();
  const log: string[] = [];
  const state = { text: o.file, open: !!o.open };
  const d: ReadOnlyDeps = {
    isOpen: () => state.open,
    fileText: async () => state.text,
    docText: () => state.text,
    userEdited: () => !!o.edited,
    fetchServerText: async () => {
      if (o.server instanceof Error) throw o.server;
      return o.server ?? '';
    },
    keepCopy: async (_id, text) => {
      if (o.copyFails) throw new Error('disk full');
      log.push(`copy ${text}`);
      return '.context/trash/x/a.md';
    },
    replaceWithServer: async (_id, text) => {
      state.text = text;
      log.push(`rebase ${text}`);
    },
    recordReview: (_id, detail) => void log.push('review', detail),
    showMessage: (m) => void log.push(m),
    recordFailure: (_id, r) => void log.push(`failure ${r}`),
    sha256: async (s) => `h(${s})`,
    log: () => {},
  };
  return { g: new ReadOnlyGuard(d, t), t, log, state };
}

describe('read-only refusals', () => {
  it.each([
    ['not edited, same text: rebased quietly', { file: 'x', server: 'x' }, ['rebase x'], 'rebased'],
    ['not edited, other text: copy then rebase', { file: 'mine', server: 'theirs' }, ['copy mine', 'rebase theirs'], 'rebased'],
    ['edited: copy, notice once, rebase', { file: 'mine', server: 'theirs', edited: true }, ['copy mine', 'review', `${READ_ONLY_DETAIL}/x/a.md`, READ_ONLY_NOTICE, 'rebase theirs'], 'rebased'],
    ['copy fails: no rebase, text stays', { file: 'mine', server: 'theirs', edited: true, copyFails: true }, [expect.stringMatching(/^failure /)], 'failed'],
    ['server unreachable: copy now, rebase on close', { file: 'mine', server: new Error('offline') }, ['copy mine'], 'kept'],
  ])('%s', async (_, o, want, result) => {
    const s = guard(o);
    expect(await s.g.handleRejected('a', 'a.md')).toBe(result);
    expect(s.log).toEqual(want);
    if (result === 'failed') expect(s.state.text).toBe('mine');
  });

  it('once a minute; a second differing edit gets a second copy', async () => {
    const s = guard({ file: 'one', server: new Error('offline'), edited: true });
    await s.g.handleRejected('a', 'a.md');
    expect(await s.g.handleRejected('a', 'a.md')).toBe('skipped');
    s.t.advance(60_000);
    await s.g.handleRejected('a', 'a.md'); // same text: no new copy
    s.state.text = 'two';
    s.t.advance(60_000);
    await s.g.handleRejected('a', 'a.md');
    expect(s.log.filter((l) => l.startsWith('copy'))).toEqual(['copy one', 'copy two']);
    expect(s.log.filter((l) => l === READ_ONLY_NOTICE)).toHaveLength(1);
  });
});

describe('a rebase that waits for the note to close', () => {
  it('runs once the note is closed and the server answers, keeping one copy', async () => {
    const s = guard({ file: 'mine', server: 'theirs', open: true });
    expect(await s.g.handleRejected('a', 'a.md')).toBe('kept');
    await s.g.noteClosed(() => 'a.md'); // still open
    expect(s.log).toEqual(['copy mine']);
    s.state.open = false;
    await s.g.noteClosed(() => 'a.md');
    expect(s.log).toEqual(['copy mine', 'rebase theirs']);
    expect(s.g.rebaseOnClose.size).toBe(0);
  });
});

describe('read-only copy hook', () => {
  it('copies each new differing text once, not once per document', async () => {
    const copies: string[] = [];
    const h = new ReadOnlyCopyHook({ sha256: async (t) => `h(${t})`, writeTrashCopy: async (_p, t) => (copies.push(t), `.context/trash/s/${t}`), log: () => {} });
    for (const t of ['one', 'one', 'two', '  ', 'two', 'one']) await h.fileDiffers('a', 'a.md', t);
    expect(copies).toEqual(['one', 'two', 'one']);
  });
});

describe('brake', () => {
  it('held without end pauses 30 minutes; an end in the past lifts it', () => {
    const t = new ManualTimers();
    const seen: string[] = [];
    const b = new SyncBrake({ timers: t, onEnter: () => seen.push('enter'), onLift: () => seen.push('lift') });
    b.frame({ held: true, count: 1200 });
    expect(b.text('en')).toBe('Sync paused: 1,200 notes were emptied at once (about 30 min)');
    t.advance(30 * 60_000 + 249);
    expect(b.state).not.toBeNull();
    t.advance(1);
    expect(seen).toEqual(['enter', 'lift']);
    b.frame({ held: true });
    b.frame({ held: true, until: t.now() - 1 });
    expect(b.state).toBeNull();
  });
  it('a shrink-held refusal pauses until a write is accepted, a channel brake does not lift that way', () => {
    const b = new SyncBrake({ timers: new ManualTimers() });
    b.shrinkHeld();
    b.writeAccepted();
    expect(b.state).toBeNull();
    b.frame({ held: true });
    b.writeAccepted();
    expect(b.state).not.toBeNull();
  });
});

describe('grace and backoff', () => {
  it.each([
    ['fetch failed', [false, false, true]],
    ['HTTP 502 bad gateway', [false, false, true]],
    ['no write access', [true]],
  ])('%s shown per occurrence %j', (reason, want) => {
    const g = new FailureGrace(new ManualTimers());
    expect(want.map(() => g.record('a', reason))).toEqual(want);
  });
  it('a transient failure five minutes after the first is shown', () => {
    const t = new ManualTimers();
    const g = new FailureGrace(t);
    g.record('a', 'timeout');
    t.advance(5 * 60_000);
    expect(g.record('a', 'timeout')).toBe(true);
  });
  it('backoff 1, 2, 5, 15, 60, 60 minutes', () => {
    const t = new ManualTimers();
    const r = new RetryBackoff(t);
    const delays = Array.from({ length: 6 }, () => r.record('a').nextAt - t.now());
    expect(delays.map((ms) => ms / 60_000)).toEqual([1, 2, 5, 15, 60, 60]);
    expect(r.waiting('a')).toBe(true);
    r.clear('a');
    expect(r.waiting('a')).toBe(false);
  });
  it.each([
    ['fetch failed', undefined, false, true, true],
    ['HTTP 503 service unavailable', undefined, false, true, true],
    ['server did not acknowledge the content', undefined, false, true, true],
    ['The note was deleted', undefined, false, true, false],
    ['too large to sync', 'too-large', true, false, false],
    ['no write access', 'no-write-access', true, false, false],
    ['Sync paused', 'shrink-held', false, false, false],
  ] as const)('%s (kind %s, permanent %s): backed off %s, cleared when the server is back %s', (reason, kind, permanent, backedOff, transient) => {
    const r = new RetryBackoff(new ManualTimers());
    expect(r.failed({ docId: 'a', reason, kind, permanent })).toBe(backedOff);
    expect(r.waiting('a')).toBe(backedOff);
    r.clearTransient();
    expect(r.waiting('a')).toBe(backedOff && !transient);
  });
  it('one timer tells when the earliest wait ends', () => {
    const t = new ManualTimers();
    let due = 0;
    const r = new RetryBackoff(t, () => due++);
    r.record('a');
    r.record('b');
    r.record('b');
    expect(t.delays()).toEqual([60_000]);
    t.advance(60_000);
    expect([due, r.waiting('a'), r.waiting('b')]).toEqual([1, false, true]);
    t.advance(60_000);
    expect(due).toBe(2);
    r.record('a');
    r.clear();
    expect(t.delays()).toEqual([]);
  });
});

describe('a copy the note bridge kept, as a review item', () => {
  const copy = '.context/trash/2026-01-01T00-00-00-000Z/a.md';
  it.each([
    ['externalEditSaved', true, 'keptLocally', `${READ_ONLY_DETAIL}/2026-01-01T00-00-00-000Z/a.md`],
    ['externalEditSaved', false, 'externalEditSaved', copy],
    ['conflictKeptServer', true, 'conflictKeptServer', copy],
  ])('%s on a read-only note: %s → %s', (kind, readOnly, want, detail) => {
    expect(recoveryReviewItem({ kind, path: 'a.md', detail: copy }, 'd1', readOnly)).toEqual({ kind: want, path: 'a.md', docId: 'd1', detail });
  });
});

describe('what holds a note back', () => {
  const holds = () => {
    const t = new ManualTimers();
    const released: string[][] = [];
    let pulls = 0;
    let due = 0;
    const h = new SendHolds({ due: () => void due++, release: (ids) => void released.push(ids), pull: () => void pulls++, timers: t });
    return { h, t, released, pulls: () => pulls, due: () => due };
  };
  const fetchFailed = { docId: 'a', reason: 'fetch failed', permanent: false };
  const deleted = { docId: 'a', reason: 'The note was deleted', permanent: false };
  const readOnly = { docId: 'a', reason: 'no write access', kind: 'no-write-access', permanent: true };
  const noAccess = { docId: 'a', reason: 'the server refused access', status: 'no-access', permanent: true };
  type Step = (h: SendHolds) => unknown;
  const back: Step = (h) => (h.channelStatus('offline'), h.channelStatus('synced'));
  it.each<[string, object, Step, boolean]>([
    ['a network failure, the channel back', fetchFailed, back, false],
    ['another failure, the channel back', deleted, back, true],
    ['a read-only refusal, the channel back', readOnly, back, true],
    ['a network failure, permissions changed', fetchFailed, (h) => h.permissionChanged(), false],
    ['a read-only refusal, permissions changed', readOnly, (h) => h.permissionChanged(), false],
    ['a refused access, permissions changed', noAccess, (h) => h.permissionChanged(), false],
    ['a failure, the note pushed', deleted, (h) => h.pushed('a'), false],
    ['a refusal, the note pushed', readOnly, (h) => h.pushed('a'), false],
    ['a failure, "Sync now"', deleted, (h) => h.retryAll(), false],
    ['a refusal, "Sync now"', readOnly, (h) => h.retryAll(), false],
    ['a refusal, the note retried', readOnly, (h) => h.retryDoc('a'), false],
    ['a failure, another note pushed', deleted, (h) => h.pushed('b'), true],
  ])('%s: still waiting %s', (_n, failure, step, want) => {
    const { h } = holds();
    h.channelStatus('synced');
    h.failed(failure as never);
    expect(h.waiting('a')).toBe(true);
    step(h);
    expect(h.waiting('a')).toBe(want);
  });

  it('a failed send is owed to the next run once its wait is over, until a send carries the note', () => {
    const { h, t } = holds();
    h.channelStatus('synced');
    h.failed(deleted);
    expect(h.due()).toEqual([]);
    t.advance(60_000);
    expect(h.due()).toEqual(['a']);
    h.failed(fetchFailed);
    back(h);
    expect(h.due()).toEqual(['a']);
    h.pushed('a');
    expect(h.due()).toEqual([]);
    h.failed(fetchFailed);
    h.failed(readOnly);
    h.retryAll();
    expect(h.due()).toEqual([]);
  });
  it('failed sends are logged by kind; network trouble only from its third time or five minutes on, not after a push', () => {
    const t = new ManualTimers();
    const log: string[] = [];
    const h = new SendHolds({ due: () => {}, release: () => {}, pull: () => {}, timers: t, report: (level, event, text) => void log.push(`${level} ${event} ${text}`) });
    const net = { docId: 'n', relPath: 'n.md', reason: 'fetch failed', permanent: false };
    h.failed(net);
    h.failed(net);
    expect(log).toEqual([]);
    h.failed(net);
    expect(log).toEqual(['error push-failed n.md — fetch failed']);
    h.pushed('n');
    h.failed(net);
    t.advance(5 * 60_000);
    h.failed(net);
    for (const f of [
      { docId: 'b', relPath: 'big.md', reason: 'too large to sync', kind: 'too-large', permanent: true },
      { docId: 's', relPath: 's.md', reason: 'Sync paused', kind: 'shrink-held' },
      { docId: 'r', relPath: 'r.md', reason: 'no write access', kind: 'no-write-access', permanent: true },
      { docId: 'x', relPath: 'x.md', reason: 'The note was deleted', permanent: false },
    ])
      h.failed(f);
    expect(log.slice(1)).toEqual([
      'error push-failed n.md — fetch failed',
      'error too-large big.md — too large to sync',
      'warn shrink-held s.md — Sync paused',
      'error no-write-access r.md — no write access',
      'error push-failed x.md — The note was deleted',
    ]);
  });
  it('the channel coming back says so only when it let failures go', () => {
    const { h } = holds();
    expect(h.channelStatus('synced')).toBe(false);
    h.failed(fetchFailed);
    expect(h.channelStatus('synced')).toBe(false);
    expect([h.channelStatus('offline'), h.channelStatus('synced')]).toEqual([false, true]);
  });
  it('access refusals go rationed on permission changes, each by its own backoff; "Sync now" lets all go', () => {
    const t = new ManualTimers();
    const released: string[][] = [];
    let pulls = 0;
    const r = new AccessRefusals({ release: (ids) => void released.push(ids), pull: () => void pulls++, timers: t });
    for (const id of ['a', 'b', 'c']) r.add(id);
    r.permissionChanged();
    expect(released).toEqual([['a', 'b', 'c']]);
    // refused again: the next change lets them go only after their minute
    r.add('a');
    r.add('b');
    t.advance(30_000);
    r.permissionChanged();
    expect(released).toHaveLength(1);
    expect([r.has('a'), pulls]).toEqual([true, 0]);
    t.advance(30_000);
    expect(released[1]).toEqual(['a', 'b']);
    expect(pulls).toBe(1);
    // a third refusal waits two minutes; a push in between ends the backoff
    r.add('a');
    r.add('b');
    r.permissionChanged();
    r.pushed('b');
    t.advance(60_000);
    expect(released).toHaveLength(2);
    t.advance(60_000);
    expect(released[2]).toEqual(['a']);
    r.add('b');
    r.add('c');
    r.permissionChanged();
    expect(released[3]).toEqual(['b', 'c']);
    // "Sync now" does not wait
    r.add('a');
    r.add('b');
    r.permissionChanged();
    expect(released).toHaveLength(4);
    r.releaseAll();
    expect(released[4]).toEqual(['a', 'b']);
    expect([r.has('a'), r.has('b')]).toEqual([false, false]);
    expect(t.delays().length).toBeLessThanOrEqual(1);
  });
});

describe('read-only toasts follow the access level', () => {
  const setup = () => {
    const shown = new Map<number, string>();
    let next = 1;
    const n = new ReadOnlyNotices({ show: (t) => (shown.set(next, t), next++), dismiss: (id) => void shown.delete(id) });
    return { n, shown };
  };
  it.each([
    ['edit access comes back', [['say', 'a'], ['access', 'a', false]], []],
    ['still read-only', [['say', 'a'], ['access', 'a', true]], [READ_ONLY_NOTICE]],
    ['another note becomes writable', [['say', 'a'], ['access', 'b', false]], [READ_ONLY_NOTICE]],
    ['told twice, one toast', [['say', 'a'], ['say', 'a']], [READ_ONLY_NOTICE]],
    ['two notes, one writable again', [['say', 'a'], ['say', 'b'], ['access', 'b', false]], [READ_ONLY_NOTICE]],
  ] as const)('%s', (_n, steps, left) => {
    const { n, shown } = setup();
    for (const [op, doc, ro] of steps as readonly (readonly [string, string, boolean?])[]) {
      if (op === 'say') n.say(doc);
      else n.access(doc, !!ro);
    }
    expect([...shown.values()]).toEqual(left);
  });
});
