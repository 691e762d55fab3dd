import { describe, expect, it } from 'vitest';
import { causeLabel, currentVersionId, moveActive, sha256Hex, sizeText } from '../ui/versions';
import { readVersion } from '../server/records';
import { absorbRows, badgeText, parseLog, parseReadMarker, RefreshGate, trimLog, unreadCount, visibleRows, LOG_DAYS_MS } from './activity';
import { readList, skippedNote } from '../server/lists';

describe('versions', () => {
  it('moves the "Current" badge to the version the editor text matches', async () => {
    const v = (id: string, text: string) => ({ id, createdAt: '2026-01-01T00:00:00Z', cause: 'auto', size: 1, sha256: null as string | null, text });
    const list = [v('v2', 'two'), v('v1', 'one')];
    for (const x of list) x.sha256 = await sha256Hex(x.text);
    const records = list.map((x) => readVersion(x)!);
    expect(currentVersionId(records, await sha256Hex('three'))).toBeNull();
    expect(currentVersionId(records, await sha256Hex('one'))).toBe('v1');
    expect(await sha256Hex('')).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  });

  it('skips bad records and says so', () => {
    const { items, skipped } = readList([{ id: 'a', createdAt: 'x' }, { id: 3 }, null, { createdAt: 'y' }], readVersion);
    expect([items.map((i) => i.id), skipped]).toEqual([['a'], 3]);
    expect(skippedNote(3)).toContain('3 entries');
  });

  it.each([
    [0, 'B', '0 B'], [1023, 'B', '1023 B'], [1536, 'KB', '1.5 KB'], [20 * 1024, 'KB', '20 KB'], [3.25 * 1024 * 1024, 'MB', '3.3 MB'],
  ])('%i bytes in %s', (n, _u, text) => expect(sizeText(n)).toBe(text));

  it('labels causes and wraps keys over Current and the versions', () => {
    expect(['pre-revert', 'pre-shrink', 'idle'].map(causeLabel)).toEqual(['Before revert', 'Before large deletion', 'Auto-saved']);
    expect([moveActive(2, 2, 'ArrowDown'), moveActive(0, 2, 'ArrowUp'), moveActive(1, 2, 'End'), moveActive(2, 2, 'Home')]).toEqual([0, 2, 2, 0]);
  });
});

describe('activity log', () => {
  const NOW = 100 * LOG_DAYS_MS;
  it('drops invalid and old entries, keeps the first of each id and the newest 500', () => {
    const e = (id: string, at: number) => ({ id, kind: 'failed', path: 'a.md', at });
    const many = Array.from({ length: 520 }, (_, i) => e(`n${i}`, NOW - i));
    const log = trimLog([{ id: 'x', kind: 'bogus', path: '', at: 1 }, e('old', NOW - LOG_DAYS_MS - 1), { ...e('n0', NOW), path: 'first.md' }, ...many], NOW);
    expect(log).toHaveLength(500);
    expect(log.at(-1)).toMatchObject({ id: 'n0', path: 'first.md' });
    expect(log.some((x) => x.id === 'old' || x.id === 'x')).toBe(false);
    expect(parseLog('{broken', NOW)).toEqual([]);
  });

  it('counts unread rows, and absorbing them clears the count', () => {
    const m = parseReadMarker(null, 1_000);
    const rows = [{ key: 'a', at: 900 }, { key: 'b', at: 1_100 }, { key: 'c', at: 1_200 }];
    expect(unreadCount(rows, m)).toBe(2);
    const read = absorbRows(rows, m);
    expect(unreadCount(rows, read)).toBe(0);
    expect(unreadCount([...rows, { key: 'b', at: 1_300 }], read)).toBe(1);
    expect([badgeText(99), badgeText(100)]).toEqual(['99', '99+']);
  });

  it('hides rows at or before the cleared marker, newest first', () => {
    const rows = [{ key: 'a', at: 5 }, { key: 'c', at: 9 }, { key: 'b', at: 9 }, { key: 'd', at: 3 }];
    expect(visibleRows(rows, 5).map((r) => r.key)).toEqual(['b', 'c']);
  });

  it('refreshes at most once per 20 s, deferring one request to the end of the gap', () => {
    const g = new RefreshGate(20_000);
    expect(g.request(0)).toBe(0);
    expect(g.request(5_000)).toBe(15_000);
    expect(g.request(6_000)).toBeNull();
    g.ran(20_000);
    expect(g.request(41_000)).toBe(0);
  });
});

