// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readBlobs } from './parts';

describe('the server blob listing', () => {
  it.each([
    ['a wrapped list', { blobs: [{ id: 'b1', relPath: 'attachments/a.png', sha256: 'h', docId: 'f1', size: 3 }] }, [{ id: 'b1', relPath: 'attachments/a.png', sha256: 'h', docId: 'f1', size: 3 }]],
    ['snake-case fields', [{ id: 'b2', rel_path: 'x.pdf', sha256: 'h', doc_id: null }], [{ id: 'b2', relPath: 'x.pdf', sha256: 'h', docId: null }]],
    ['records without id, path or hash are skipped', [{ relPath: 'a', sha256: 'h' }, { id: 'b', sha256: 'h' }, { id: 'c', relPath: 'c' }, 'junk', null], []],
    ['no list at all', { error: 'nope' }, []],
  ])('%s', (_n, given, want) => {
    expect(readBlobs(given)).toEqual(want);
  });
});
