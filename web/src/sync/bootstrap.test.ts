// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { gzipSync } from 'node:zlib';
import * as Y from 'yjs';
import {
  BootstrapRunner,
  BulkApiError,
  decodeBootstrapPage,
  encodeBootstrapPage,
  fetchBootstrapPage,
  readPageBody,
  type BootstrapDeps,
  type PageAnswer,
  type ResumeRecord,
} from './bootstrap';

const header = (count: number) => {
  const b = new Uint8Array(12);
  b.set([0x51, 0x57, 0x56, 0x54, 1, 0]);
  new DataView(b.buffer).setUint32(6, count, true);
  return b;
};
const state = (text: string) => {
  const d = new Y.Doc();
  d.getText('content').insert(0, text);
  return Y.encodeStateAsUpdate(d);
};
const streamOf = (b: Uint8Array) => new ReadableStream<Uint8Array>({ start: (c) => (c.enqueue(b), c.close()) });

describe('bootstrap pages', () => {
  const one = encodeBootstrapPage([{ docId: 'd1', relPath: 'a.md', update: new Uint8Array([1, 2, 3]) }]);
  it.each([
    ['12 bytes with count 0', header(0), null],
    ['11 bytes', header(0).subarray(0, 11), 'page too short (11 bytes, need 12)'],
    ['bad magic', new Uint8Array(12), 'not a bootstrap page (bad magic)'],
    ['one byte short', one.subarray(0, one.length - 1), 'truncated page: doc 0 body runs past the end'],
    ['one trailing byte', new Uint8Array([...one, 0]), 'page has 1 trailing bytes after 1 docs'],
    ['header cut', new Uint8Array([...header(1), 1, 0]), 'truncated page: doc 0 header runs past the end'],
  ])('%s', (_n, bytes, error) => {
    if (error) expect(() => decodeBootstrapPage(bytes)).toThrow(error);
    else expect(decodeBootstrapPage(bytes)).toEqual([]);
  });

  it('carries a 255-byte id and a 65,535-byte path', () => {
    const doc = { docId: 'i'.repeat(255), relPath: 'p'.repeat(65_535), update: new Uint8Array([7]) };
    const [got] = decodeBootstrapPage(encodeBootstrapPage([doc]));
    expect([got.docId.length, got.relPath.length, Array.from(got.update)]).toEqual([255, 65_535, [7]]);
  });

  it('gunzips a page and stops a small gzip bomb at the cap', async () => {
    expect(decodeBootstrapPage(await readPageBody(streamOf(gzipSync(one))))).toHaveLength(1);
    const bomb = gzipSync(new Uint8Array(2_000_000));
    expect(bomb.length).toBeLessThan(10_000);
    await expect(readPageBody(streamOf(bomb), 1_000_000)).rejects.toThrow('bootstrap page too large');
    await expect(readPageBody(streamOf(new Uint8Array(1_000_001)), 1_000_000)).rejects.toThrow('bootstrap page too large');
  });

  it('sends maxBytes and maps a busy answer', async () => {
    const urls: string[] = [];
    const fetchImpl = (async (url: string) => {
      urls.push(url);
      return new Response('{"message":"busy"}', { status: 503, headers: { 'retry-after': '2' } });
    }) as unknown as typeof fetch;
    const err = await fetchBootstrapPage({ getBaseUrl: () => 'http://127.0.0.1:9/', getClientId: () => 'c', baseHeaders: () => ({}) }, 'v', 's', { cursor: 3 }, fetchImpl).catch((e) => e);
    expect(err).toBeInstanceOf(BulkApiError);
    expect([err.code, err.retryAfterMs, err.status]).toEqual(['bootstrap_busy', 2000, 503]);
    expect(urls[0]).toBe('http://127.0.0.1:9/api/vaults/v/bootstrap/s?cursor=3&maxBytes=16777216');
  });
});

type Pages = Record<string, Record<number, PageAnswer>>;
const page = (docs: { docId: string; text: string }[], nextCursor: number | null): PageAnswer => ({
  bytes: encodeBootstrapPage(docs.map((d) => ({ docId: d.docId, relPath: `${d.docId}.md`, update: state(d.text) }))),
  nextCursor,
  docs: docs.length,
  uncompressedBytes: 100,
});

function fakes(pages: Pages, over: Partial<BootstrapDeps> = {}) {
  const calls: string[] = [];
  const resume: { value: ResumeRecord | null; saves: (ResumeRecord | null)[] } = { value: null, saves: [] };
  let sessions = 0;
  const deps: BootstrapDeps = {
    createSession: async () => ({ sessionId: `s${++sessions}`, docs: 3, bytes: 300, emptyDocs: [], emptyTruncated: false }),
    fetchPage: async (sid, cursor) => {
      calls.push(`fetch ${sid}@${cursor}`);
      const p = pages[sid]?.[cursor];
      if (!p) throw new BulkApiError(410, 'gone', null, 'session_expired', null);
      return p;
    },
    applyBatch: async (entries) => {
      calls.push(`apply ${entries.map((e) => e.docId).join(',')}`);
      return entries.map((e) => ({ docId: e.docId, status: e.docId.startsWith('r') ? 'rejected' : 'written', reason: 'bad path' }));
    },
    coldApply: async (id) => void calls.push(`cold ${id}`),
    haveDocs: () => ['r1'],
    markPushed: () => {},
    markMaterialized: () => {},
    loadResume: () => resume.value,
    saveResume: (r) => {
      resume.value = r;
      resume.saves.push(r && { ...r });
    },
    flushCheckpoint: () => {},
    sleep: async (ms) => void calls.push(`sleep ${ms}`),
    random: () => 1,
    ...over,
  };
  return { deps, calls, resume };
}