describe('reconcile banner lines', async () => {
  const { reconcileLines } = await import('./SyncBanners');
  const item = (kind: string) => ({ kind, path: 'a.md', at: 1, seeded: false });
  it.each([
    [[], null],
    [[item('selfRevoked'), item('selfRevoked')], null],
    [[item('keptLocally'), item('keptLocally'), item('selfRevoked')], ['Kept on this device: 2 notes', 'You removed your access: 1 note']],
  ])('%j', (items, lines) => expect(reconcileLines(items)).toEqual(lines));
});

describe('not-syncing banner text', async () => {
  const { notSyncingText } = await import('../ui/syncBannerTexts');
  const base = { vault: {}, openFolderIsSynced: true, authStatus: 'signed-in', syncStatus: 'synced', openNotePath: 'a.md' };
  it.each([
    [{ authStatus: 'unknown' }, null],
    [{ authStatus: 'signed-out' }, 'Signed out'],
    [{ vaultSyncStatus: 'no-access' }, 'access to this vault'],
    [{ syncStatus: 'no-access' }, 'access to this note'],
    [{ syncStatus: 'no-access', openNotePath: null }, null],
    [{ openFolderIsSynced: false, authStatus: 'signed-out' }, null],
    [{}, null],
  ])('%j', (patch, want) => {
    const got = notSyncingText({ ...base, ...patch });
    if (want === null) expect(got).toBeNull();
    else expect(got).toContain(want);
  });
});

describe('members overview refresh', async () => {
  const { shouldAskOverview, OVERVIEW_GAP_MS } = await import('./membersRefresh');
  it('asks once per ten minutes for one server, user and organisation', () => {
    const m = new Map<string, number>();
    expect([shouldAskOverview('k', 0, m), shouldAskOverview('k', OVERVIEW_GAP_MS - 1, m), shouldAskOverview('j', 1, m), shouldAskOverview('k', OVERVIEW_GAP_MS, m)]).toEqual([true, false, true, true]);
  });
});

describe('server trash rows', async () => {
  const { readTrashItem, trashFacts } = await import('./activity');
  const { buildRows } = await import('./ActivityFeed');
  it.each([
    [{ docId: 'd1', relPath: 'a/b.md', deletedAt: '2026-01-02T03:04:05.000Z', deletedByName: 'Ada' }, { docId: 'd1', path: 'a/b.md', at: Date.parse('2026-01-02T03:04:05.000Z'), deletedBy: { name: 'Ada' }, purgeAt: null, editedAfter: false }],
    [{ id: 'd2', path: 'c.md', deletedAt: 5, deletedBy: 'u1', purgeAt: 99, editedAfterDelete: true }, { docId: 'd2', path: 'c.md', at: 5, deletedBy: { id: 'u1' }, purgeAt: 99, editedAfter: true }],
    [{ id: 'd6', path: 'c.md', deletedAt: 5, purgeAt: 'soon', lastEditedAt: 6 }, { docId: 'd6', path: 'c.md', at: 5, deletedBy: null, purgeAt: null, editedAfter: true }],
    [{ id: 'd7', path: 'c.md', deletedAt: 5, lastEditedAt: 4, editedAfterDelete: 'yes' }, { docId: 'd7', path: 'c.md', at: 5, deletedBy: null, purgeAt: null, editedAfter: false }],
    [{ docId: 'd3', relPath: 'c.md', deletedAt: 'yesterday' }, null],
    [{ docId: 'd4', deletedAt: 5 }, null],
    ['d5', null],
  ])('%j', (raw, want) => expect(readTrashItem(raw)).toEqual(want));

  it('a deleted note is a row of its own, keyed by its document', () => {
    const rows = buildRows([], [], [{ docId: 'd1', path: 'x/plan.md', at: 7, deletedBy: null, purgeAt: null, editedAfter: false }]);
    expect(rows.map((r) => [r.type, r.key, r.label, r.message, r.at])).toEqual([['trash', 't:d1', 'Deleted', 'plan.md', 7]]);
  });

  const base = { docId: 'd', path: 'a.md', at: 1, deletedBy: null, purgeAt: null, editedAfter: false };
  it.each([
    ['nothing known', base, null, []],
    ['who and when it purges', { ...base, purgeAt: 2 }, 'Ada', ['Deleted by Ada', 'Purges on day 2']],
    ['edits after the deletion', { ...base, editedAfter: true }, null, ["Someone's edits arrived after it was deleted. Review before it is purged."]],
  ])('facts: %s', (_, item, by, want) => expect(trashFacts(item, by, (at) => `day ${at}`)).toEqual(want));

  it.each([
    ['a copy of the same name elsewhere', { path: 'a/plan.md', detail: '.context/trash/s1/a/plan.md' }, ['In a', 'Copy saved in .context/trash/s1/a']],
    ['another detail', { path: 'plan.md', detail: 'b/other.md' }, ['b/other.md']],
    ['detail equal to the path', { path: 'plan.md', detail: 'plan.md' }, []],
  ])('reconcile facts: %s', async (_, r, want) => {
    const { rowFacts } = await import('./ActivityFeed');
    expect(rowFacts({ type: 'reconcile', key: 'k', at: 1, label: 'L', message: 'm', ...r }, null)).toEqual(want);
  });
});

