// @vitest-environment node
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { FakeBackend } from '../bridge/fakeBackend';
import { NoteBridge } from '../bridge';
import { BulkApiError } from '../server/errors';
import { encodeBootstrapPage, type ResumeRecord } from './bootstrap';
import { BulkSync, LoserRelease, type BulkDeps, type NoteRef } from './bulkSync';
import type { PushAnswer, PushItem } from './docsBatch';
import { applyToDisk, bridgeConfig, freshStateDeps } from './testing/bulkDevice';
import { MemoryDisk } from './testing/memoryVault';
import { RetryBackoff } from './safeguards';
import { ManualTimers } from './testing/standIn';

const stateOf = (text: string) => {
  const d = new Y.Doc();
  if (text) d.getText('content').insert(0, text);
  return Y.encodeStateAsUpdate(d);
};
const textOf = (u: Uint8Array) => {
  const d = new Y.Doc();
  Y.applyUpdate(d, u);
  return d.getText('content').toString();
};

/** The server's side of the bulk routes, in memory. */
class Server {
  docs = new Map<string, { path: string; state: Uint8Array }>();
  sessions: { ids: string[]; only?: string[] }[] = [];
  pages: number[] = [];
  pushes: PushItem[][] = [];
  confirmed: string[][] = [];
  answers = new Map<string, Partial<PushAnswer>>();
  pageSize = 10;
  createSession = async (have: string[], only?: string[]) => {
    const ids = [...this.docs.keys()].filter((id) => !have.includes(id) && (!only || only.includes(id))).sort();
    const full = ids.filter((id) => textOf(this.docs.get(id)!.state) !== '');
    this.sessions.push({ ids: full, only });
    const bytes = full.reduce((n, id) => n + this.docs.get(id)!.state.length, 0);
    return { sessionId: `s${this.sessions.length}`, docs: full.length, bytes, emptyDocs: ids.filter((id) => !full.includes(id)), emptyTruncated: false };
  };
  fetchPage = async (sessionId: string, cursor: number) => {
    this.pages.push(cursor);
    const ids = this.sessions[Number(sessionId.slice(1)) - 1].ids;
    const slice = ids.slice(cursor, cursor + this.pageSize);
    const bytes = encodeBootstrapPage(slice.map((id) => ({ docId: id, relPath: this.docs.get(id)!.path, update: this.docs.get(id)!.state })));
    const next = cursor + this.pageSize < ids.length ? cursor + this.pageSize : null;
    return { bytes, nextCursor: next, docs: slice.length, uncompressedBytes: bytes.length };
  };
  push = async (items: PushItem[]): Promise<PushAnswer[]> => {
    this.pushes.push(items);
    return items.flatMap((i) => {
      const a = this.answers.get(i.docId);
      if (a?.status === 'missing') return [];
      if (a) return [{ docId: i.docId, status: 'error', ...a }];
      const d = this.docs.get(i.docId)!;
      const merged = new Y.Doc();
      Y.applyUpdate(merged, d.state);
      Y.applyUpdate(merged, Uint8Array.from(Buffer.from(i.update, 'base64')));
      d.state = Y.encodeStateAsUpdate(merged);
      return [{ docId: i.docId, status: 'applied' }];
    });
  };
}

