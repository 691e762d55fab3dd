import { describe, expect, it } from 'vitest';
import { causeLabel, currentVersionId, moveActive, readVersion, sha256Hex, sizeText } from './versions';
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
  const { notSyncingText } = await import('./syncBannerTexts');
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