describe('held and access rows', async () => {
  const { buildRows, rowFacts } = await import('./ActivityFeed');
  it.each([
    ['a held deletion', { count: 1_200, at: 9 }, [], [['held', 'h:bulk-delete', 'Held', '1,200 notes vanished from disk at once', 9]], [['Restoring on this device']]],
    ['one note held', { count: 1, at: 9 }, [], [['held', 'h:bulk-delete', 'Held', '1 note vanished from disk at once', 9]], [['Restoring on this device']]],
    ['nothing held', { count: 0, at: 9 }, [], [], []],
    ['a removal', null, [{ kind: 'removed', at: 3, vaultId: null, docId: 'd1', path: 'a/x.md' }], [['access', 'a:r:d1:3', 'Access', 'Access to this note was removed', 3]], [[]]],
    ['one removed by oneself', null, [{ kind: 'removed', at: 3, vaultId: null, docId: 'd1', path: 'x.md', self: true }], [['access', 'a:r:d1:3', 'Access', 'You removed your access', 3]], [[]]],
    ['a grant', null, [{ kind: 'granted', at: 4, vaultId: null, count: 2, paths: ['p.md', 'q.md'] }], [['access', 'a:g:4', 'Access', '2 notes became available to you', 4]], [['p.md', 'q.md']]],
  ] as const)('%s', (_, held, access, want, facts) => {
    const rows = buildRows([], [], [], { held, access: access as never });
    expect(rows.map((r) => [r.type, r.key, r.label, r.message, r.at])).toEqual(want);
    expect(rows.map((r) => rowFacts(r, null))).toEqual(facts);
  });
});

