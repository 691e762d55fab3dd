import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ST, SyncBackground, SyncRuns, fingerprint, progressText, readSyncSettings, setSyncEnabled, syncEnabled, POLL_MS } from './projectSync';
import type { ProjectFileEntry } from './records';

const me = { organizationId: 'o', userId: 'u', serverUrl: 'http://127.0.0.1:9' };
const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

describe('project sync', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.useRealTimers());

  it('switches per project, at most 20, and tells the page', () => {
    const seen = vi.fn();
    window.addEventListener('orla-tarnel-sync-settings', seen);
    for (let i = 0; i < 20; i++) setSyncEnabled(me, id(i), id(100 + i));
    expect(() => setSyncEnabled(me, id(20), id(120))).toThrow(ST.tooMany);
    expect(syncEnabled(me, id(3), id(103))).toBe(true);
    expect(syncEnabled(me, id(3), id(999))).toBe(false);
    setSyncEnabled(me, id(3), null);
    expect(Object.keys(readSyncSettings(me))).toHaveLength(19);
    expect(seen).toHaveBeenCalledTimes(21);
    window.removeEventListener('orla-tarnel-sync-settings', seen);
  });

  it('fingerprints paths normalised and sorted, and writes progress', () => {
    const a = fingerprint([{ path: 'B.txt', revision: 1, sha256: 'x' }, { path: 'a.txt', revision: 2, sha256: 'y' }]);
    expect(a).toBe(fingerprint([{ path: 'a.txt', revision: 2, sha256: 'y' }, { path: 'b.txt', revision: 1, sha256: 'x' }]));
    expect(progressText({ completed: 3, total: 10, path: 'a.txt' })).toBe('3/10 · a.txt');
    expect(progressText({ completed: 3, total: 10 })).toBe('3/10');
  });

  it('runs one sync per project and one queued after it', async () => {
    const runs = new SyncRuns();
    let finish!: () => void;
    const start = vi.fn(() => new Promise<void>((ok) => (finish = ok)));
    const p1 = runs.run('k', start);
    const p2 = runs.run('k', start, true);
    expect(p2).toBe(p1);
    finish();
    await p1;
    expect(start).toHaveBeenCalledTimes(2);
    finish();
  });

  it('syncs once, 750 ms after the second of two quick watch events', () => {
    vi.useFakeTimers();
    const sync = vi.fn(async () => {});
    const bg = new SyncBackground({ projects: () => ['p'], sync, serverFiles: async () => [], cancel: vi.fn(), fail: vi.fn() });
    bg.changed('p');
    vi.advanceTimersByTime(500);
    bg.changed('p');
    vi.advanceTimersByTime(749);
    expect(sync).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(sync).toHaveBeenCalledTimes(1);
    expect(sync).toHaveBeenCalledWith('p', true);
    bg.changed('other');
    vi.advanceTimersByTime(1000);
    expect(sync).toHaveBeenCalledTimes(1);
  });

  it('polls: an unchanged fingerprint starts no sync, a changed revision starts one', async () => {
    vi.useFakeTimers();
    let files: ProjectFileEntry[] = [{ path: 'a.txt', revision: 1, sha256: 'x' }];
    const sync = vi.fn(async () => {});
    const bg = new SyncBackground({ projects: () => ['p'], sync, serverFiles: async () => files, cancel: vi.fn(), fail: vi.fn() });
    await bg.first('p');
    expect(sync).toHaveBeenCalledTimes(1);
    bg.start();
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(sync).toHaveBeenCalledTimes(1);
    files = [{ path: 'a.txt', revision: 2, sha256: 'z' }];
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(sync).toHaveBeenCalledTimes(2);
    bg.stop();
  });

  it('a failing poll cancels the project\'s sync', async () => {
    const cancel = vi.fn();
    const fail = vi.fn();
    const bg = new SyncBackground({ projects: () => ['p'], sync: vi.fn(async () => {}), serverFiles: async () => { throw new Error('weg'); }, cancel, fail });
    await bg.tick();
    expect(cancel).toHaveBeenCalledWith('p');
    expect(fail).toHaveBeenCalled();
  });
});
