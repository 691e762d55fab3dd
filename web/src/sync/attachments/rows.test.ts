// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { blob, httpErr, rowWorld, sha, treeFiles } from './testing/worlds';

describe('tree files get server rows before their bytes', () => {
  it.each([
    ['one step with the bytes where the server offers it', 3, true, { single: 0, bulks: [], oneStep: 3 }],
    ['a few without it: one registration each', 3, false, { single: 3, bulks: [], oneStep: 0 }],
    ['25 or more: in bulk', 25, false, { single: 0, bulks: [25], oneStep: 0 }],
    ['more than 200: bulks of 200', 450, false, { single: 0, bulks: [200, 200, 50], oneStep: 0 }],
  ])('%s', async (_, n, oneStep, want) => {
    const w = rowWorld({ ...treeFiles(n), 'attachments/p.png': 'png' }, { oneStep });
    await w.sync.reconcile();
    expect({ single: w.calls.single.length, bulks: w.calls.bulks, oneStep: w.calls.registers.filter(Boolean).length }).toEqual(want);
    // every tree file has its row, authored here; the attachment none
    expect(w.rows.size).toBe(n);
    expect(w.authored).toHaveLength(n);
    expect(w.rows.has('attachments/p.png')).toBe(false);
    if (oneStep) expect(w.calls.registers[0]).toEqual({ docId: 'ix-docs/f0.pdf', relPath: 'docs/f0.pdf' });
  });

  it.each([
    ['a 403 refuses the row for this path until retried', 403, 1],
    ['a 500 tries again next pass', 500, 2],
  ])('%s', async (_, status, asked) => {
    const w = rowWorld({ 'docs/a.pdf': 'a', 'docs/b.pdf': 'b' }, { registerError: status });
    await w.sync.reconcile();
    // the bytes went anyway, without a row
    expect(w.blobs.size).toBe(2);
    w.blobs.clear();
    await w.sync.reconcile();
    expect(w.calls.single.filter((p) => p === 'docs/a.pdf')).toHaveLength(asked);
    w.blobs.clear();
    await w.sync.retryFiles(['docs/a.pdf']);
    expect(w.calls.single.filter((p) => p === 'docs/a.pdf')).toHaveLength(asked + 1);
  });

  it.each([
    ['the server keeps the row: it moves here', 'r1', { 'new/a.pdf': 'r1' }],
    ['the server answers another row: left as it was', 'r7', { 'a.pdf': 'r1' }],
  ])('renamed while closed — %s', async (_, answer, rows) => {
    const w = rowWorld({ 'new/a.pdf': 'old' }, { registerAs: () => answer });
    w.rows.set('a.pdf', 'r1');
    w.d.fileBase = (id) => (id === 'r1' ? sha('old') : null);
    w.blobs.set('b1', blob('b1', 'a.pdf', 'old', 'r1'));
    await w.sync.reconcile();
    expect(w.calls.single).toEqual(['new/a.pdf']);
    expect(Object.fromEntries(w.rows)).toEqual(rows);
    // never sent again, never fetched back to the old path
    expect([w.intents, w.disk.has('a.pdf')]).toEqual([[], false]);
  });

  it('file states: queued while the pass plans, synced once sent, error when the content is refused for good', async () => {
    const w = rowWorld({ 'docs/a.pdf': 'a', 'docs/big.pdf': 'big' });
    const createIntent = w.d.createIntent!;
    w.d.createIntent = async (i) => {
      if (i.relPath === 'docs/big.pdf') throw httpErr(413, 'too_large');
      return createIntent(i);
    };
    const seen: Record<string, string | null>[] = [];
    w.d.onFileStates = (p) => void seen.push(p);
    await w.sync.reconcile();
    expect(seen[0]).toEqual({ 'docs/a.pdf': 'queued', 'docs/big.pdf': 'queued' });
    expect(Object.assign({}, ...seen)).toEqual({ 'docs/a.pdf': 'synced', 'docs/big.pdf': 'error' });
    expect(w.sync.failedPaths()).toEqual(['docs/big.pdf']);
    w.sync.stop();
    expect(seen.at(-1)).toEqual({ 'docs/a.pdf': null, 'docs/big.pdf': null });
  });
});