describe('shrink, pause, failure and invitation rows', async () => {
  const { readShrinkEvent, readPause, readExpiry } = await import('./activity');
  const { buildRows, rowFacts } = await import('./ActivityFeed');
  it.each([
    ['a shrink event', readShrinkEvent, { versionId: 7, docId: 'd', relPath: 'a.md', createdAt: 5, beforeChars: 12000, afterChars: 3 }, { versionId: '7', docId: 'd', path: 'a.md', at: 5, before: 12000, after: 3, deleted: false }],
    ['a shrink event without sizes', readShrinkEvent, { versionId: 'v', relPath: 'a.md', at: 5 }, null],
    ['a pause', readPause, { id: 'b1', userId: 'u2', userName: 'Ada', emptiedCount: 4.5, startedAt: 1, until: 100 }, { id: 'b1', userId: 'u2', name: 'Ada', count: 4, at: 1, until: 100, released: false }],
    ['a pause without a start', readPause, { id: 'b1' }, null],
    ['an expiry', readExpiry, { invitationId: 'i1', email: 'x@y.z', role: 'admin', expiredAt: 9, invitedBy: { name: 'Bo' } }, { id: 'i1', email: 'x@y.z', role: 'admin', at: 9, by: 'Bo' }],
    ['an expiry without an email', readExpiry, { id: 'i1', expiredAt: 9 }, null],
  ] as const)('reads %s', (_, read, raw, want) => expect((read as (r: unknown) => unknown)(raw)).toEqual(want));

  const pause = { id: 'b1', userId: 'u2', name: 'Ada', count: 3, at: 1, until: 200, released: false };
  const at = (h: number, m: number) => new Date(2026, 0, 1, h, m).getTime();
  it.each([
    ['a shrink', { shrunk: [{ versionId: 'v', docId: 'd', path: 'a.md', at: 1, before: 1200, after: 30, deleted: true }] },
      ['shrunk', 's:v', 'Shrunk', 'Went from 1,200 to 30 characters', ['The note is deleted now.']]],
    ["someone's pause while held", { pauses: [{ ...pause, until: at(14, 5) }], now: at(13, 0), me: 'u1' },
      ['paused', 'p:b1', 'Paused', 'Sync paused for Ada · 3 notes emptied at once', ['Paused until 14:05']]],
    ['my own pause, released', { pauses: [{ ...pause, released: true }], now: 100, me: 'u2' },
      ['paused', 'p:b1', 'Resumed', 'Your sync was paused · 3 notes emptied at once', ['Released early']]],
    ['a nameless pause that ended', { pauses: [{ ...pause, name: null, count: 1 }], now: 300, me: 'u1' },
      ['paused', 'p:b1', 'Resumed', 'Sync paused for a member · 1 note emptied at once', ['Ended']]],
    ['a failure', { failures: [{ key: 'f:d', docId: 'd', path: 'x/a.md', reason: 'The server refused (500).', at: 1, retryable: true }] },
      ['failed', 'f:d', 'Failed', 'The server refused (500).', []]],
    ['an expired invitation', { expiries: [{ id: 'i1', email: 'x@y.z', role: null, at: 1, by: 'Bo' }] },
      ['invitation', 'i:i1', 'Expired', 'Invitation to x@y.z expired before it was accepted', ['Sent by Bo']]],
  ] as const)('%s', (_, more, want) => {
    const [r] = buildRows([], [], [], more as never);
    expect([r.type, r.key, r.label, r.message, rowFacts(r, null)]).toEqual(want);
    expect(r.warn).toBe(r.type !== 'paused' || r.label === 'Paused');
  });

  it('offers Release only for a pause that holds and that the user may release', () => {
    const rows = buildRows([], [], [], { pauses: [pause, { ...pause, id: 'b2', until: 50 }], canRelease: true, now: 100 });
    expect(rows.map((r) => [r.key, r.pause?.canRelease])).toEqual([['p:b1', true], ['p:b2', false]]);
    expect(buildRows([], [], [], { pauses: [pause], canRelease: false, now: 100 })[0].pause?.canRelease).toBe(false);
  });
});

describe('the device log of held deletions, access changes and failures', async () => {
  const { nextLog, loggedSources } = await import('./ActivityFeed');
  const now = 1_000_000;
  const fail = { key: 'f:d1', docId: 'd1', path: 'a.md', reason: 'refused', at: 5, retryable: true };
  const none = { held: null, access: [], failures: [] };
  const heldLog = { id: 'h:bulk-delete', kind: 'held', path: '', at: 3, detail: '4' } as const;
  const failLog = { id: 'f:d1', kind: 'failed', path: 'a.md', at: 5, detail: 'refused', docId: 'd1' } as const;
  it.each([
    ['a held deletion keeps its first time', [heldLog], { ...none, held: { count: 6, at: 9 } }, false, false, [{ ...heldLog, detail: '6' }]],
    ['a held deletion stays until the vault is synced', [heldLog], none, false, false, [heldLog]],
    ['and then leaves', [heldLog], none, true, false, []],
    ['a standing failure is logged', [], { ...none, failures: [fail] }, true, true, [failLog]],
    ['a settled failure stays until its note is pushed', [failLog], none, true, false, [failLog]],
    ['and then leaves', [failLog], none, true, true, []],
    ['an access grant keeps its paths', [], { ...none, access: [{ kind: 'granted', at: 7, vaultId: null, count: 2, paths: ['p.md', 'q.md'] }] }, true, true,
      [{ id: 'a:g:7', kind: 'access', path: 'p.md', at: 7, detail: 'granted:2', paths: ['p.md', 'q.md'] }]],
  ] as const)('%s', (_, log, live, synced, pushed, want) =>
    expect(nextLog(log as never, live as never, { synced, pushed: () => pushed }, now)).toEqual(want));

  it('gives back what the log holds as rows would have it', () => {
    const log = [heldLog, failLog, { id: 'a:r:d2:8', kind: 'access', path: 'b.md', at: 8, docId: 'd2', detail: 'removed:self' }] as never;
    expect(loggedSources(log, { held: null, failures: [] })).toEqual({
      held: { count: 4, at: 3 },
      access: [{ kind: 'removed', at: 8, vaultId: null, docId: 'd2', path: 'b.md', self: true }],
      failures: [{ key: 'f:d1', docId: null, path: 'a.md', reason: 'refused', at: 5, retryable: false, settled: true }],
    });
  });
});