/** One device: an in-memory disk and store, a book of mappings, and the bulk paths over the server above. */
function device(server: Server, files: Record<string, string>, o: { book?: ReturnType<typeof makeBook>; disk?: MemoryDisk; backend?: FakeBackend; over?: Partial<BulkDeps> } = {}) {
  const disk = o.disk ?? new MemoryDisk(files);
  const backend = o.backend ?? new FakeBackend();
  backend.files = disk.files;
  const book = o.book ?? makeBook(server);
  const uploaded: NoteRef[][] = [];
  const copies: string[] = [];
  const io = () => ({ ...backend.io(), saveRecoveryCopy: async (p: string, t: string) => (copies.push(`${p}: ${t}`), `copy of ${p}`) });
  const open = (docId: string, path: string) => NoteBridge.open(io(), { docId, path, seedFromFile: false, config: bridgeConfig });
  const held = new Map<string, NoteBridge>();
  const applied: string[] = [];
  const deps: BulkDeps = {
    vaultId: () => 'V',
    book: book.book,
    createSession: server.createSession,
    fetchPage: server.fetchPage,
    applyBatch: async (entries) => {
      applied.push(...entries.map((e) => e.docId));
      return applyToDisk(backend, disk, entries);
    },
    coldApply: async () => {},
    haveDocs: async () => [...backend.snapshots.keys(), ...backend.log.keys()],
    push: server.push,
    confirmEmpty: async (ids) => (server.confirmed.push(ids), ids),
    acquire: async (id, p) => {
      const b = await open(id, p);
      held.set(id, b);
      return b;
    },
    release: async (id) => {
      const b = held.get(id)!;
      await b.flushEgest();
      await b.whenPersisted();
      b.destroy();
    },
    readFile: async (p) => {
      if (!disk.files.has(p)) throw new Error('no such file');
      return disk.files.get(p)!;
    },
    fileSize: async (p) => (disk.files.has(p) ? Buffer.byteLength(disk.files.get(p)!) : null),
    storedStateEmpty: async (id) => backend.storedText(id) === '',
    ...freshStateDeps(backend, open),
    uploadEach: async (notes) => (uploaded.push(notes), []),
    log: (_l, _e, m) => void book.log.push(m),
    shouldStop: () => false,
    sleep: async () => {},
    ...o.over,
  };
  return { disk, backend, book, bulk: new BulkSync(deps), uploaded, copies, applied };
}

function makeBook(server: Server) {
  const paths = new Map([...server.docs].map(([id, d]) => [id, d.path]));
  const pushed = new Set<string>();
  const log: string[] = [];
  let resume: ResumeRecord | null = null;
  const materialized: string[] = [];
  return {
    paths,
    pushed,
    log,
    materialized,
    resume: () => resume,
    book: {
      mappedNotes: () => [...paths].map(([docId, relPath]) => ({ docId, relPath })),
      pathForDocId: (id: string) => paths.get(id) ?? null,
      isPushed: (id: string) => pushed.has(id),
      markPushed: (id: string) => void pushed.add(id),
      recordAck: () => {},
      markMaterialized: () => {},
      bootstrapResume: () => resume,
      setBootstrapResume: (r: ResumeRecord | null) => void (resume = r),
      flushCheckpoint: async () => {},
      materializeMissing: async (ids: string[]) => void materialized.push(...ids),
    },
  };
}

const tick = () => new Promise((r) => setImmediate(r));

const serverWith = (n: number, text: (k: number) => string) => {
  const s = new Server();
  for (let k = 0; k < n; k++) s.docs.set(`d${String(k).padStart(2, '0')}`, { path: `n${k}.md`, state: stateOf(text(k)) });
  return s;
};

