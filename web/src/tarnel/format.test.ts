// @vitest-environment node
import { expect, it } from 'vitest';
import { fileSize } from './format';

it.each([
  [1023, '1023 B'],
  [1536, '1,5 KB'],
  [5 * 1024 * 1024 + 512 * 1024, '5,5 MB'],
])('%i bytes show as %s', (n, text) => {
  expect(fileSize(n)).toBe(text);
});
