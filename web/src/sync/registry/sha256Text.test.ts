// @vitest-environment node
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { sha256Text } from './sha256Text';

// the largest text hashed on the page's own thread
const INLINE_SHA_MAX = 64 * 1024;

describe('sha256Text', () => {
  // each side of the padding's block edges, multi-byte text, and each side of the inline limit
  it.each([
    ['empty', ''],
    ['abc', 'abc'],
    ['55 bytes', 'x'.repeat(55)],
    ['56 bytes', 'x'.repeat(56)],
    ['64 bytes', 'x'.repeat(64)],
    ['119 bytes', 'y'.repeat(119)],
    ['text beyond ASCII', '# Notiz über Größe — 日本語 ✓\n'.repeat(40)],
    ['at the inline limit', 'z'.repeat(INLINE_SHA_MAX)],
    ['past the inline limit', 'z'.repeat(INLINE_SHA_MAX + 1)],
  ])('%s hashes as the disk does', async (_n, text) => {
    expect(await sha256Text(text)).toBe(createHash('sha256').update(text, 'utf8').digest('hex'));
  });
});