describe('bulk download', () => {
  it('an interrupted download resumes at its cursor in the same session and writes each note once', async () => {
    const server = serverWith(30, (k) => `note ${k}\n`);
    // the first run stops after its first page
    const stoppable: ReturnType<typeof device> = device(server, {}, { over: { shouldStop: () => stoppable.applied.length >= 10 } });
    const r1 = await stoppable.bulk.run();
    expect(r1.cancelled).toBe(true);
    expect(stoppable.applied).toHaveLength(10);
    expect(stoppable.book.resume()).toMatchObject({ sessionId: 's1', cursor: 10, docsDone: 10, docsTotal: 30 });

    const first = stoppable;
    const again = device(server, {}, { book: first.book, disk: first.disk, backend: first.backend });
    const r2 = await again.bulk.run();
    expect(r2).toMatchObject({ applied: 20, cancelled: false, failures: [] });
    expect(server.sessions).toHaveLength(1);
    // the page fetched ahead before the stop is asked for again
    expect(server.pages).toEqual([0, 10, 10, 20]);
    expect(new Set([...stoppable.applied, ...again.applied]).size).toBe(30);
    expect([...stoppable.applied, ...again.applied]).toHaveLength(30);
    expect(first.book.resume()).toBeNull();
    expect(first.disk.files.get('n29.md')).toBe('note 29\n');
    expect(first.book.pushed.size).toBe(30);
    expect(first.book.log).toContain('Downloaded 20 notes from the server');
  });

  it('a server without the bulk routes is named, and notes left for the download are written empty', async () => {
    const server = serverWith(3, () => 'x');
    server.createSession = async () => {
      throw new BulkApiError(404, 'Not found', null, 'server_too_old', null);
    };
    const d = device(server, {});
    d.bulk.willDeliver('d00', 30, { reconciling: true, contentRunning: false, hasLocalState: false });
    const r = await d.bulk.run();
    expect(r.tooOld).toBe(true);
    expect(d.bulk.serverTooOld).toBe(true);
    expect(d.book.log).toContain('Update your ORLA Quill server — this app needs its bulk sync routes');
    expect(d.book.materialized).toEqual(['d00']);
    // and nothing is left for a download any more
    expect(d.bulk.willDeliver('d01', 30, { reconciling: true, contentRunning: false, hasLocalState: false })).toBe(false);
  });

  it.each([
    ['25 missing while reconciling', 25, { reconciling: true }, true],
    ['24 missing while reconciling', 24, { reconciling: true }, false],
    ['25 missing, the note has local state', 25, { reconciling: true, hasLocalState: true }, false],
    ['25 missing, nothing running', 25, {}, false],
  ])('left for the download: %s', (_n, missing, o, want) => {
    const d = device(new Server(), {});
    expect(d.bulk.willDeliver('x', missing, { reconciling: false, contentRunning: false, hasLocalState: false, ...o })).toBe(want);
  });
});

describe('batched push', () => {
  it('sorts a refused batch note by note', async () => {
    const server = serverWith(30, () => '');
    const files = Object.fromEntries([...server.docs.values()].map((d, k) => [d.path, `local ${k}\n`]));
    const refusals: [string, Partial<PushAnswer>, string | null, boolean | null][] = [
      // docId, answer, failure reason (null: none), permanent
      ['d01', { status: 'denied' }, null, null],
      ['d02', { status: 'too_large' }, 'too large to sync (0.0 MB of edit history; the limit is 10 MB)', true],
      ['d03', { code: 'shrink_held' }, 'Sync paused: many notes were emptied at once. This edit is safe on this device and syncs when the pause ends.', false],
      ['d04', { code: 'note_deleted', error: 'The note was deleted' }, 'The note was deleted', false],
      ['d05', { status: 'missing' }, 'the server did not answer for this note', false],
      ['d06', { status: 'conflict' }, null, null],
    ];
    for (const [id, a] of refusals) server.answers.set(id, a);
    const d = device(server, files);
    const r = await d.bulk.run();

    expect(server.pushes).toHaveLength(1);
    expect(server.pushes[0]).toHaveLength(30);
    expect(server.pushes[0].every((i) => i.expectEmpty)).toBe(true);
    expect(r.pushed).toBe(24);
    for (const [id, , reason, permanent] of refusals) {
      expect(d.book.pushed.has(id), id).toBe(false);
      const f = r.failures.find((x) => x.docId === id);
      expect(f ? [f.reason, f.permanent] : null, id).toEqual(reason == null ? null : [reason, permanent]);
    }
    // the denied note (rebased) and the conflict go through their own sessions
    expect(d.uploaded.map((l) => l.map((n) => n.docId).sort())).toEqual([['d01', 'd06']]);
    expect(textOf(server.docs.get('d00')!.state)).toBe('local 0\n');
    // the next content run leaves the permanent failure alone and retries the rest
    expect(d.bulk.workList().map((w) => w.docId).sort()).toEqual(['d01', 'd03', 'd04', 'd05', 'd06']);
  });

  it('notes the server holds empty: blank files are confirmed empty, the rest seed the server', async () => {
    const server = serverWith(4, () => '');
    const files = { 'n0.md': '', 'n1.md': '  \n', 'n2.md': 'hello\n', 'n3.md': `${'x'.repeat(2_000)}\n` };
    const d = device(server, files);
    const r = await d.bulk.run();
    expect(server.confirmed).toEqual([['d00', 'd01']]);
    expect([...d.bulk.emptyEverywhere].sort()).toEqual(['d00', 'd01']);
    expect(server.pushes.map((p) => p.map((i) => [i.docId, i.expectEmpty]))).toEqual([
      [
        ['d02', true],
        ['d03', true],
      ],
    ]);
    expect(r.pushed).toBe(2);
    expect(textOf(server.docs.get('d03')!.state)).toBe(files['n3.md']);
    expect([...d.book.pushed].sort()).toEqual(['d00', 'd01', 'd02', 'd03']);
    expect(d.bulk.workList()).toEqual([]);
  });
  it('the channel asking for content probes the named notes the same way', async () => {
    const server = serverWith(3, () => '');
    const d = device(server, { 'n0.md': '\n', 'n1.md': 'text\n', 'n2.md': '' });
    await d.bulk.serverAskedFor(['d00', 'd01']);
    expect(d.book.log).toEqual(['Server asked for the content of 2 notes']);
    expect(server.confirmed).toEqual([['d00']]);
    expect([...d.bulk.serverEmpty]).toEqual(['d01']);
    expect(d.bulk.workList().map((w) => [w.docId, w.serverEmpty])).toEqual([
      ['d01', true],
      ['d02', false],
    ]);
  });
});