describe('BootstrapRunner', () => {
  it('fetches the next page ahead, merges only held documents and ends cleanly', async () => {
    const { deps, calls, resume } = fakes({ s1: { 0: page([{ docId: 'a', text: 'x' }, { docId: 'r1', text: 'y' }], 5), 5: page([{ docId: 'r2', text: 'z' }], null) } });
    const res = await new BootstrapRunner({ serverVaultId: 'v', deps }).run();
    expect(calls).toEqual(['fetch s1@0', 'fetch s1@5', 'apply a,r1', 'cold r1', 'apply r2']);
    expect(res).toMatchObject({ applied: 1, merged: 1, pages: 2, docsTotal: 3, bytesDone: 200 });
    expect(res.failures).toEqual([{ docId: 'r2', relPath: 'r2.md', reason: "the server's path can't be written on this device: bad path", permanent: true }]);
    expect(resume.value).toBeNull();
  });

  it('an expired session mid-run restarts at cursor 0 of a new session and keeps the counts', async () => {
    const pages: Pages = { s1: { 0: page([{ docId: 'a', text: 'x' }], 1) }, s2: { 0: page([{ docId: 'b', text: 'y' }], null) } };
    const { deps, calls, resume } = fakes(pages);
    const res = await new BootstrapRunner({ serverVaultId: 'v', deps }).run();
    expect(calls.filter((c) => c.startsWith('fetch'))).toEqual(['fetch s1@0', 'fetch s1@1', 'fetch s2@0']);
    expect(resume.saves.map((r) => r && [r.sessionId, r.cursor, r.docsDone, r.docsTotal])).toEqual([
      ['s1', 0, 0, 3],
      ['s1', 1, 1, 3],
      ['s2', 0, 1, 4],
      null,
    ]);
    expect(res.applied).toBe(2);
  });

  it('resumes a saved session at its cursor', async () => {
    const { deps, calls, resume } = fakes({ s9: { 7: page([{ docId: 'a', text: 'x' }], null) } });
    resume.value = { serverVaultId: 'v', sessionId: 's9', cursor: 7, docsTotal: 10, docsDone: 9, bytesTotal: 1, bytesDone: 0 };
    const res = await new BootstrapRunner({ serverVaultId: 'v', deps }).run();
    expect(calls[0]).toBe('fetch s9@7');
    expect(res.docsTotal).toBe(10);
  });

  it.each([
    ['with retry-after', 1500, ['sleep 1500', 'sleep 1500']],
    ['without retry-after', null, ['sleep 1000', 'sleep 2000']],
  ])('waits out a busy server %s', async (_n, after, sleeps) => {
    let busy = 2;
    const { deps, calls } = fakes({ s1: { 0: page([], null) } });
    const inner = deps.fetchPage;
    deps.fetchPage = async (s, c) => {
      if (busy-- > 0) throw new BulkApiError(503, 'busy', null, 'bootstrap_busy', after);
      return inner(s, c);
    };
    await new BootstrapRunner({ serverVaultId: 'v', deps }).run();
    expect(calls.filter((c) => c.startsWith('sleep'))).toEqual(sleeps);
  });

  it('a page that does not decode ends the run and keeps its cursor', async () => {
    const bad: PageAnswer = { bytes: new Uint8Array(11), nextCursor: null, docs: 0, uncompressedBytes: 0 };
    const { deps, resume } = fakes({ s1: { 0: page([{ docId: 'a', text: 'x' }], 4), 4: bad } });
    await expect(new BootstrapRunner({ serverVaultId: 'v', deps }).run()).rejects.toThrow('page too short');
    expect(resume.value).toMatchObject({ sessionId: 's1', cursor: 4 });
  });

  it('an update one byte over 10 MiB is a permanent failure', async () => {
    const big: PageAnswer = { bytes: encodeBootstrapPage([{ docId: 'a', relPath: 'a.md', update: new Uint8Array(10_485_761) }]), nextCursor: null, docs: 1, uncompressedBytes: 1 };
    const onFailure = vi.fn();
    const { deps, calls } = fakes({ s1: { 0: big } });
    const res = await new BootstrapRunner({ serverVaultId: 'v', deps, onFailure }).run();
    expect(res.failures[0]).toMatchObject({ reason: 'too large to sync (10.0 MB of edit history; the limit is 10 MB)', permanent: true });
    expect(onFailure).toHaveBeenCalledOnce();
    expect(calls.some((c) => c.startsWith('apply'))).toBe(false);
  });
});
