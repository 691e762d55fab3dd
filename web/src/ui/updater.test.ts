import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as up from './updater';
import { subscribeNotices, type Notice } from '../sync/notices';
import { seamOf } from '../testSeam';

beforeEach(() => {
  seamOf('updater').reset();
  seamOf('notices').reset();
  localStorage.clear();
});

describe('updates', () => {
  it('"Check for updates" ends with the latest-version toast', async () => {
    let seen: Notice[] = [];
    const off = subscribeNotices((l) => (seen = l));
    await up.checkFromMenu();
    expect(up.updateState()).toEqual({ phase: 'uptodate' });
    expect(seen.map((n) => n.text)).toEqual(["Updates are not configured in this build."]);
    off();
  });

  it('an outdated-client report fails the state once per page', async () => {
    await up.serverNeedsNewerClient();
    expect(up.updateState()).toEqual({ phase: 'failed', version: '', message: 'this server needs a newer version of the app to sync' });
    const seen: string[] = [];
    up.subscribeUpdates((s) => seen.push(s.phase));
    await up.serverNeedsNewerClient();
    expect(seen).toEqual([]);
  });

  it('two hints within a minute lead to one delayed check', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0.99);
    const seen: string[] = [];
    up.subscribeUpdates((s) => seen.push(s.phase));
    up.noteUpdateHint('9.9.9');
    vi.advanceTimersByTime(30_000);
    up.noteUpdateHint('9.9.9');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen).toEqual(['uptodate']);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it.each([
    ['{"version":"0.2.2","notes":"- fixed"}', { version: '0.2.2', notes: '- fixed' }, true],
    ['{"version":"0.2.1","notes":"old"}', null, false],
    ['{"notes":"x"}', null, false],
    ['not json', null, false],
  ])('release-notes stash %s', (raw, want, kept) => {
    localStorage.setItem('context.justUpdated', raw);
    expect(up.readJustUpdated('0.2.2')).toEqual(want);
    expect(localStorage.getItem('context.justUpdated') !== null).toBe(kept);
  });
});
