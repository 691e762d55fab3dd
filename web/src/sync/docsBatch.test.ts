// @vitest-environment node
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { DocsBatchPusher, type DocsBatchOptions, type PushAnswer, type PushBridge, type PushItem } from './docsBatch';

class FakeBridge implements PushBridge {
  doc = new Y.Doc();
  text = this.doc.getText('content');
  constructor(init: string, private readonly file = '') {
    if (init) this.text.insert(0, init);
  }
  async ingestNow() {
    return false;
  }
  async seedFromFileIfEmpty() {
    if (this.text.length || !this.file) return false;
    this.text.insert(0, this.file);
    return true;
  }
}

type Answer = (items: PushItem[], call: number) => Promise<PushAnswer[]>;
const applied: Answer = async (items) => items.map((i) => ({ docId: i.docId, status: 'applied' }));

function setup(docs: Record<string, FakeBridge>, answer: Answer = applied, over: Partial<DocsBatchOptions['deps']> = {}) {
  const sent: PushItem[][] = [];
  const discarded: string[] = [];
  const pushed: string[] = [];
  const opts: DocsBatchOptions = {
    work: Object.keys(docs).map((docId) => ({ docId, relPath: `${docId}.md`, serverEmpty: docId.startsWith('e') })),
    markPushed: (id) => pushed.push(id),
    deps: {
      acquire: async (id) => docs[id],
      release: () => {},
      push: async (items) => {
        sent.push(items);
        return answer(items, sent.length);
      },
      readFile: async () => 'file text',
      discardLocalCrdt: async (id) => void discarded.push(id),
      sleep: async () => {},
      random: () => 0,
      ...over,
    },
  };
  return { run: () => new DocsBatchPusher(opts).run(), sent, discarded, pushed };
}

const many = (n: number) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`d${i}`, new FakeBridge(`note ${i}`)]));

describe('DocsBatchPusher', () => {
  it('sends 250 small documents in 100, 100, 50', async () => {
    const s = setup(many(250));
    const res = await s.run();
    expect(s.sent.map((c) => c.length)).toEqual([100, 100, 50]);
    expect([res.pushed, res.requests]).toEqual([250, 3]);
  });

  it('returns a 1,048,577-byte state as oversized without sending it', async () => {
    const big = new FakeBridge('x'.repeat(1_048_560));
    expect(Y.encodeStateAsUpdate(big.doc).length).toBeGreaterThan(1_048_576);
    const s = setup({ big });
    const res = await s.run();
    expect(res.oversized.map((w) => w.docId)).toEqual(['big']);
    expect(s.sent).toEqual([]);
  });

  it('marks an empty document with an empty file pushed without a request', async () => {
    const s = setup({ e1: new FakeBridge('') }, applied, { readFile: async () => '' });
    await s.run();
    expect([s.sent.length, s.pushed]).toEqual([0, ['e1']]);
  });

  it.each([
    [429, 2, 2, 0],
    [403, 1, 0, 2],
  ])('a %d answer: %d attempts, %d pushed, %d failed', async (status, attempts, pushedN, failed) => {
    let calls = 0;
    const s = setup(many(2), async (items) => {
      if (++calls === 1 || status === 403) throw Object.assign(new Error(`HTTP ${status}`), { status });
      return items.map((i) => ({ docId: i.docId, status: 'applied' }));
    });
    const res = await s.run();
    expect([calls, res.pushed, res.failures.length]).toEqual([attempts, pushedN, failed]);
    if (failed) expect(res.transportError).toMatchObject({ status: 403 });
  });

  it('a seeded document answered with conflict loses its seed; an unseeded one keeps it', async () => {
    const s = setup({ e1: new FakeBridge('', 'from file'), d2: new FakeBridge('local') }, async (items) => items.map((i) => ({ docId: i.docId, status: 'conflict' })));
    const res = await s.run();
    expect(s.sent[0].find((i) => i.docId === 'e1')?.expectEmpty).toBe(true);
    expect(res.conflicts.sort()).toEqual(['d2', 'e1']);
    expect(s.discarded).toEqual(['e1']);
  });

  it.each([
    ['file unreadable', { readFile: async () => Promise.reject(new Error('x')) }, 'could not read the local file before read-only rebase'],
    ['no reset', { discardLocalCrdt: undefined }, 'could not reset local history before read-only rebase'],
    ['reset fails', { discardLocalCrdt: async () => Promise.reject(new Error('locked')) }, 'could not reset local history: locked'],
    ['all there', {}, null],
  ])('a denied note rebases only when its preconditions hold: %s', async (_n, over, reason) => {
    const s = setup({ d1: new FakeBridge('mine') }, async (items) => items.map((i) => ({ docId: i.docId, status: 'denied' })), over as never);
    const res = await s.run();
    if (reason) expect(res.failures.map((f) => f.reason)).toEqual([reason]);
    else expect([res.denied, res.deferred]).toEqual([['d1'], [{ docId: 'd1', relPath: 'd1.md', serverEmpty: false }]]);
  });

  it('sorts the other answers', async () => {
    const statuses: Record<string, PushAnswer> = {
      d0: { docId: 'd0', status: 'too_large' },
      d1: { docId: 'd1', status: 'held', code: 'shrink_held' },
      d2: { docId: 'd2', status: 'nope', error: 'bad thing' },
    };
    const s = setup(many(4), async (items) => items.map((i) => statuses[i.docId]).filter(Boolean));
    const res = await s.run();
    const byId = Object.fromEntries(res.failures.map((f) => [f.docId, [f.reason.slice(0, 20), f.kind ?? null, f.permanent ?? false]]));
    expect(byId).toEqual({
      d0: ['too large to sync (0', 'too-large', true],
      d1: ['Sync paused: many no', 'shrink-held', false],
      d2: ['bad thing', null, false],
      d3: ['the server did not a', null, false],
    });
  });
});
