// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { NoteBridge } from './noteBridge';
import type { DocReplica } from './replica';
import { insertAs } from './seedText';
import { BridgeManager } from './manager';

import { FakeBackend, sha } from './fakeBackend';

const settle = () => vi.advanceTimersByTimeAsync(2_000);
const append = (b: NoteBridge, s: string) => b.edit((t) => t.insert(t.length, s));
/** Awaits `p` while the fake clock runs (the document copies answer after a timer). */
async function clocked<T>(p: Promise<T>): Promise<T> {
  let done = false;
  void p.finally(() => (done = true)).catch(() => {});
  while (!done) await vi.advanceTimersByTimeAsync(5);
  return p;
}

let be: FakeBackend;
beforeEach(() => {
  vi.useFakeTimers();
  be = new FakeBackend();
});
afterEach(() => vi.useRealTimers());
/** A note last written from its stored state: the snapshot, the file and the disk base agree. */
function storeWritten(text: string) {
  const stored = new Y.Doc();
  stored.getText('content').insert(0, text);
  be.snapshots.set('d', Y.encodeStateAsUpdate(stored));
  be.files.set('a.md', text);
  be.diskBases.set('d', sha(text));
}

/** A bridge as the store opens one for a closed note, and a teammate whose updates it applies. */
async function closedNoteWithPeer(text: string) {
  storeWritten(text);
  const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', seedFromFile: false, exclusive: true });
  await b.reconcileAfterPull();
  const peer = new Y.Doc();
  Y.applyUpdate(peer, be.snapshots.get('d')!);
  peer.on('update', (u: Uint8Array) => b.applyRemote(u));
  return { b, peer };
}

