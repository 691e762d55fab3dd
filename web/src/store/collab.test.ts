// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VaultAppearanceSaver, appearanceFailure } from './vaultAppearanceSaver';
import { noteLinkFor, parseNoteLink } from './noteLinks';
import { ApiError } from '../server/errors';
import type { VaultAppearance } from './appearance';

const timers = { set: (fn: () => void, ms: number) => setTimeout(fn, ms), clear: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>) };

describe('vault appearance saving', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function rig(send: (p: object) => Promise<VaultAppearance | null>) {
    let shown: VaultAppearance | null = { theme: 'light', textSize: 14 };
    const failures: string[] = [];
    const sends: object[] = [];
    const saver = new VaultAppearanceSaver({
      current: () => shown,
      show: (n) => void (shown = n),
      send: (p) => (sends.push(p), send(p)),
      failed: (t) => void failures.push(t),
    }, timers);
    return { saver, failures, sends, shown: () => shown };
  }

  it('sends slider moves once, 300 ms after the last move', async () => {
    const r = rig(async (p) => ({ theme: 'light', ...p }));
    for (const n of [15, 16, 17]) { r.saver.change({ textSize: n }); await vi.advanceTimersByTimeAsync(100); }
    expect(r.shown()?.textSize).toBe(17);
    expect(r.sends).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    expect(r.sends).toEqual([{ textSize: 17 }]);
  });

  it('sends other keys at once, taking a waiting slider value along', async () => {
    const r = rig(async (p) => ({ ...p }));
    r.saver.change({ contentWidth: 80 });
    r.saver.change({ theme: 'dark' });
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sends).toEqual([{ contentWidth: 80, theme: 'dark' }]);
    await vi.advanceTimersByTimeAsync(500);
    expect(r.sends).toHaveLength(1);
  });

  it('puts the values back when the server refuses', async () => {
    const r = rig(async () => { throw new ApiError(400, 'bad', { error: 'invalid_appearance', key: 'theme' }); });
    r.saver.change({ theme: 'dark' });
    expect(r.shown()?.theme).toBe('dark');
    await vi.advanceTimersByTimeAsync(0);
    expect(r.shown()).toEqual({ theme: 'light', textSize: 14 });
    expect(r.failures).toEqual(['Couldn\'t save the vault\'s appearance, so it was put back: the server refused "theme".']);
    expect(appearanceFailure(new ApiError(400, 'x', { error: 'invalid_appearance' }))).toContain('the server refused a value.');
    expect(appearanceFailure(new Error('offline'))).toContain('put back: offline.');
  });

  it('keeps a newer change when an older answer fails', async () => {
    const rejects: ((e: unknown) => void)[] = [];
    const r = rig(() => new Promise((_res, rej) => void rejects.push(rej)));
    r.saver.change({ theme: 'dark' });
    r.saver.change({ lineNumbers: true });
    rejects[0](new Error('nope'));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.shown()).toMatchObject({ theme: 'dark', lineNumbers: true });
  });
});

describe('note links', () => {
  it.each([
    ['roverazer://note/org%201/doc1', { orgId: 'org 1', docId: 'doc1' }],
    ['https://s.test/base/open/note/o1/d1', { orgId: 'o1', docId: 'd1' }],
    ['https://s.test/open/note/o1', null],
    ['ftp://s.test/open/note/o1/d1', null],
    ['not a link', null],
  ])('%s', (url, want) => expect(parseNoteLink(url)).toEqual(want));

  it.each([
    ['https://s.test/', 'https://s.test/open/note/o1/d%2F1'],
    ['https://s.test', 'https://s.test/open/note/o1/d%2F1'],
    ['', 'roverazer://note/o1/d%2F1'],
    [null, 'roverazer://note/o1/d%2F1'],
  ])('made from %j', (server, link) => {
    expect(noteLinkFor(server, 'o1', 'd/1')).toBe(link);
    expect(parseNoteLink(link)).toEqual({ orgId: 'o1', docId: 'd/1' });
  });
});
