// @vitest-environment node
import { expect, it } from 'vitest';
import { fileSize, syncedCount } from './format';

it.each([
  [1023, '1023 B'],
  [1536, '1,5 KB'],
  [5 * 1024 * 1024 + 512 * 1024, '5,5 MB'],
])('%i bytes show as %s', (n, text) => {
  expect(fileSize(n)).toBe(text);
});
it('counts synced files in German', () => {
  expect([syncedCount(1), syncedCount(1200)]).toEqual(['1 synchronisierte Datei', '1.200 synchronisierte Dateien']);
});
