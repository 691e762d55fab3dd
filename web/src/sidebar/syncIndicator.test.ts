// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { notesNotOnServer } from '../sync/registry';
import { SIGNED_OUT_TEXT } from '../ui/syncBannerTexts';
import { ageText } from '../ui/format';
import { pillView, syncPathIndex, treeBadge, vaultDot, WaveTracker, type IndexInput, type PillInput, type SyncProgress } from './syncIndicator';

const NOW = 10_000_000;
const pill = (over: Partial<PillInput> = {}) => pillView({
  syncEnabled: true, syncStatus: 'synced', syncPending: false, lastSyncedAt: null, syncProgress: null,
  noteOpen: true, rootMissing: false, syncPause: null, now: NOW, ...over,
});
const run = (phase: SyncProgress['phase'], done = 0, total = 0, more: Partial<SyncProgress> = {}): SyncProgress => ({ phase, done, total, ...more });

describe('sync pill', () => {
  it.each<[string, Partial<PillInput>, string, string, boolean]>([
    ['local vault, note open', { syncEnabled: false, syncStatus: 'local only' }, 'Local only', 'offline', true],
    ['local vault, no note', { syncEnabled: false, syncStatus: 'offline', noteOpen: false }, 'Syncing…', 'connecting', false],
    ['sync on, offline', { syncStatus: 'offline' }, 'Offline', 'offline', true],
    ['unknown status counts as offline', { syncStatus: 'weird' }, 'Offline', 'offline', true],
    ['connecting', { syncStatus: 'connecting' }, 'Syncing…', 'connecting', true],
    ['error status', { syncStatus: 'error' }, 'Retrying…', 'error', true],
    ['synced, no time', {}, 'Synced', 'synced', true],
    ['synced 30 s ago', { lastSyncedAt: NOW - 30_000 }, 'Synced · just now', 'synced', true],
    ['synced 90 min ago', { lastSyncedAt: NOW - 90 * 60_000 }, 'Synced · 1h ago', 'synced', true],
    ['synced with pending changes', { syncPending: true, lastSyncedAt: NOW }, 'Syncing…', 'synced', true],
    ['no access, note open', { syncStatus: 'no-access' }, 'No access', 'no-access', true],
    ['read-only, note open', { syncStatus: 'read-only' }, 'Read-only', 'read-only', true],
    ['too large', { syncStatus: 'too-large' }, 'Too large to sync', 'error', true],
    ['deleted', { syncStatus: 'deleted' }, 'Deleted', 'error', true],
    ['removing', { syncProgress: run('removing', 3, 1203) }, 'Updating access · 1,200 remaining', 'connecting', true],
    ['uploading with notes left', { syncProgress: run('uploading', 4, 5) }, 'Uploading · 1 note left', 'connecting', true],
    ['uploading, many left', { syncProgress: run('uploading', 0, 1500) }, 'Uploading · 1,500 notes left', 'connecting', true],
    ['registering without total', { syncProgress: run('registering') }, 'Syncing…', 'connecting', true],
    ['downloading', { syncProgress: run('downloading', 12, 10) }, 'Syncing 10/10 updates', 'connecting', true],
    ['run failed while connecting', { syncStatus: 'connecting', syncProgress: run('error', 1, 2, { refused: 1 }) }, 'Retrying…', 'error', true],
    ['run failed, connection fine', { syncProgress: run('error', 1, 2, { pullFailing: true }) }, 'Sync incomplete', 'error', true],
    ['plain failures count as done', { noteOpen: false, syncProgress: run('error', 2, 2, { failed: 1 }) }, 'Synced', 'synced', true],
    ['finished run, no note', { noteOpen: false, syncProgress: run('done', 2, 2) }, 'Synced', 'synced', true],
    ['idle, no note', { noteOpen: false, syncProgress: run('idle') }, 'Syncing…', 'connecting', false],
    ['folder missing during a run', { rootMissing: true, syncProgress: run('uploading', 1, 4) }, 'Paused', 'offline', true],
    ['folder missing, sync off, no note', { rootMissing: true, syncEnabled: false, noteOpen: false }, 'Paused', 'offline', true],
    ['sync paused by the server', { syncPause: { since: 1 } }, 'Sync paused', 'connecting', true],
    // a synced vault nobody is signed in to: whatever the last run said, nothing goes now
    ['signed out, notes waiting, no note open', { signedOut: true, syncEnabled: false, noteOpen: false, waiting: 200 }, 'Not signed in · 200 notes waiting', 'offline', true],
    ['signed out after a finished run', { signedOut: true, syncEnabled: false, syncProgress: run('done', 500, 500), waiting: 1 }, 'Not signed in · 1 note waiting', 'offline', true],
    ['signed out, nothing waiting', { signedOut: true, syncEnabled: false, syncStatus: 'synced', waiting: 0 }, 'Not signed in', 'offline', true],
    ['signed out, count not known yet', { signedOut: true, syncEnabled: false, waiting: null, syncProgress: run('error', 1, 2, { refused: 1 }) }, 'Not signed in', 'offline', true],
    ['signed out, many waiting', { signedOut: true, syncEnabled: false, waiting: 12_000 }, 'Not signed in · 12,000 notes waiting', 'offline', true],
    ['folder missing wins over signed out', { signedOut: true, rootMissing: true, waiting: 3 }, 'Paused', 'offline', true],
  ])('%s', (_, over, label, tone, shown) => {
    const v = pill(over);
    expect([v.label, v.tone, v.shown]).toEqual([label, tone, shown]);
  });

  it.each<[string, Partial<PillInput>, string, number | null]>([
    ['determinate bar during a run', { syncProgress: run('downloading', 1, 3) }, 'bar', 33],
    ['indeterminate bar without a total', { syncProgress: run('registering') }, 'bar', null],
    ['bar for a synced note with pending changes', { syncPending: true }, 'bar', null],
    ['lock when read-only', { syncStatus: 'read-only' }, 'lock', null],
    ['check when synced', {}, 'check', null],
    ['dot when offline', { syncStatus: 'offline' }, 'dot', null],
  ])('%s', (_, over, icon, percent) => {
    const v = pill(over);
    expect([v.icon, v.percent]).toEqual([icon, percent]);
  });

  it('signed out, the pill says why nothing syncs and offers no retry', () => {
    const v = pill({ signedOut: true, syncEnabled: false, waiting: 5, syncProgress: run('error', 1, 3, { failed: 1, refused: 1 }) });
    expect([v.title, v.retry, v.icon]).toEqual([SIGNED_OUT_TEXT, false, 'dot']);
  });

  it.each<[string, Record<string, unknown> | null, string[], number]>([
    ['no checkpoint: every note waits', null, ['a.md', 'b.md'], 2],
    ['registered and confirmed, registered only, not registered', { docs: { 'a.md': 'd1', 'b.md': 'd2' }, pushed: ['d1'] }, ['a.md', 'b.md', 'c.md'], 2],
    ['a confirmed id under another path does not count for this one', { docs: { 'a.md': 'd1' }, pushed: ['d2'] }, ['a.md'], 1],
    ['malformed fields count as nothing known', { docs: 'x', pushed: 'd1' }, ['a.md'], 1],
    ['an inherited name is no mapping', { docs: {}, pushed: [] }, ['constructor'], 1],
    ['all confirmed', { docs: { 'a.md': 'd1' }, pushed: ['d1'] }, ['a.md'], 0],
  ])('notes not on the server: %s', (_, cp, paths, n) => {
    expect(notesNotOnServer(cp, paths)).toBe(n);
  });

  it.each<[string, Partial<PillInput>, boolean, string | null]>([
    ['refused items offer a retry', { syncProgress: run('error', 1, 3, { failed: 1, refused: 1 }) }, true, 'Click to sync now'],
    ['a failing pull offers a retry', { syncProgress: run('error', 0, 0, { pullFailing: true }) }, true, 'Click to sync now'],
    ['plain failures do not', { syncProgress: run('error', 2, 3, { failed: 1 }) }, false, null],
    ['not with sync off', { syncEnabled: false, syncProgress: run('error', 0, 1, { refused: 1 }) }, false, null],
    ['not while a run is active', { syncProgress: run('uploading', 0, 1) }, false, '0 of 1 updates · 0%'],
    ['removing counts items checked', { syncProgress: run('removing', 5, 10) }, false, '5 of 10 items checked · 50%'],
  ])('%s', (_, over, retry, title) => {
    const v = pill(over);
    expect([v.retry, v.title]).toEqual([retry, title]);
  });

  it('the pause title tells the minutes left only while the pause has a future end', () => {
    expect(pill({ syncPause: { since: 1, until: NOW + 150_000 } }).title).toBe(
      'Many notes were emptied at once, so the server paused your sync. Your edits are safe on this device and sync when the pause ends (in about 3 min) or a vault owner or admin releases it.');
    expect(pill({ syncPause: { since: 1, until: NOW - 1 } }).title).toBe(
      'Many notes were emptied at once, so the server paused your sync. Your edits are safe on this device and sync when the pause ends or a vault owner or admin releases it.');
    expect(pill({ syncPause: { since: 1, until: NOW + 5_000 } }).title).toContain('(in about 1 min)');
  });

  it.each([[0, 'just now'], [44_999, 'just now'], [45_000, '1m ago'], [59 * 60_000, '59m ago'], [23 * 3600_000, '23h ago'], [49 * 3600_000, '2d ago']])(
    '%s ms ago reads %s', (ago, want) => expect(ageText(NOW - ago, NOW)).toBe(want));
});