describe('note bridge', () => {
  it('merges a concurrent outside save with typing; the file then holds both', async () => {
    be.files.set('a.md', 'hello\n');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    append(b, 'typed\n');
    be.files.set('a.md', '# Title\nhello\n');
    b.ingest();
    await settle();
    expect(b.serialize()).toBe('# Title\nhello\ntyped\n');
    expect(be.files.get('a.md')).toBe('# Title\nhello\ntyped\n');
    expect(be.storedText('d')).toBe(b.serialize());
  });

  it('typing while a write is being prepared is kept when an outside change to the written file is merged', async () => {
    be.files.set('a.md', 'one\n');
    // hashing takes a turn of the event loop, as the page's digest does; a key lands meanwhile
    let onHash: (() => void) | null = null;
    const io = { ...be.io(), sha256: async (t: string) => (await Promise.resolve(), onHash?.(), (onHash = null), sha(t)) };
    const b = await NoteBridge.open(io, { docId: 'd', path: 'a.md' });
    await settle();
    append(b, 'two\n');
    onHash = () => append(b, 'three\n');
    await vi.advanceTimersByTimeAsync(300);
    expect(be.files.get('a.md')).toBe('one\ntwo\n');
    // another program appends to what it finds on disk before the next write
    be.files.set('a.md', 'one\ntwo\noutside\n');
    await b.ingestNow();
    await settle();
    expect(b.serialize()).toContain('three\n');
    expect(b.serialize()).toContain('outside\n');
    expect(be.files.get('a.md')).toBe(b.serialize());
  });

  it('an outside change before the first write of a reopened note is merged against the stored state, keeping what was typed', async () => {
    storeWritten('one\n');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', seedFromFile: false });
    // typed while the server's state is awaited, so nothing is written yet
    append(b, 'typed\n');
    await b.reconcileAfterPull();
    be.files.set('a.md', 'one\noutside\n');
    await b.ingestNow();
    await settle();
    expect(b.serialize().split('\n').sort()).toEqual(['', 'one', 'outside', 'typed']);
    expect(be.files.get('a.md')).toBe(b.serialize());
  });

  it.each([
    ['reopened', () => storeWritten('one\n')],
    ['first-opened (seeded from its file)', () => be.files.set('a.md', 'one\n')],
  ])('a %s note opens before its text is hashed; a merge and a save meanwhile wait for the hash', async (_n, given) => {
    given();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const b = await NoteBridge.open({ ...be.io(), sha256: async (t) => (await gate, sha(t)) }, { docId: 'd', path: 'a.md' });
    append(b, 'typed\n');
    be.files.set('a.md', 'one\noutside\n');
    b.ingest();
    await settle();
    expect(be.writes).toEqual([]);
    release();
    await settle();
    expect(b.serialize().split('\n').sort()).toEqual(['', 'one', 'outside', 'typed']);
    expect(be.files.get('a.md')).toBe(b.serialize());
  });

  it('a stale write merges the outside change and writes both back', async () => {
    be.files.set('a.md', 'one\n');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    be.beforeWrite = () => be.files.set('a.md', 'zero\none\n');
    append(b, 'two\n');
    await settle();
    expect(be.writes[0].expected).toBe(sha('one\n'));
    expect(be.files.get('a.md')).toBe('zero\none\ntwo\n');
    expect(b.serialize()).toBe('zero\none\ntwo\n');
  });

  it('a bridge flushed and closed right after a stale write still writes the merged text', async () => {
    // as a closed note's bridge does for each update that arrives: apply, flush, close
    const { b, peer } = await closedNoteWithPeer('one\n');
    peer.getText('content').insert(4, 'two\n');
    be.beforeWrite = () => be.files.set('a.md', 'zero\none\n');
    await b.flushEgest();
    b.destroy();
    await settle();
    expect(be.files.get('a.md')).toBe('zero\none\ntwo\n');
  });

  // a closed note's bridge that took in another program's edit this way owes it to the server
  it.each([
    ['a stale write', false],
    ['a flush that ends the pull', true],
  ])('what %s merges from the file is told once', async (_n, inPull) => {
    storeWritten('one\n');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', seedFromFile: false, exclusive: true });
    if (!inPull) await b.reconcileAfterPull();
    const peer = new Y.Doc();
    Y.applyUpdate(peer, be.snapshots.get('d')!);
    peer.on('update', (u: Uint8Array) => b.applyRemote(u));
    peer.getText('content').insert(4, 'two\n');
    if (inPull) be.files.set('a.md', 'zero\none\n');
    else be.beforeWrite = () => be.files.set('a.md', 'zero\none\n');
    await b.flushEgest();
    expect([b.takeDiskMerge(), b.takeDiskMerge(), be.files.get('a.md')]).toEqual([true, false, 'zero\none\ntwo\n']);
    b.destroy();
  });

  it.each([
    ['first write', false],
    ['write after one that landed', true],
  ])('a closed note whose %s failed keeps every update when it is next opened, and its file gets them', async (_n, landedBefore) => {
    const { b, peer } = await closedNoteWithPeer('one\n');
    if (landedBefore) {
      peer.getText('content').insert(4, 'two\n');
      await b.flushEgest();
      expect(be.files.get('a.md')).toBe('one\ntwo\n');
    }
    const before = be.files.get('a.md');
    peer.getText('content').insert(peer.getText('content').length, 'three\n');
    be.beforeWrite = () => {
      be.beforeWrite = null;
      throw new Error('disk full');
    };
    await b.flushEgest();
    await b.whenPersisted();
    b.destroy();
    await settle();
    expect(be.files.get('a.md')).toBe(before);
    const want = peer.getText('content').toString();
    const again = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', seedFromFile: false });
    await again.reconcileAfterPull();
    await settle();
    expect(again.serialize()).toBe(want);
    expect(be.files.get('a.md')).toBe(want);
  });

  it('typing back to a text written before an outside change writes it again', async () => {
    be.files.set('a.md', 'before  after');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    b.edit((t) => t.insert(7, 'word'));
    await settle();
    expect(be.files.get('a.md')).toBe('before word after');
    be.files.set('a.md', 'before  after');
    b.ingest();
    await settle();
    expect(b.serialize()).toBe('before  after');
    b.edit((t) => t.insert(7, 'word'));
    await settle();
    expect(be.files.get('a.md')).toBe('before word after');
  });

  it('an outside change landing while our write awaits its answer is merged, not taken for ours', async () => {
    be.files.set('a.md', 'before  after');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    let answer!: () => void;
    let merged: Promise<boolean> | null = null;
    be.afterWrite = () => {
      be.files.set('a.md', 'before  after');
      merged = b.ingestNow();
      return new Promise((ok) => (answer = ok));
    };
    b.edit((t) => t.insert(7, 'word'));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(merged).not.toBeNull();
    answer();
    expect(await merged).toBe(true);
    await settle();
    expect(b.serialize()).toBe('before  after');
    expect(be.files.get('a.md')).toBe('before  after');
  });

  it('typing at the end of a seeded note adds items of its own, leaving the file text one item', async () => {
    const text = 'line of text\n'.repeat(10_000);
    be.files.set('a.md', text);
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    for (const ch of 'abc') append(b, ch);
    // Merged into the file's item, each key's update would copy the whole text.
    const lengths: number[] = [];
    for (let item = (b.text as unknown as { _start: { length: number; right: unknown } | null })._start; item; item = item.right as typeof item)
      lengths.push(item.length);
    expect(lengths).toEqual([text.length, 3]);
    expect(b.serialize()).toBe(text + 'abc');
  });

  it('merges a stale write against the state of the last save, however many saves and keys came before', async () => {
    be.files.set('a.md', 'one\n');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    for (const line of ['two\n', 'three\n']) {
      for (const ch of line) append(b, ch);
      await settle();
    }
    expect(be.files.get('a.md')).toBe('one\ntwo\nthree\n');
    be.beforeWrite = () => be.files.set('a.md', 'zero\none\ntwo\nthree\n');
    append(b, 'four\n');
    await settle();
    expect(be.writes.at(-2)?.expected).toBe(sha('one\ntwo\nthree\n'));
    expect(be.files.get('a.md')).toBe('zero\none\ntwo\nthree\nfour\n');
    expect(b.serialize()).toBe('zero\none\ntwo\nthree\nfour\n');
  });

  it.each([
    ['', '0 bytes'],
    ['---\ntitle: x\n---\n\n', 'no body'],
  ])('refuses to clear a long note from the file %j, reported once', async (file, what) => {
    const long = 'word '.repeat(1000);
    be.files.set('a.md', long);
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    be.files.set('a.md', file);
    b.ingest();
    await settle();
    b.ingest();
    await settle();
    expect(b.serialize()).toBe(long);
    expect(be.where('ingest:truncate')).toHaveLength(1);
    expect(be.where('ingest:truncate')[0][1]).toContain(what);
  });

  it('a large note is not read back after its own write, yet an outside change is still merged', async () => {
    const big = 'x'.repeat(300 * 1024) + '\n';
    be.files.set('a.md', big);
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    append(b, 'typed\n');
    await settle();
    expect(be.files.get('a.md')).toBe(big + 'typed\n');
    const reads = be.reads;
    b.ingest();
    await settle();
    expect(be.reads).toBe(reads);
    be.files.set('a.md', '# Title\n' + big + 'typed\n');
    b.ingest();
    await settle();
    expect(b.serialize()).toBe('# Title\n' + big + 'typed\n');
  });

  it.each([
    ['typing on', false],
    ['closing the note', true],
  ])('saves due while a write is in flight fold into one with the newest text (%s)', async (_, close) => {
    be.files.set('a.md', 'a');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    let open!: () => void;
    be.writeGate = new Promise((ok) => (open = ok));
    append(b, 'b');
    await vi.advanceTimersByTimeAsync(400);
    for (const ch of 'cde') {
      append(b, ch);
      await vi.advanceTimersByTimeAsync(400);
    }
    const flushed = close ? b.flushEgest() : null;
    open();
    be.writeGate = null;
    await (flushed ?? settle());
    expect(be.writes.map((w) => w.text)).toEqual(['ab', 'abcde']);
    expect(be.files.get('a.md')).toBe('abcde');
  });

  it('never writes an empty document over a non-empty file', async () => {
    be.files.set('a.md', 'keep me');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', seedFromFile: false });
    expect(b.serialize()).toBe('');
    await b.writeThrough();
    expect(be.files.get('a.md')).toBe('keep me');
    expect(be.writes).toHaveLength(0);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('refusing to egest empty over non-empty file: a.md'));
    warn.mockRestore();
  });

  it('never merges nor overwrites a file over the ingest limit, and resumes once it shrinks', async () => {
    be.files.set('a.md', 'small\n');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', config: { maxIngestBytes: 100 } });
    await settle();
    const big = 'x'.repeat(200);
    be.files.set('a.md', big);
    b.ingest();
    await settle();
    append(b, 'more\n');
    await settle();
    expect(b.serialize()).toBe('small\nmore\n');
    expect(be.files.get('a.md')).toBe(big);
    expect(be.writes).toHaveLength(0);
    expect(be.where('ingest:oversize')).toHaveLength(1);
    expect(b.writesHeld).toBe(true);
    be.files.set('a.md', 'outer\nsmall\n');
    b.ingest();
    await settle();
    expect(b.writesHeld).toBe(false);
    expect(be.files.get('a.md')).toBe('outer\nsmall\nmore\n');
  });

  it('a document typed past the ingest limit keeps being written after its own write is seen', async () => {
    be.files.set('a.md', 'x'.repeat(90));
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', config: { maxIngestBytes: 100 } });
    await settle();
    append(b, 'y'.repeat(20));
    await settle();
    expect(be.files.get('a.md')).toHaveLength(110);
    b.ingest();
    await settle();
    append(b, 'z');
    await settle();
    expect(be.files.get('a.md')).toBe(b.serialize());
    expect(be.where('ingest:oversize')).toHaveLength(0);
    expect(b.writesHeld).toBe(false);
  });

  it('re-creates a missing file with the hash of empty content, never over a file that appeared', async () => {
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'gone.md' });
    await settle();
    append(b, 'new text');
    await settle();
    expect(be.writes[0].expected).toBe(sha(''));
    expect(be.files.get('gone.md')).toBe('new text');

    const c = await NoteBridge.open(be.io(), { docId: 'e', path: 'late.md' });
    await settle();
    be.beforeWrite = () => be.files.set('late.md', 'from elsewhere\n');
    append(c, 'mine');
    await settle();
    expect(be.writes.find((w) => w.path === 'late.md')?.expected).toBe(sha(''));
    expect(be.files.get('late.md')).toContain('from elsewhere');
    expect(be.files.get('late.md')).toContain('mine');
  });

  it('holds writes after an unreadable file until a read succeeds', async () => {
    be.files.set('a.md', 'base\n');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    be.readError = new Error("Couldn't read a.md: Permission denied (os error 13)");
    be.files.set('a.md', 'base\nouter\n');
    b.ingest();
    await settle();
    append(b, 'typed\n');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(be.writes).toHaveLength(0);
    expect(b.writesHeld).toBe(true);
    be.readError = null;
    await vi.advanceTimersByTimeAsync(40_000);
    expect(be.files.get('a.md')).toBe(b.serialize());
    expect(b.serialize()).toMatch(/^base\n(outer\ntyped|typed\nouter)\n$/);
    expect(be.writes.every((w) => w.expected !== null)).toBe(true);
  });

  it('a failed update append is covered by a snapshot', async () => {
    be.files.set('a.md', 'a');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    be.appendFailures = 1;
    append(b, 'b');
    await settle();
    await b.whenPersisted();
    expect(be.where('appendUpdate')).toHaveLength(1);
    expect(be.storedText('d')).toBe('ab');
  });

  it.each([
    ['the 65th update', { compactThreshold: 64 }, 65, 1, 'x'],
    ['64 updates', { compactThreshold: 64 }, 64, 0, 'x'],
    ['the update past the byte limit', { compactBytes: 1000 }, 3, 1, 'y'.repeat(450)],
  ])('compaction: %s', async (_n, config, count, snaps, piece) => {
    be.files.set('a.md', '');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', config });
    for (let i = 0; i < count; i++) append(b, piece);
    await settle();
    await b.whenPersisted();
    expect(be.snapshotCalls).toBe(snaps);
    expect(be.storedText('d')).toBe(piece.repeat(count));
    if (snaps) expect(b.pendingLogLength).toBe(0);
  });

  // A note past the byte limit filled from its file: its first state is stored once, as the snapshot.
  it.each([
    ['stored', 0, 1],
    ['stored again after a failure', 1, 2],
  ])('a large note seeded from its file: its state %s as the snapshot', async (_n, failures, snaps) => {
    const big = 'big note\n'.repeat(500);
    be.files.set('a.md', big);
    be.snapshotFailures = failures;
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', config: { compactBytes: 1000, egestRetryBaseMs: 50 } });
    await settle();
    await b.whenPersisted();
    await vi.advanceTimersByTimeAsync(200);
    // Nothing was logged: the state went to the store once (and once more after a failure).
    expect([be.row, be.snapshotCalls, be.log.get('d') ?? [], be.storedText('d')]).toEqual([0, snaps, [], big]);
    append(b, 'typed\n');
    await settle();
    await b.whenPersisted();
    expect([be.snapshotCalls, be.log.get('d')!.length]).toEqual([snaps, 1]);
    b.destroy();
    const c = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    expect(c.serialize()).toBe(big + 'typed\n');
    expect(be.where('compact')).toHaveLength(failures);
  });

  it('reopening restores the stored document and schedules a merge of the file', async () => {
    be.files.set('a.md', 'one\n');
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    append(b, 'two\n');
    await settle();
    await b.whenPersisted();
    b.destroy();
    be.files.set('a.md', 'one\ntwo\nthree\n');
    const c = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    expect(c.serialize()).toBe('one\ntwo\n');
    await settle();
    expect(c.serialize()).toBe('one\ntwo\nthree\n');
  });
  it('pull mode holds file merges and writes until the server state is in, then merges three ways', async () => {
    be.files.set('a.md', 'one\n');
    const a = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    await a.whenPersisted();
    a.destroy();
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', seedFromFile: false });
    expect(b.awaitingPull).toBe(true);
    const remote = new Y.Doc();
    Y.applyUpdate(remote, Y.encodeStateAsUpdate(b.doc));
    remote.getText('content').insert(4, 'server\n');
    be.files.set('a.md', 'disk\none\n');
    b.ingest();
    b.applyRemote(Y.encodeStateAsUpdate(remote, Y.encodeStateVector(b.doc)));
    await settle();
    expect(be.writes).toHaveLength(0);
    expect(await b.reconcileAfterPull()).toBe(true);
    await settle();
    expect(b.serialize()).toBe('disk\none\nserver\n');
    expect(be.files.get('a.md')).toBe('disk\none\nserver\n');
  });

  it('exclusive bridges of one note take turns, and a failed open gives its turn on', async () => {
    be.files.set('a.md', 'a');
    const opts = { docId: 'd', path: 'a.md', seedFromFile: false, exclusive: true };
    const first = await NoteBridge.open(be.io(), opts);
    const other = await NoteBridge.open(be.io(), { ...opts, docId: 'e' });
    const broken = be.io();
    broken.persistence.loadState = async () => {
      throw new Error('store gone');
    };
    const failing = NoteBridge.open(broken, opts).catch(() => 'failed');
    const next = NoteBridge.open(be.io(), opts);
    let opened = false;
    void next.then(() => (opened = true));
    await settle();
    expect(opened).toBe(false);
    first.destroy();
    expect(await failing).toBe('failed');
    await next;
    expect([opened, other.isDestroyed]).toEqual([true, false]);
  });
});

