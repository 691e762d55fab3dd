// The inline theme script of index.html, run as the page runs it.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';

const html = readFileSync(resolve(__dirname, '../index.html'), 'utf8');
const script = /<script>([\s\S]*?)<\/script>/.exec(html)![1];

function runWith(stored: string | null, systemDark: boolean, storageThrows = false) {
  document.documentElement.removeAttribute('data-theme');
  window.localStorage.clear();
  if (stored !== null) window.localStorage.setItem('wmt-theme', stored);
  if (storageThrows) {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('storage unavailable');
    });
  }
  window.matchMedia = ((q: string) => ({ matches: systemDark && q === '(prefers-color-scheme: dark)' })) as never;
  new Function(script)();
  return document.documentElement.getAttribute('data-theme');
}

describe('theme script', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    [null, true, 'dark'],
    [null, false, 'light'],
    ['sepia', true, 'dark'],
    ['sepia', false, 'light'],
  ] as const)('stored %s, system dark %s -> %s', (stored, systemDark, expected) => {
    expect(runWith(stored, systemDark)).toBe(expected);
  });

  it('sets no attribute when storage fails', () => {
    expect(runWith(null, true, true)).toBeNull();
  });
});
