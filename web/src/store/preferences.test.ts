import { beforeEach, describe, expect, it, vi, afterEach } from 'vitest';
import {
  clampSidebarWidth, readEditorFontSize, readEditorMeasure, readAppearanceOverrides, readTreeSort, readThemeMode,
  platformOf, validateAppearance, KEYS, readSidebarWidth,
} from './preferences';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('local preferences', () => {
  it.each([
    ['30', 24], ['abc', 16], ['', 16], ['13.6', 14], ['2', 12], [null, 16],
  ])('editor font size %o → %s', (stored, want) => {
    if (stored !== null) localStorage.setItem(KEYS.editorFontSize, stored);
    expect(readEditorFontSize()).toBe(want);
  });

  it.each([
    [null, null, 'full'], [null, 'on', 88], [null, 'off', 'full'], ['73', null, 72], ['full', 'on', 'full'],
    ['500', null, 120], ['', 'on', 'full'], ['x', null, 'full'],
  ])('measure %o with readable line length %o → %o', (measure, old, want) => {
    if (measure !== null) localStorage.setItem(KEYS.editorMeasure, measure);
    if (old !== null) localStorage.setItem(KEYS.readableLineLength, old);
    expect(readEditorMeasure()).toBe(want);
  });

  it.each([
    [900, 1000, 'windows', 560], [900, 800, 'windows', 360], [100, 1000, 'windows', 264], [900, 600, 'windows', 264],
    [900, 800, 'linux', 480], ['abc', 1200, 'linux', 264], [NaN, 1200, 'linux', 264], [300.6, 1200, 'linux', 301],
  ] as const)('sidebar width %o in a %s-pixel window on %s → %s', (w, win, platform, want) => {
    expect(clampSidebarWidth(w, win, platform)).toBe(want);
  });

  it('a stored sidebar width that is not a number loads as 264', () => {
    localStorage.setItem(KEYS.sidebarWidth, 'wide');
    expect(readSidebarWidth(1400, 'linux')).toBe(264);
  });

  it('reads fall back to defaults when storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readTreeSort()).toBe('recent');
    expect(readThemeMode()).toBe('system');
    expect(readEditorFontSize()).toBe(16);
  });

  it('validates appearance overrides key by key', () => {
    expect(validateAppearance({ theme: 'neon', autoColors: 'yes', contentWidth: 130.2, textSize: 11, properties: 'source', lineNumbers: true }))
      .toEqual({ contentWidth: 120, textSize: 12, properties: 'source', lineNumbers: true });
    expect(validateAppearance([1])).toEqual({});
  });

  it('builds the overrides once from the older keys', () => {
    localStorage.setItem(KEYS.theme, 'dark');
    localStorage.setItem(KEYS.editorFontSize, '16');
    localStorage.setItem(KEYS.lineNumbers, 'on');
    expect(readAppearanceOverrides()).toEqual({ theme: 'dark', lineNumbers: true });
    expect(JSON.parse(localStorage.getItem(KEYS.appearance)!)).toEqual({ theme: 'dark', lineNumbers: true });
  });

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'], ['Mozilla/5.0 (Windows NT 10.0)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'], ['Something', 'other'],
  ])('platform of %s', (ua, want) => expect(platformOf(ua)).toBe(want));
});