describe('retry backoff in the bulk paths', () => {
  it('a push failure of no kind waits its backoff: out of the work list and the empty probe until due', async () => {
    const server = serverWith(4, () => '');
    server.answers.set('d01', { code: 'note_deleted', error: 'fetch failed' });
    server.answers.set('d02', { status: 'too_large' });
    server.answers.set('d03', { code: 'shrink_held' });
    const t = new ManualTimers();
    const backoff = new RetryBackoff(t);
    const d = device(server, { 'n0.md': 'a\n', 'n1.md': 'b\n', 'n2.md': 'c\n', 'n3.md': 'd\n' }, { over: { backoff } });
    await d.bulk.run();
    // permanent (too large) and of a kind (shrink held) are not backed off
    expect(['d01', 'd02', 'd03'].map((id) => backoff.waiting(id))).toEqual([true, false, false]);
    expect(d.bulk.workList().map((w) => w.docId)).toEqual(['d03']);
    t.advance(60_000);
    expect(d.bulk.workList().map((w) => w.docId)).toEqual(['d01', 'd03']);
  });
  it('a note waiting out its backoff is not probed; it stays server-empty for when it is due', async () => {
    const t = new ManualTimers();
    const backoff = new RetryBackoff(t);
    backoff.record('d00', 'fetch failed');
    const server = serverWith(2, () => '');
    const d = device(server, { 'n0.md': '', 'n1.md': '' }, { over: { backoff } });
    await d.bulk.serverAskedFor(['d00', 'd01']);
    expect(server.confirmed).toEqual([['d01']]);
    expect(d.bulk.workList()).toEqual([]);
    t.advance(60_000);
    expect(d.bulk.workList()).toEqual([{ docId: 'd00', relPath: 'n0.md', serverEmpty: true }]);
  });
});

describe('a truncated server-empty list', () => {
  it.each([
    ['truncated, something pushed: one refresh', true, { 'n0.md': 'text\n', 'n1.md': '' }, 1],
    ['complete list: none', false, { 'n0.md': 'text\n', 'n1.md': '' }, 0],
    ['truncated, nothing to push: none', true, { 'n0.md': '', 'n1.md': '\n' }, 0],
  ] as const)('%s', async (_n, truncated, files, want) => {
    const server = serverWith(2, () => '');
    let refreshes = 0;
    const d = device(server, files, { over: { refreshChannel: () => void refreshes++ } });
    await d.bulk.serverAskedFor(['d00', 'd01'], truncated);
    await d.bulk.pushThenUpload(d.bulk.workList());
    await d.bulk.pushThenUpload(d.bulk.workList());
    expect(refreshes).toBe(want);
  });
});

