// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { copyRef, loadReviewRecord, reviewItems, saveReviewRecord, summaryLines, type Notice, type Resolution } from './review';

const copy = (p: string, stamp = '2025-01-31T10-00-00-000Z') => `.context/trash/${stamp}/${p}`;
const n = (kind: string, path: string, at: number, extra: Partial<Notice> = {}): Notice => ({ kind, path, at, ...extra });

function memStore() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
}

describe('review model', () => {
  it('three deletions of one document collapse into one item, the latest wins', () => {
    const list = [1, 2, 3].map((at) => n('deletedByTeammate', 'a.md', at, { docId: 'd', detail: copy('a.md', `s${at}`) }));
    const items = reviewItems(list);
    expect(items).toHaveLength(1);
    expect(items[0].copy?.stamp).toBe('s3');
  });

  it.each([
    [copy('a.md'), true],
    [copy('x/../a.md'), false],
    ['.context/trash/.hidden/a.md', false],
    ['.context/trash/s/a\\b.md', false],
    ['read-only: your edit was not accepted', false],
    ['read-only: your edit was not accepted; a copy is in .context/trash/s/a.md', true],
    ['read-only: your edit was not accepted; a copy is in .context/trash/s/../a.md', false],
  ])('copy reference %j → %s', (detail, ok) => expect(copyRef('keptLocally', detail) != null).toBe(ok));

  it('summary lines follow the display order and singular/plural forms', () => {
    const lines = summaryLines([
      n('folderKept', 'p/q', 1),
      n('deletedByTeammate', 'a.md', 2, { docId: 'a' }),
      n('deletedByTeammate', 'b.md', 3, { docId: 'b' }),
      n('keptLocally', 'c.md', 4, { docId: 'c', detail: 'read-only: your edit was not accepted; a copy is in .context/trash' }),
    ]);
    expect(lines.map((l) => l.text)).toEqual([
      '2 notes you edited offline were deleted by a teammate. Your versions are in Trash.',
      '1 note is read-only for you, so your edit was not accepted. A copy is in .context/trash.',
      'Folder q was kept because you added notes to it.',
    ]);
  });

  it('the record keeps unresolved items across restarts; a copy removed outside is not restored', () => {
    const s = memStore();
    const list = [
      n('deletedByTeammate', 'a.md', 1, { docId: 'a', detail: copy('a.md') }),
      n('deletedByTeammate', 'b.md', 2, { docId: 'b', detail: copy('b.md') }),
      n('keptLocally', 'c.md', 3, { docId: 'c', detail: copy('c.md') }),
    ];
    const resolved = new Map<string, Resolution>([['keptLocally\u0000c', 'kept']]);
    saveReviewRecord(s, '/v', list, resolved);
    const back = loadReviewRecord(s, '/v', (c) => c.relPath !== 'b.md');
    expect(back.notices.map((x) => x.path)).toEqual(['a.md']);
    expect(back.resolved.get('keptLocally\u0000c')).toBe('kept');
    saveReviewRecord(s, '/v', [], new Map());
    expect(s.m.size).toBe(0);
  });

});