describe('pull reconcile filter', () => {
  // Stores 'base' for the document, reopens it in pull mode, lets the server bring `server`, puts `disk` on disk.
  async function pulled(base: string, server: (t: Y.Text) => void, disk: string) {
    be.files.set('a.md', base);
    const a = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md' });
    await settle();
    await a.whenPersisted();
    a.destroy();
    const b = await NoteBridge.open(be.io(), { docId: 'd', path: 'a.md', seedFromFile: false });
    const remote = new Y.Doc();
    Y.applyUpdate(remote, Y.encodeStateAsUpdate(b.doc));
    server(remote.getText('content'));
    b.applyRemote(Y.encodeStateAsUpdate(remote, Y.encodeStateVector(b.doc)));
    be.files.set('a.md', disk);
    b.ingest();
    await b.reconcileAfterPull();
    await settle();
    return b;
  }
  const count = (s: string, part: string) => s.split(part).length - 1;

  it('a file holding the pulled text besides its own edit gets only its edit merged', async () => {
    const b = await pulled('one\n', (t) => t.insert(4, 'server paragraph text\n'), 'one\nserver paragraph text\ndisk line\n');
    expect(count(b.serialize(), 'server paragraph text')).toBe(1);
    expect(b.serialize()).toContain('disk line\n');
    expect(be.files.get('a.md')).toBe(b.serialize());
  });

  it('a file that only lacks text keeps just its deletions', async () => {
    const b = await pulled('one\ntwo\n', (t) => t.insert(0, 'zero\n'), 'zero\none\n');
    expect(b.serialize()).toBe('zero\none\n');
    expect(be.files.get('a.md')).toBe('zero\none\n');
  });

  it('a file that equals the pulled text merges nothing and is written over', async () => {
    const b = await pulled('one\n', (t) => t.insert(4, 'two from the server\n'), 'one\ntwo from the server\n');
    expect(b.serialize()).toBe('one\ntwo from the server\n');
    expect(be.files.get('a.md')).toBe('one\ntwo from the server\n');
  });
});

