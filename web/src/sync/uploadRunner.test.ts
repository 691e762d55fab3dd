// @vitest-environment node
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { NoteBridge } from '../bridge';
import { FakeBackend, sha } from '../bridge/fakeBackend';
import type { SessionStatus } from './noteSession';
import { seededRandom } from './testing/helpers';
import { NoteUploadRunner, uploadBridgeOf, type UploadBridge, type UploadRunnerOptions, type UploadSession } from './uploadRunner';

function docWith(text: string) {
  const d = new Y.Doc();
  if (text) d.getText('content').insert(0, text);
  return d;
}

function setup(notes: { docId: string; file: string; doc: string }[], o: { status?: (id: string) => SessionStatus; pushed?: string[]; flushed?: boolean } & Partial<UploadRunnerOptions> = {}) {
  const connects: string[] = [];
  const copies: string[] = [];
  const pushed = new Set(o.pushed ?? []);
  const phases: string[] = [];
  const calls: string[] = [];
  const byId = new Map(notes.map((n) => [n.docId, n]));
  const bridge = (id: string): UploadBridge => ({
    doc: docWith(byId.get(id)!.doc),
    enterPullMode: () => {},
    hasUnmergedFileChange: () => byId.get(id)!.file !== byId.get(id)!.doc,
    reconcileAfterPull: () => {},
    seedFromFileIfEmpty: () => {},
    ingestNow: () => void calls.push(`ingest ${id}`),
    leavePullMode: () => {},
    cancelPendingWrites: () => {},
    flushEgest: async () => {},
    writeThrough: () => void calls.push(`write ${id}`),
  });
  const runner = new NoteUploadRunner({
    vaultId: 'V',
    notes: notes.map((n) => ({ docId: n.docId, relPath: `${n.docId}.md` })),
    deps: {
      acquire: async (id) => bridge(id),
      release: () => {},
      connect: ({ docId }): UploadSession => {
        connects.push(docId);
        const status = o.status?.(docId) ?? 'synced';
        return {
          status,
          readOnly: status === 'read-only',
          whenSynced: async () => {},
          whenFlushed: async () => o.flushed ?? true,
          destroy: () => {},
        };
      },
      readFile: async (p) => byId.get(p.replace(/\.md$/, ''))!.file,
      writeTrashCopy: async (p) => (copies.push(p), `.context/trash/s/${p}`),
    },
    isPushed: (id) => pushed.has(id),
    markPushed: (id) => void pushed.add(id),
    ingestFromFile: true,
    progress: { phase: (p) => void phases.push(p), addTotal: () => {}, item: () => {}, bytes: () => {}, doc: () => {}, forgetDoc: () => {}, flush: () => {}, dispose: () => {} },
    ...o,
  });
  return { runner, connects, copies, pushed, phases, calls };
}

const many = (n: number, text = 'same') => Array.from({ length: n }, (_, k) => ({ docId: `d${k}`, file: text, doc: text }));