const notes = (n: number, dir = 'Inbox') => Array.from({ length: n }, (_, i) => `${dir}/n${i}.md`);
const index = (over: Partial<IndexInput>) => syncPathIndex({
  syncEnabled: true, syncStatus: 'synced', phase: 'uploading', docIdByPath: {}, docSyncState: {}, fileSyncState: {},
  notePaths: [], isAttachment: (p) => p.startsWith('attachments/'), ...over,
});

describe('tree badges', () => {
  it.each([
    ['sync off', { syncEnabled: false }], ['offline', { syncStatus: 'offline' }], ['connecting', { syncStatus: 'connecting' }],
    ['error', { syncStatus: 'error' }], ['no access', { syncStatus: 'no-access' }], ['removing', { phase: 'removing' as const }],
  ])('no badges at all when %s', (_, over) => {
    const i = index({ notePaths: ['a.md'], ...over });
    expect(i).toBeNull();
    expect(treeBadge(i, 'a.md', false)).toBeNull();
  });

  it('a run of 10 notes in one folder counts 0/10 up to 9/10, then turns synced; a second run starts a new wave', () => {
    const paths = notes(10);
    const docIdByPath = Object.fromEntries(paths.map((p, i) => [p, `d${i}`]));
    const waves = new WaveTracker();
    const step = (syncedCount: number, phase: 'uploading' | 'done' = 'uploading') => {
      const docSyncState = Object.fromEntries(paths.map((_, i) => [`d${i}`, i < syncedCount ? 'synced' : 'queued'] as const));
      const i = index({ docIdByPath, docSyncState, phase });
      waves.apply(i, phase, '/v');
      return [treeBadge(i, 'Inbox', true), treeBadge(i, '', true)];
    };
    expect(step(0)[0]).toEqual({ state: 'syncing', text: '0/10', title: 'Syncing 0 of 10 files' });
    expect(step(4)[0]?.text).toBe('4/10');
    expect(step(9)[1]?.text).toBe('9/10');
    expect(step(10)[0]).toEqual({ state: 'synced', text: null, title: 'All 10 files synced' });
    step(10, 'done');
    expect(step(8)[0]?.text).toBe('0/2');
  });

  it('every folder above a note counts it, at any depth', () => {
    const i = index({ notePaths: ['x.md', 'a/b/c/d.md', 'a/b/e.md', 'a/f.md', 'a/b/c/g.md'] })!;
    const totals = Object.fromEntries([...i.folders].map(([dir, a]) => [dir, a.total]));
    expect(totals).toEqual({ '': 5, a: 4, 'a/b': 3, 'a/b/c': 2 });
  });

  it('a wave never shrinks its total within a run, and a new vault clears it', () => {
    const waves = new WaveTracker();
    const at = (left: number, vault = '/v') => {
      const paths = notes(left);
      const i = index({ notePaths: paths });
      waves.apply(i, 'uploading', vault);
      return treeBadge(i, 'Inbox', true)?.text;
    };
    expect([at(5), at(3), at(4), at(2, '/w')]).toEqual(['0/5', '2/5', '1/5', '0/2']);
  });

  it.each([
    ['failed upload outside a run', 'error', 'done', 'synced', 'Synced'],
    ['failed upload during a run', 'error', 'uploading', 'synced', 'Synced'],
    ['queued during a run', 'queued', 'uploading', 'queued', 'Waiting to sync'],
    ['syncing during a run', 'syncing', 'downloading', 'syncing', 'Syncing…'],
    ['queued outside a run', 'queued', 'idle', 'synced', 'Synced'],
    ['unreported', undefined, 'uploading', 'synced', 'Synced'],
  ] as const)('note: %s', (_, state, phase, shown, title) => {
    const i = index({ phase, docIdByPath: { 'a.md': 'd1' }, docSyncState: state ? { d1: state } : {} });
    expect(treeBadge(i, 'a.md', false)).toEqual({ state: shown, text: null, title });
  });

  it('unmapped notes are unsynced, attachments are left to the file states, unknown paths get a placeholder', () => {
    const i = index({
      notePaths: ['new.md', 'attachments/pic.md'], fileSyncState: { 'attachments/pic.png': 'syncing', 'attachments/bad.pdf': 'error' },
    });
    expect(treeBadge(i, 'new.md', false)).toEqual({ state: 'unsynced', text: null, title: 'Not on the server yet' });
    expect(treeBadge(i, 'attachments/pic.md', false)).toBeNull();
    expect(treeBadge(i, 'attachments/pic.png', false)?.title).toBe('Uploading…');
    expect(treeBadge(i, 'attachments/bad.pdf', false)?.state).toBe('synced');
    expect(treeBadge(i, 'nowhere.md', false)).toBeNull();
    expect(treeBadge(i, 'nowhere', true)).toBeNull();
    const v = i!.vault;
    expect([v.total, v.synced, v.pending, v.failed, v.unreported]).toEqual([3, 0, 1, 1, 0]);
  });

  it('one file reads singular', () => {
    const i = index({ phase: 'done', docIdByPath: { 'A/x.md': 'd' }, docSyncState: { d: 'synced' } });
    expect(treeBadge(i, 'A', true)?.title).toBe('All 1 file synced');
  });
});

