// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { PERMISSION_NOTICE } from './uploads';
import { settle, sha, world } from './testing/worlds';

describe('AttachmentSync passes', () => {
  it('two files with one content send the bytes once', async () => {
    const w = world({ 'attachments/a.png': 'same', 'attachments/b.png': 'same' });
    await w.sync.reconcile();
    expect(w.puts).toHaveLength(1);
  });

  it('a 403 on images: one notice, then a 60 s wait before asking again', async () => {
    const w = world({ 'attachments/a.png': 'a', 'attachments/b.png': 'b' }, { refuse: { 'attachments/a.png': 403, 'attachments/b.png': 403 } });
    await w.sync.reconcile();
    expect(w.notices).toEqual([PERMISSION_NOTICE]);
    w.intents.length = 0;
    await w.sync.reconcile();
    expect(w.intents).toEqual([]);
    w.t.clock += 60_000;
    await w.sync.reconcile();
    expect(w.intents.sort()).toEqual(['attachments/a.png', 'attachments/b.png']);
    expect(w.notices).toHaveLength(1);
  });

  it('a change of access ends the 60 s wait at once', async () => {
    const w = world({ 'attachments/a.png': 'a' }, { refuse: { 'attachments/a.png': 403 } });
    await w.sync.reconcile();
    w.intents.length = 0;
    w.sync.recheckEmbedUploads();
    w.t.advance(400);
    await settle();
    expect(w.intents).toEqual(['attachments/a.png']);
  });

  it('a file without a row waits while a rename has not settled; a known one and an image do not', async () => {
    const w = world({ 'docs/new.pdf': 'n', 'docs/known.pdf': 'k', 'attachments/i.png': 'i' });
    let unsettled = true;
    w.d.isRenamePending = () => unsettled;
    w.d.knownFileId = (p) => (p === 'docs/known.pdf' ? 'r1' : null);
    await w.sync.reconcile();
    expect(w.intents.sort()).toEqual(['attachments/i.png', 'docs/known.pdf']);
    unsettled = false;
    await w.sync.reconcile();
    expect(w.intents).toContain('docs/new.pdf');
  });

  it('a 413 is remembered across a restart until retried', async () => {
    const w = world({ 'big.pdf': 'huge' }, { refuse: { 'big.pdf': 413 } });
    await w.sync.reconcile();
    const again = world({ 'big.pdf': 'huge' }, { refuse: { 'big.pdf': 413 }, store: w.store });
    await again.sync.reconcile();
    expect(again.intents).toEqual([]);
    await again.sync.retryFiles(['big.pdf']);
    expect(again.intents).toEqual(['big.pdf']);
  });

  it('a part without an ETag fails the upload; nothing completes', async () => {
    const w = world({ 'doc.pdf': 'x'.repeat(10) }, { partBytes: 4, noEtag: true });
    await w.sync.reconcile();
    expect(w.puts.length).toBeGreaterThan(0);
    expect(w.blobs.size).toBe(0);
  });

  it('multipart sends every range and completes', async () => {
    const w = world({ 'doc.pdf': 'x'.repeat(10) }, { partBytes: 4 });
    await w.sync.reconcile();
    expect(w.puts).toHaveLength(3);
    expect(w.blobs.size).toBe(1);
  });

  it('a stale base keeps a copy and takes the server’s version', async () => {
    const w = world({ 'doc.pdf': 'mine' }, { refuse: { 'doc.pdf': 409 } });
    w.blobs.set('s1', { id: 's1', relPath: 'other.pdf', sha256: sha('zzz') });
    // the server's current record for this path arrives with the refusal listing
    const listServer = w.d.listServer;
    let calls = 0;
    w.d.listServer = async () => (++calls > 1 ? [{ id: 's2', relPath: 'doc.pdf', sha256: sha('server s2') }] : listServer());
    await w.sync.reconcile();
    expect(w.copies).toEqual(['doc.pdf']);
    expect(new TextDecoder().decode(w.disk.get('doc.pdf'))).toBe('server s2');
  });

  it.each([
    ['the bridge refusing the command switches to the page', 'Command upload_attachment not found', 1],
    ['another error mentioning “not found” does not', 'file not found on disk', 0],
  ])('%s', async (_, message, puts) => {
    const w = world({ 'attachments/a.png': 'a' }, { putFileError: message });
    await w.sync.reconcile();
    expect(w.puts).toHaveLength(puts);
  });
});