describe('losers of a merge', () => {
  it.each([
    ['none open: all released at once', null, ['a', 'b'], ['a', 'b'], ['a', 'b']],
    ['the open one waits for its close', 'b', ['a', 'b'], ['a'], ['a', 'b']],
  ] as const)('%s', (_n, open, losers, atOnce, afterClose) => {
    let opened: string | null = open;
    const released: string[] = [];
    const l = new LoserRelease((id) => void released.push(id), (id) => id === opened);
    l.add(losers);
    expect(released).toEqual(atOnce);
    opened = 'c';
    l.noteClosed();
    l.noteClosed();
    expect(released).toEqual(afterClose);
  });
});

describe('merge over HTTP', () => {
  it('fetches only the named notes, merges each with its file and pushes them in one batch; what the server lacks waits for the channel', async () => {
    const server = serverWith(2, (k) => `server ${k}\n`);
    server.docs.delete('d01');
    const d = device(server, { 'n0.md': 'server 0\nlocal line\n' });
    d.book.paths.set('d01', 'n1.md');
    const r = await d.bulk.mergeOverHttp(['d00', 'd01']);
    expect(server.sessions.map((s) => s.only)).toEqual([['d00', 'd01']]);
    expect(r).toEqual({ merged: 1, behind: ['d01'] });
    expect(server.pushes.map((p) => p.map((i) => i.docId))).toEqual([['d00']]);
    // one text on both sides, and no line lost
    const onServer = textOf(server.docs.get('d00')!.state);
    expect(d.disk.files.get('n0.md')).toBe(onServer);
    expect([onServer, ...d.copies].join('\n')).toContain('local line');
    expect(d.bulk.serverBehind.has('d01')).toBe(true);
  });
});

describe('deferred placeholders', () => {
  const broken = () => {
    const a = new Y.Doc();
    a.getText('content').insert(0, 'one');
    const sv = Y.encodeStateVector(a);
    a.getText('content').insert(3, ' two');
    return Y.encodeStateAsUpdate(a, sv);
  };
  it.each([
    ['a note left for the download, at its path', 'd00', 'n0.md', stateOf('hi\n'), 'hi\n'],
    ['a note not left for the download', 'd01', 'n1.md', stateOf('hi\n'), null],
    ['the note moved meanwhile', 'd00', 'elsewhere.md', stateOf('hi\n'), null],
    ['an update that needs earlier ones', 'd00', 'n0.md', broken(), null],
  ])('%s', async (_n, id, path, update, want) => {
    const server = serverWith(2, () => '');
    const d = device(server, {});
    d.bulk.willDeliver('d00', 30, { reconciling: true, contentRunning: false, hasLocalState: false });
    const sv = await d.bulk.createDeferred(id, path, update);
    expect(d.disk.files.get(path) ?? null).toBe(want);
    expect(sv != null).toBe(want != null);
    expect(d.book.pushed.has(id)).toBe(want != null);
  });
});

