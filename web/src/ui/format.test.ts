// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { formatBytes, timeAgo, middleEllipsis, placePopover, splitPath, clockTime, dateTimeLabel, tildePath, shortAge } from './format';

const S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;

describe('formatBytes', () => {
  it.each([
    [NaN, '0 B'], [-5, '0 B'], [0, '0 B'], [512.4, '512 B'], [1536, '2 KB'], [5_242_880, '5.0 MB'], [3 * 1024 ** 3, '3.0 GB'],
  ])('%s → %s', (n, want) => expect(formatBytes(n)).toBe(want));
});

describe('timeAgo', () => {
  const now = 1_800_000_000_000;
  it.each([
    [30 * S, 'just now'], [90 * S, '1 min ago'], [59 * M, '59 min ago'], [H, '1 hour ago'], [36 * H, '1 day ago'],
    [29 * D, '29 days ago'], [30 * D, '1 month ago'], [359 * D, '11 months ago'],
    [360 * D, '1 year ago'], [364 * D, '1 year ago'], [365 * D, '1 year ago'], [800 * D, '2 years ago'],
  ])('%s ms → %s', (ago, want) => expect(timeAgo(now - ago, now)).toBe(want));
  it('is "—" for an invalid time', () => expect(timeAgo(NaN, now)).toBe('—'));
});

describe('times and paths', () => {
  it('formats clock and date labels', () => {
    const t = new Date(2026, 0, 5, 7, 3).getTime();
    expect(clockTime(t)).toBe('07:03');
    expect(dateTimeLabel(t)).toBe('07:03, 5 Jan 2026');
    expect(clockTime(NaN)).toBe('--:--');
    expect(dateTimeLabel(NaN)).toBe('—');
  });
  it.each([
    ['a/b/c.md', { dir: 'a/b/', name: 'c.md' }],
    ['c.md', { dir: '', name: 'c.md' }],
  ])('splitPath %s', (p, want) => expect(splitPath(p)).toEqual(want));
  it('middleEllipsis keeps 26 in front and 25 behind for 60 → 52', () => {
    const text = 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWX';
    const out = middleEllipsis(text, 52);
    expect(out).toBe(text.slice(0, 26) + '…' + text.slice(-25));
    expect(middleEllipsis(text, 1)).toBe('…');
    expect(middleEllipsis('short', 52)).toBe('short');
  });
  it.each([
    ['/home/ada/Notes', '~/Notes'], ['/Users/bo', '~'], ['C:\\Users\\cy\\Vault', '~\\Vault'], ['/srv/home/x', '/srv/home/x'],
  ])('tildePath %s', (p, want) => expect(tildePath(p)).toBe(want));
  it.each([
    [50 * S, '0m ago'], [30 * S, 'just now'], [90 * M, '1h ago'], [3 * D, '3d ago'], [65 * D, '2mo ago'], [400 * D, '1y ago'],
  ])('card age %s', (ago, want) => expect(shortAge(1e12 - ago, 1e12)).toBe(want));
});

describe('placePopover', () => {
  const vp = { width: 800, height: 600 };
  it.each([
    ['fits below', { x: 100, y: 100 }, { width: 200, height: 100 }, { left: 100, top: 100, maxHeight: 584 }],
    ['flips above near the bottom', { x: 100, y: 550, flipY: 540 }, { width: 200, height: 100 }, { left: 100, top: 440, maxHeight: 584 }],
    ['clamped when it fits neither way', { x: 100, y: 300, flipY: 290 }, { width: 200, height: 500 }, { left: 100, top: 92, maxHeight: 584 }],
    ['taller than the window', { x: 0, y: 10 }, { width: 100, height: 900 }, { left: 0, top: 8, maxHeight: 584 }],
    ['shifts left at the right edge', { x: 750, y: 10 }, { width: 200, height: 50 }, { left: 550, top: 10, maxHeight: 584 }],
    ['end-aligned near the left edge stays on screen', { x: -70, y: 10 }, { width: 180, height: 50 }, { left: 8, top: 10, maxHeight: 584 }],
  ])('%s', (_n, a, s, want) => expect(placePopover(a, s, vp)).toEqual(want));
});