// A small note seeded from its file and closed before its disk base is stored: the opening
// right after must still take the file for the base, not for a deletion of what was typed.
it('a small note closed before its disk base is stored keeps its keys at the next opening', async () => {
  be.files.set('s.md', 'small\n');
  const base = be.io();
  // The host answers the disk base late, as a busy one does.
  const io = { ...base, persistence: { ...base.persistence, saveDiskBase: async (id: string, h: string) => {
    await new Promise((ok) => setTimeout(ok, 300));
    await base.persistence.saveDiskBase!(id, h);
  } } };
  const b = await NoteBridge.open(io, { docId: 's', path: 's.md' });
  append(b, 'one\n');
  b.destroy();
  const c = await clocked(NoteBridge.open(io, { docId: 's', path: 's.md' }));
  append(c, 'two\n');
  await settle();
  await c.whenPersisted();
  const want = 'small\none\ntwo\n';
  expect([c.serialize(), be.files.get('s.md'), be.storedText('s')]).toEqual([want, want, want]);
  c.destroy();
});

describe('snapshots of a large note', () => {
  // A copy of the document in this thread, answering after a random delay, as the worker does.
  function replicas(rand: () => number, lose = -1) {
    const made = { count: 0, encodes: 0, texts: 0, closed: 0 };
    const make = (): DocReplica => {
      made.count++;
      const doc = new Y.Doc();
      let applied = 0;
      return {
        // With `lose`, the copy misses that update.
        apply: (u) => void (applied++ === lose || Y.applyUpdate(doc, u)),
        seed: (text, client) => insertAs(doc, client, text),
        text: () => {
          made.texts++;
          const text = doc.getText('content').toString();
          const t = { length: text.length, hash: sha(text), json: new Blob([JSON.stringify(text)]) };
          return new Promise((ok) => setTimeout(() => ok(t), Math.floor(rand() * 40)));
        },
        encode: () => {
          made.encodes++;
          const snapshot = Y.encodeStateAsUpdate(doc);
          const stateVector = Y.encodeStateVector(doc);
          return new Promise((ok) => setTimeout(() => ok({ snapshot, stateVector }), Math.floor(rand() * 40)));
        },
        close: () => void made.closed++,
      };
    };
    return { made, make };
  }
  const mulberry = (seed: number) => () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };

  it.each([1, 2, 3, 4, 5, 6])('typing, closing and reopening keeps every update, the copy encoding every snapshot (seed %i)', async (seed) => {
    const rand = mulberry(seed);
    const { made, make } = replicas(rand);
    const io = { ...be.io(), replica: make };
    be.files.set('a.md', 'x'.repeat(300 * 1024));
    const config = { compactThreshold: 8 };
    // The copy answers after a timer, opening as well.
    const open = async () => {
      const opening = NoteBridge.open(io, { docId: 'd', path: 'a.md', config });
      await vi.advanceTimersByTimeAsync(50);
      return opening;
    };
    let b = await open();
    try {
      for (let step = 0; step < 120; step++) {
        const r = rand();
        if (r < 0.75) b.edit((t) => t.insert(Math.floor(rand() * (t.length + 1)), String.fromCharCode(97 + (step % 26))));
        else if (r < 0.8) b.edit((t) => t.delete(Math.floor(rand() * (t.length - 1)), 1));
        else if (r < 0.95) await vi.advanceTimersByTimeAsync(Math.floor(rand() * 30));
        else {
          const text = b.serialize();
          await b.whenPersisted();
          b.destroy();
          expect(be.storedText('d')).toBe(text);
          b = await open();
          expect(b.serialize()).toBe(text);
        }
      }
      await settle();
      await b.whenPersisted();
      expect(be.storedText('d')).toBe(b.serialize());
      expect(be.files.get('a.md')).toBe(b.serialize());
      expect(made.encodes).toBeGreaterThan(2);
      expect(made.texts).toBeGreaterThan(0);
      expect(be.snapshotCalls).toBeLessThanOrEqual(made.encodes);
    } catch (e) {
      throw new Error(`seed ${seed}: ${(e as Error).message}`, { cause: e });
    }
    b.destroy();
    expect(made.closed).toBe(made.count);
  });

  // A note past the byte limit seeded from its file: keys typed at once, an outside change merged
  // against its first state, and a close right after the keys (retired as the manager does, or
  // destroyed outright) followed by an opening at once each leave the file and the store with every
  // key once. The store never holds a logged update without the first state it builds on.
  it.each([
    ['with a copy', true, null],
    ['without a copy', false, null],
    ['with a copy, retired at once', true, 'retire'],
    ['without a copy, retired at once', false, 'retire'],
    ['with a copy, destroyed at once', true, 'destroy'],
    ['without a copy, destroyed at once', false, 'destroy'],
    ['with a copy that fails, destroyed at once', 'failing', 'destroy'],
  ] as const)('a large note seeded from its file, %s', async (_n, copy, close) => {
    const big = 'big note\n'.repeat(500);
    be.files.set('a.md', big);
    const { made, make } = replicas(() => 0.5);
    const base = be.io();
    const grounded: boolean[] = [];
    const io = {
      ...base,
      replica: !copy ? () => null : copy === 'failing' ? () => ({ ...make(), encode: () => Promise.reject(new Error('worker gone')) }) : make,
      persistence: {
        ...base.persistence,
        appendUpdate: async (id: string, u: Uint8Array) => {
          const row = await base.persistence.appendUpdate(id, u);
          grounded.push(be.storedText(id).includes(big));
          return row;
        },
      },
    };
    const config = { compactBytes: 1000 };
    const b = await NoteBridge.open(io, { docId: 'd', path: 'a.md', config });
    append(b, 'one\n');
    if (close) {
      if (close === 'retire') await clocked(b.whenPersisted());
      b.destroy();
      const c = await clocked(NoteBridge.open(io, { docId: 'd', path: 'a.md', config }));
      append(c, 'two\n');
      await settle();
      await c.whenPersisted();
      const want = big + 'one\ntwo\n';
      expect([c.serialize(), be.files.get('a.md'), be.storedText('d')]).toEqual([want, want, want]);
      expect(grounded).toEqual([true, true]);
      c.destroy();
      await settle();
      expect(made.closed).toBe(made.count);
      return;
    }
    // An outside edit at the top before the first save: merged against the file's own state.
    be.files.set('a.md', 'top\n' + big);
    const merged = b.ingestNow();
    await vi.advanceTimersByTimeAsync(50);
    await merged;
    append(b, 'two\n');
    await settle();
    await b.whenPersisted();
    const want = 'top\n' + big + 'one\ntwo\n';
    expect([b.serialize(), be.files.get('a.md'), be.storedText('d')]).toEqual([want, want, want]);
    expect(grounded.length).toBeGreaterThan(0);
    expect(grounded.every(Boolean)).toBe(true);
    expect(made.count).toBe(copy ? 1 : 0);
    b.destroy();
    const c = await NoteBridge.open(io, { docId: 'd', path: 'a.md', config });
    expect(c.serialize()).toBe(want);
    c.destroy();
  });

  it('a small note has no copy; a failing copy hands encoding back to the page', async () => {
    be.files.set('small.md', 'tiny');
    let made = 0;
    const small = await NoteBridge.open({ ...be.io(), replica: () => (made++, null) }, { docId: 's', path: 'small.md', config: { compactThreshold: 2 } });
    for (let i = 0; i < 3; i++) append(small, 'z');
    await settle();
    await small.whenPersisted();
    expect([made, be.snapshotCalls, be.storedText('s')]).toEqual([0, 1, 'tinyzzz']);

    be.files.set('a.md', 'y'.repeat(300 * 1024));
    const failing: DocReplica = { apply: () => {}, encode: () => Promise.reject(new Error('worker gone')), close: () => {} };
    const b = await NoteBridge.open({ ...be.io(), replica: () => failing }, { docId: 'd', path: 'a.md', config: { compactThreshold: 2 } });
    for (let i = 0; i < 6; i++) append(b, 'q');
    await settle();
    await b.whenPersisted();
    expect(be.where('compact').map((e) => e[1])).toEqual(['worker gone']);
    expect(be.storedText('d')).toBe('y'.repeat(300 * 1024) + 'qqqqqq');
    expect(be.log.get('d')!.length).toBeLessThanOrEqual(3);
  });
  it('a copy that missed an update never writes its text: the page saves its own', async () => {
    const { made, make } = replicas(() => 0.5, 3);
    be.files.set('a.md', 'y'.repeat(300 * 1024));
    const b = await NoteBridge.open({ ...be.io(), replica: make }, { docId: 'd', path: 'a.md' });
    for (const c of 'abcdef') append(b, c);
    await settle();
    await b.flushEgest();
    expect(be.files.get('a.md')).toBe('y'.repeat(300 * 1024) + 'abcdef');
    expect(be.where('compact').map((e) => e[1])).toEqual([expect.stringMatching(/^the document copy holds \d+ chars, the note 307206$/)]);
    expect(made.closed).toBe(1);
    append(b, 'g');
    await settle();
    await b.flushEgest();
    expect(be.files.get('a.md')).toBe('y'.repeat(300 * 1024) + 'abcdefg');
    b.destroy();
  });
});