describe('missing notes left to the live channel', () => {
  const live = { reconciling: false, contentRunning: false, hasLocalState: false, channelLive: true };
  it.each([
    ['the channel is live', {}, true],
    ['the channel is not live (or only live updates)', { channelLive: false }, false],
    ['the note has local state', { hasLocalState: true }, false],
    ['the server holds the note empty', { serverEmpty: true }, false],
    ['the server lacks the bulk routes', { tooOld: true }, false],
  ])('%s: left to the channel %s', (_n, o: { channelLive?: boolean; hasLocalState?: boolean; serverEmpty?: boolean; tooOld?: boolean }, want) => {
    const d = device(serverWith(1, () => 'x'), {});
    if (o.serverEmpty) d.bulk.serverEmpty.add('d00');
    d.bulk.serverTooOld = !!o.tooOld;
    expect(d.bulk.willDeliver('d00', 3, { ...live, ...o })).toBe(want);
  });

  it('its update writes the file with its content; the flush after 2,000 ms writes the rest empty in one go', async () => {
    const t = new ManualTimers();
    let told = 0;
    const d = device(serverWith(3, () => 'x'), {}, { over: { timers: t, arrivalsCreated: () => void told++ } });
    for (const id of ['d00', 'd01', 'd02']) d.bulk.willDeliver(id, 3, live);
    expect(t.delays()).toEqual([2_000]);
    expect(await d.bulk.createDeferred('d00', 'n0.md', stateOf('from the team\n'))).not.toBeNull();
    expect(d.disk.files.get('n0.md')).toBe('from the team\n');
    expect(d.book.materialized).toEqual([]);
    // no file yet: nothing to send
    expect(d.bulk.workList()).toEqual([]);
    t.advance(2_000);
    await tick();
    expect(d.book.materialized).toEqual(['d01', 'd02']);
    expect(told).toBe(1);
    expect(d.bulk.workList().map((w) => w.docId)).toEqual(['d01', 'd02']);
    // a late update takes the ordinary path
    expect(await d.bulk.createDeferred('d01', 'n1.md', stateOf('late\n'))).toBeNull();
  });

  it('updates that arrive together are written with one batch, each note with its own content', async () => {
    const calls: number[] = [];
    const d = device(serverWith(3, () => 'x'), {});
    const apply = d.bulk['d'].applyBatch;
    d.bulk['d'].applyBatch = (entries) => (calls.push(entries.length), apply(entries));
    for (const id of ['d00', 'd01', 'd02']) d.bulk.willDeliver(id, 3, live);
    const svs = await Promise.all(['d00', 'd01', 'd02'].map((id, i) => d.bulk.createDeferred(id, `n${i}.md`, stateOf(`note ${i}\n`))));
    expect(calls).toEqual([3]);
    expect(svs.every((sv) => sv != null)).toBe(true);
    expect(['n0.md', 'n1.md', 'n2.md'].map((p) => d.disk.files.get(p))).toEqual(['note 0\n', 'note 1\n', 'note 2\n']);
    expect([...d.book.pushed].sort()).toEqual(['d00', 'd01', 'd02']);
  });

  it.each([
    ['its update comes with the backfill: the file gets its content', true, 'from the team\n'],
    ['it never comes: written empty after five more waits', false, undefined],
  ])('the flush waits while the channel catches up; %s', async (_n, comes, text) => {
    const t = new ManualTimers();
    let catchingUp = true;
    const d = device(serverWith(1, () => 'x'), {}, { over: { timers: t, channelCatchingUp: () => catchingUp } });
    d.bulk.willDeliver('d00', 1, live);
    for (let i = 0; i < 5; i++) {
      t.advance(2_000);
      await tick();
      expect(d.book.materialized).toEqual([]);
    }
    if (comes) {
      expect(await d.bulk.createDeferred('d00', 'n0.md', stateOf('from the team\n'))).not.toBeNull();
      catchingUp = false;
    }
    t.advance(2_000);
    await tick();
    expect([d.book.materialized, d.disk.files.get('n0.md')]).toEqual([comes ? [] : ['d00'], text]);
  });

  it('a note left to the channel later waits its own 2,000 ms', async () => {
    const t = new ManualTimers();
    const d = device(serverWith(2, () => 'x'), {}, { over: { timers: t } });
    d.bulk.willDeliver('d00', 1, live);
    t.advance(1_500);
    d.bulk.willDeliver('d01', 1, live);
    t.advance(500);
    await tick();
    expect(d.book.materialized).toEqual(['d00']);
    expect(await d.bulk.createDeferred('d01', 'n1.md', stateOf('from the team\n'))).not.toBeNull();
    t.advance(1_500);
    await tick();
    expect([d.book.materialized, d.disk.files.get('n1.md')]).toEqual([['d00'], 'from the team\n']);
  });

  it('the flush waits while bulk work runs', async () => {
    const t = new ManualTimers();
    const server = serverWith(1, () => '');
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    const d = device(server, { 'n0.md': 'local\n' }, { over: { timers: t, push: async (items) => (await gate, server.push(items)) } });
    d.bulk.willDeliver('d09', 1, live);
    const pushing = d.bulk.pushThenUpload([{ docId: 'd00', relPath: 'n0.md', serverEmpty: true }]);
    t.advance(2_000);
    await tick();
    expect(d.book.materialized).toEqual([]);
    open();
    await pushing;
    t.advance(2_000);
    await tick();
    expect(d.book.materialized).toEqual(['d09']);
  });
});