describe('NoteUploadRunner', () => {
  it.each([
    ['an empty placeholder is filled from the document', '', true, ['write a', 'filled a']],
    ['a file emptied by hand is merged', '', false, ['ingest a']],
    ['a placeholder someone typed into is merged', 'typed', true, ['ingest a']],
  ])('%s', async (_n, file, placeholder, want) => {
    const s = setup([{ docId: 'a', file, doc: '# Plan' }], {
      isUnhydratedPlaceholder: (_id, _p, text) => placeholder && text === '',
      placeholderFilled: (id) => void s.calls.push(`filled ${id}`),
    });
    await s.runner.run();
    expect(s.calls).toEqual(want);
    expect(s.pushed.has('a')).toBe(true);
  });

  it('twenty pushed, unchanged notes: nothing announced, no session', async () => {
    const s = setup(many(20), { pushed: many(20).map((n) => n.docId), force: true, lazyPhase: true });
    const r = await s.runner.run();
    expect(s.connects).toEqual([]);
    expect(s.phases).toEqual([]);
    expect(r.failed).toBe(0);
  });

  it('ten in a row without an answer abort; a permanent failure in between does not count', async () => {
    const notes = many(15, 'x');
    const s = setup(notes, {
      concurrency: 1,
      status: (id) => (id === 'd3' ? 'deleted' : 'connecting'),
    });
    const r = await s.runner.run();
    expect(r.aborted).toBe(true);
    expect(s.connects).toHaveLength(11);
    expect(s.runner.failedDocs().find((f) => f.docId === 'd3')).toMatchObject({ permanent: true, reason: 'this note was deleted on the server' });
  });

  it('a read-only note whose file differs keeps one copy and reports no write access', async () => {
    const s = setup([{ docId: 'a', file: 'mine', doc: 'theirs' }], { status: () => 'read-only' });
    await s.runner.run();
    expect(s.copies).toEqual(['a.md']);
    expect(s.runner.failedDocs()).toEqual([expect.objectContaining({ kind: 'no-write-access', reason: 'edit could not be sent: no write access; copy saved to .context/trash/s/a.md' })]);
    expect(s.pushed.has('a')).toBe(false);
  });

  it.each([
    ['file and document empty: pushed without a session', '', '', 0, true],
    ['empty file, document with text: sent', '', 'text', 1, true],
  ])('%s', async (_, file, doc, connects, pushed) => {
    const s = setup([{ docId: 'a', file, doc }]);
    await s.runner.run();
    expect(s.connects).toHaveLength(connects);
    expect(s.pushed.has('a')).toBe(pushed);
  });

  it('not acknowledged while the brake holds: shrink-held', async () => {
    const s = setup([{ docId: 'a', file: 'x', doc: 'y' }], { flushed: false, syncPaused: () => true });
    await s.runner.run();
    expect(s.runner.failedDocs()[0].kind).toBe('shrink-held');
  });

  // A note closed on this device is sent while another program appends a line to its file, at one of the
  // file reads and writes of the send. What the server acknowledged is never claimed past what it was
  // sent, and the line taken into the document is sent, or left owed for the next run.
  it.each([41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52])('a line appended while the note is sent is sent or owed, never acknowledged unsent (seed %i)', async (seed) => {
    const rnd = seededRandom(seed);
    const be = new FakeBackend();
    const stored = new Y.Doc();
    stored.getText('content').insert(0, 'one\n');
    be.snapshots.set('a', Y.encodeStateAsUpdate(stored));
    be.files.set('a.md', 'one\n');
    be.diskBases.set('a', sha('one\n'));
    const get = be.files.get.bind(be.files);
    const at = 1 + Math.floor(rnd() * 4);
    let touches = 0;
    be.files.get = (p: string) => {
      if (++touches === at) be.files.set(p, `${get(p)}X1\n`);
      return get(p);
    };
    let bridge: NoteBridge | null = null;
    let flushed: { text: string; sv: [number, number][] } | null = null;
    let acked: [number, number][] | null = null;
    let owed = false;
    let last = '';
    const svOf = (sv: Uint8Array) => [...Y.decodeStateVector(sv)].sort();
    const runner = new NoteUploadRunner({
      vaultId: 'V',
      notes: [{ docId: 'a', relPath: 'a.md' }],
      deps: {
        acquire: async (docId, path) => uploadBridgeOf((bridge = await NoteBridge.open(be.io(), { docId, path, seedFromFile: false, exclusive: true }))),
        release: async () => {
          await bridge!.flushEgest();
          owed = bridge!.takeDiskMerge();
          last = bridge!.serialize();
          await bridge!.whenPersisted();
          bridge!.destroy();
        },
        connect: ({ doc }): UploadSession => ({
          status: 'synced',
          readOnly: false,
          whenSynced: async () => {
            // the server's state comes in with a teammate's line: the file is written after the send
            const peer = new Y.Doc();
            Y.applyUpdate(peer, Y.encodeStateAsUpdate(doc));
            const sv = Y.encodeStateVector(peer);
            peer.getText('content').insert(peer.getText('content').length, 'T1\n');
            Y.applyUpdate(doc, Y.encodeStateAsUpdate(peer, sv), 'remote');
          },
          whenFlushed: async () => {
            flushed = { text: doc.getText('content').toString(), sv: svOf(Y.encodeStateVector(doc)) };
            return true;
          },
          destroy: () => {},
        }),
        readFile: async (p) => get(p)!,
      },
      isPushed: () => true,
      markPushed: () => {},
      markAcked: (_id, sv) => void (acked = svOf(sv)),
      include: () => true,
      ingestFromFile: true,
    });
    await runner.run();
    // a line landing after every read and write of the send is the watcher's to report
    if (touches < at) be.files.set('a.md', `${get('a.md')}X1\n`);
    const file = get('a.md')!;
    const detail = `seed ${seed}, the line before file touch ${at}`;
    expect([detail, acked, file.split('\n').filter((l) => l === 'X1').length]).toEqual([detail, flushed!.sv, 1]);
    if (last.includes('X1')) expect([detail, flushed!.text.includes('X1') || owed]).toEqual([detail, true]);
  });
});