describe('bridge manager', () => {
  it.each([
    ['merged while the note was open, its session sent it', false, []],
    ['merged by the save that closes the note, nothing sent it', true, [['d', 'a.md']]],
  ])('an outside edit %s: told accordingly', async (_n, atClose, told) => {
    be.files.set('a.md', 'one\n');
    const m = new BridgeManager(() => be.io());
    const seen: string[][] = [];
    m.onClosedWithMerge((id, path) => void seen.push([id, path]));
    const b = await m.openNote('a.md', 'd');
    await settle();
    append(b, 'two\n');
    if (atClose) be.beforeWrite = () => be.files.set('a.md', 'zero\none\n');
    else {
      be.files.set('a.md', 'zero\none\n');
      m.handleFileChanged('a.md');
      await settle();
    }
    await m.closeCurrent();
    expect([be.files.get('a.md'), seen]).toEqual(['zero\none\ntwo\n', told]);
  });

  it('returns the same bridge for the same note and writes pending text when switching', async () => {
    be.files.set('a.md', 'a');
    be.files.set('b.md', 'b');
    const m = new BridgeManager(() => be.io());
    const a1 = await m.openNote('a.md', 'da');
    await settle();
    expect(await m.openNote('a.md', 'da')).toBe(a1);
    append(a1, '!');
    const b = await m.openNote('b.md', 'db');
    expect(a1.isDestroyed).toBe(true);
    expect(be.files.get('a.md')).toBe('a!');
    expect(m.currentPath).toBe('b.md');
    expect(b.serialize()).toBe('b');
  });

  // A note's stored state loaded while its text is on its way: taken only when no bridge of it could
  // have changed the store since; else the opening loads it again and has every key typed before.
  it.each([
    ['nothing of the note open meanwhile', 'none', 0],
    ['the note still open, then typed into and closed', 'open', 1],
    ['another bridge of the note (which takes no load ahead) opened, typed into and closed after it', 'between', 1],
  ])('a state loaded ahead: %s', async (_n, what, loadsOnOpen) => {
    be.files.set('a.md', 'a');
    let loaded = 0;
    const io = () => {
      const x = be.io();
      const load = x.persistence.loadState;
      x.persistence.loadState = (id) => (loaded++, load(id));
      return x;
    };
    const doc = `d-${what}`;
    const m = new BridgeManager(io);
    append(await m.openNote('a.md', doc), 'b');
    if (what === 'open') {
      m.loadAhead(doc);
      append(m.currentBridge!, 'late');
      await m.closeCurrent();
    } else {
      await m.closeCurrent();
      await settle();
      m.loadAhead(doc);
      if (what === 'between') {
        const other = await NoteBridge.open(io(), { docId: doc, path: 'a.md', exclusive: true });
        append(other, 'late');
        await other.whenPersisted();
        other.destroy();
      }
    }
    await settle();
    loaded = 0;
    const again = await m.openNote('a.md', doc);
    expect(again.serialize()).toBe(what === 'none' ? 'ab' : 'ablate');
    expect(loaded).toBe(loadsOnOpen);
    await m.closeCurrent();
  });

  it.each([
    ['is saved again later', 'da', 'a typed'],
    ['renamed away since is not written at its old path', null, 'a'],
    ['whose path another note took since is not written there', 'dz', 'a'],
  ])('a note closed after its save failed %s', async (_n, idThere, want) => {
    be.files.set('a.md', 'a');
    const notices: string[] = [];
    const io = () => ({
      ...be.io(),
      onWriteFailed: (p: string) => void notices.push(`failed ${p}`),
      onWriteRecovered: (p: string) => void notices.push(`saved ${p}`),
      noteIdAt: async (p: string) => (p === 'a.md' ? idThere : null),
    });
    const m = new BridgeManager(io);
    const b = await m.openNote('a.md', 'da', { seedFromFile: true });
    await settle();
    be.beforeWrite = () => {
      be.beforeWrite = null;
      throw new Error('disk full');
    };
    append(b, ' typed');
    await m.closeCurrent();
    expect(be.files.get('a.md')).toBe('a');
    await settle();
    await settle();
    expect(be.files.get('a.md')).toBe(want);
    expect(notices).toEqual(idThere === 'da' ? ['failed a.md', 'saved a.md'] : ['failed a.md']);
    const writes = be.writes.length;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(be.writes.length).toBe(writes);
  });

  it("closing a note's document waits for a close of it already under way, which has written by then", async () => {
    be.files.set('a.md', 'a');
    const m = new BridgeManager(() => be.io());
    append(await m.openNote('a.md', 'da'), '!');
    let release!: () => void;
    be.writeGate = new Promise<void>((ok) => (release = ok));
    const editorClosing = m.closeCurrent();
    await vi.advanceTimersByTimeAsync(10);
    let closed = false;
    const closing = m.closeDoc('da').then(() => (closed = true));
    await vi.advanceTimersByTimeAsync(10);
    expect(closed).toBe(false);
    be.writeGate = null;
    release();
    await closing;
    expect(be.files.get('a.md')).toBe('a!');
    await editorClosing;
  });

  it('an open overtaken by a later one comes back destroyed', async () => {
    be.files.set('a.md', 'a');
    be.files.set('b.md', 'b');
    const m = new BridgeManager(() => be.io());
    const [a, b] = await Promise.all([m.openNote('a.md', 'da'), m.openNote('b.md', 'db')]);
    expect(a.isDestroyed).toBe(true);
    expect(b.isDestroyed).toBe(false);
    expect(m.currentBridge).toBe(b);
  });
});