describe("the sidebar's vault dot says what the pill says", () => {
  it.each([
    ['synced', {}, 'synced', 'Synced'],
    ['offline connection', { syncStatus: 'offline' }, 'offline', 'Offline'],
    ['signed out', { syncStatus: 'offline', syncEnabled: false }, 'offline', 'Local only'],
    ['read-only note', { syncStatus: 'read-only' }, 'synced', 'Read-only'],
    ['no access', { syncStatus: 'no-access' }, 'error', 'No access'],
    ['retrying', { syncStatus: 'error' }, 'error', 'Retrying…'],
    ['a run', { syncProgress: run('uploading', 1, 4) }, 'connecting', 'Uploading · 3 notes left'],
    ['folder missing', { rootMissing: true }, 'offline', 'Paused'],
  ] as const)('%s', (_n, over, dot, label) => {
    expect(vaultDot(true, pill(over as Partial<PillInput>))).toEqual({ dot, title: label });
  });
  it('a local vault has a plain dot', () => expect(vaultDot(false, pill({ syncStatus: 'offline' }))).toEqual({ dot: 'local', title: null }));
});

describe('the age follows the last sync time', () => {
  it.each([
    [NOW - 3 * 60_000, 'Synced · 3m ago'],
    [NOW - 5_000, 'Synced · just now'],
  ])('%i', (at, label) => expect(pill({ lastSyncedAt: at }).label).toBe(label));
});
