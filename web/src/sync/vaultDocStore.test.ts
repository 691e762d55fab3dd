// @vitest-environment node
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { FakeBackend } from '../bridge/fakeBackend';
import { NoteBridge } from '../bridge';
import { seededRandom } from './testing/helpers';
import { ManualTimers } from './testing/standIn';
import { VaultDocStore, type VaultDocStoreOptions } from './vaultDocStore';

const upd = (text: string, doc = new Y.Doc()) => {
  doc.getText('content').insert(doc.getText('content').length, text);
  return Y.encodeStateAsUpdate(doc);
};

function setup(paths: Record<string, string> = {}, over: Partial<VaultDocStoreOptions> = {}) {
  const be = new FakeBackend();
  const t = new ManualTimers();
  const saved: string[][] = [];
  const converged: string[] = [];
  const merged: string[] = [];
  const io = be.io();
  io.setTimeout = t.setTimeout;
  io.clearTimeout = t.clearTimeout;
  const faults = { snapshot: false, writes: 0 };
  const notices: string[] = [];
  io.onWriteFailed = (p) => notices.push(`failed ${p}`);
  io.onWriteRecovered = (p) => notices.push(`saved ${p}`);
  const writeFileAtomic = io.writeFileAtomic;
  io.writeFileAtomic = async (...a) => {
    if (faults.writes > 0 && faults.writes--) throw new Error('disk full');
    return writeFileAtomic(...a);
  };
  const saveSnapshot = io.persistence.saveSnapshot;
  io.persistence.saveSnapshot = async (...a) => {
    if (faults.snapshot) throw new Error('disk full');
    return saveSnapshot(...a);
  };
  const store = new VaultDocStore({
    resolvePath: (id) => paths[id],
    io,
    timers: t,
    manifest: { load: async () => [], save: async (e) => void saved.push(e.map((x) => x.docId)) },
    onConverged: (id) => converged.push(id),
    onExternalMerge: (id) => merged.push(id),
    ...over,
  });
  return { be, t, store, saved, converged, merged, paths, faults, notices };
}

/** Runs the manual clock `ms` on, letting the work each timer starts finish. */
async function elapse(t: ManualTimers, ms: number) {
  for (let left = ms; left > 0; left -= 50) {
    t.advance(Math.min(50, left));
    for (let k = 0; k < 20; k++) await new Promise((ok) => setImmediate(ok));
  }
}

describe('VaultDocStore', () => {
  it('ignores the suppressed document entirely', async () => {
    const s = setup({ a: 'a.md' });
    s.store.setSuppressedDoc('a');
    await s.store.applyUpdate('a', upd('x'));
    expect([s.store.stateVector('a'), s.be.files.get('a.md')]).toEqual([undefined, undefined]);
  });

  it('a cold update writes the note, remembers the vector and reports convergence', async () => {
    const s = setup({ a: 'a.md' });
    await s.store.applyUpdate('a', upd('hello'));
    expect(s.be.files.get('a.md')).toBe('hello');
    expect(s.store.knownDocs()).toEqual(['a']);
    expect(s.converged).toEqual(['a']);
    s.t.advance(1000);
    await Promise.resolve();
    expect(s.saved).toEqual([['a']]);
  });

  it('state a bulk download wrote counts for the next hello and is saved with the manifest', async () => {
    const s = setup({ a: 'a.md' });
    s.store.noteStored('a', new Uint8Array([1, 7, 3]));
    expect([s.store.knownDocs(), [...s.store.stateVector('a')!]]).toEqual([['a'], [1, 7, 3]]);
    s.t.advance(1000);
    await Promise.resolve();
    expect(s.saved).toEqual([['a']]);
  });

  it.each([
    ['the state stored with it coming back', (_d: Y.Doc) => {}, []],
    ['an edit past it', (d: Y.Doc) => void d.getText('content').insert(5, ' there'), ['a']],
    ['a deletion', (d: Y.Doc) => void d.getText('content').delete(0, 1), ['a']],
  ])('an update of a note whose state a batch stored: %s', async (_n, change, opened) => {
    const seen: string[] = [];
    const s = setup({ a: 'a.md' }, { openBridge: (io, docId, path, seed) => (seen.push(docId), NoteBridge.open(io, { docId, path, seedFromFile: seed })) });
    const d = new Y.Doc();
    d.getText('content').insert(0, 'hello');
    s.store.noteStored('a', Y.encodeStateVector(d));
    change(d);
    await s.store.applyUpdate('a', Y.encodeStateAsUpdate(d));
    expect(seen).toEqual(opened);
  });

  it('a failed persist drops the vector, so the next hello asks for the whole document', async () => {
    const s = setup({ a: 'a.md' });
    await s.store.applyUpdate('a', upd('one'));
    expect(s.store.stateVector('a')).toBeDefined();
    s.be.appendFailures = 10;
    s.faults.snapshot = true;
    await s.store.applyUpdate('a', upd('two'));
    expect(s.store.stateVector('a')).toBeUndefined();
    expect(s.converged).toEqual(['a']);
  });

  it('parks an unmapped update and settles it by mark', async () => {
    const s = setup();
    await s.store.applyUpdate('early', upd('e'));
    await s.store.applyUpdate('stray', upd('s'));
    expect(s.store.parkedDocs()).toEqual(['early', 'stray']);
    const mark = s.store.parkMark;
    await s.store.applyUpdate('late', upd('l'));
    s.paths.early = 'early.md';
    await s.store.settleParked(mark);
    expect(s.be.files.get('early.md')).toBe('e');
    expect(s.store.parkedDocs()).toEqual(['late']);
    s.paths.stray = 'stray.md';
    expect(s.store.takeOverflowed()).toEqual(['stray']);
  });

  it.each([
    ['a 17 MiB update is never parked', (s: VaultDocStore) => s.applyUpdate('big', new Uint8Array(17 * 1_048_576)), 'big'],
    ['the 257th parked document pushes out the first, however late its last update', async (s: VaultDocStore) => {
      for (let i = 0; i <= 256; i++) {
        await s.applyUpdate(`p${i}`, new Uint8Array([0, 0]));
        if (i === 200) await s.applyUpdate('p0', new Uint8Array([0, 0]));
      }
    }, 'p0'],
  ])('%s and is fetched again', async (_n, act, id) => {
    const s = setup();
    await act(s.store);
    expect(s.store.parkedDocs()).not.toContain(id);
    s.paths[id] = `${id}.md`;
    expect(s.store.takeOverflowed()).toEqual([id]);
  });

  it.each([
    ['a channel with backfill reconnects once for them', false, 1, []],
    ['a channel of live updates only keeps them for its next backfill', true, 0, ['p0']],
  ])('updates pushed out of the park after a pull: %s', async (_n, liveOnly, reconnects, kept) => {
    const s = setup();
    for (let i = 0; i <= 256; i++) await s.store.applyUpdate(`p${i}`, new Uint8Array([0, 0]));
    s.paths.p0 = 'p0.md';
    let n = 0;
    const channel = { isLiveOnly: () => liveOnly, reconnect: () => void n++ };
    expect(s.store.refetchOverflowed(channel)).toBe(reconnects);
    expect(s.store.refetchOverflowed(channel)).toBe(0);
    expect(n).toBe(reconnects);
    expect(s.store.takeOverflowed()).toEqual(kept);
  });

  // After a pull the parked notes are written while the channel already reconnects for those
  // pushed out of the park: the hello goes out after any part of them was written, so the
  // backfill may bring a note the park also holds; each note still holds its text exactly once.
  it.each([11, 12, 13, 14, 15, 16])('parked notes settle beside the backfill that fetches the pushed-out ones (seed %i)', async (seed) => {
    const rnd = seededRandom(seed);
    const s = setup();
    const server = new Map<string, Y.Doc>();
    const ids = Array.from({ length: 300 }, (_, i) => `n${i}`);
    const queues = ids.map((id) => {
      const d = new Y.Doc();
      server.set(id, d);
      return (rnd() < 0.3 ? [`${id}:a `, `${id}:b`] : [`${id}:one`]).map((token) => {
        const before = Y.encodeStateVector(d);
        d.getText('content').insert(d.getText('content').length, token);
        return [id, Y.encodeStateAsUpdate(d, before)] as const;
      });
    });
    // the notes' updates come interleaved, each note's in its order, before any is mapped
    while (queues.some((q) => q.length)) {
      const q = queues.filter((x) => x.length)[Math.floor(rnd() * queues.filter((x) => x.length).length)];
      const [id, u] = q.shift()!;
      await s.store.applyUpdate(id, u);
    }
    for (const id of ids) s.paths[id] = `${id}.md`;
    let backfill: Promise<unknown> = Promise.resolve();
    const channel = {
      isLiveOnly: () => false,
      reconnect: () => {
        backfill = (async () => {
          for (let k = Math.floor(rnd() * 60); k > 0; k--) await new Promise((ok) => setImmediate(ok));
          // the server's verdict on the manifest of the moment: what it lacks, in windows as the drain hands them over
          const sent = ids.flatMap((id) => {
            const have = s.store.stateVector(id);
            const diff = have ? Y.diffUpdate(Y.encodeStateAsUpdate(server.get(id)!), have) : Y.encodeStateAsUpdate(server.get(id)!);
            return diff.length > 2 ? [[id, diff] as const] : [];
          });
          for (let i = 0; i < sent.length; i += 64) await Promise.all(sent.slice(i, i + 64).map(([id, u]) => s.store.applyUpdate(id, u)));
        })();
      },
    };
    const settling = s.store.settleParked();
    expect(s.store.refetchOverflowed(channel)).toBeGreaterThanOrEqual(ids.length - 256);
    await Promise.all([settling, backfill]);
    for (const id of ids) expect([id, s.be.files.get(`${id}.md`)]).toEqual([id, server.get(id)!.getText('content').toString()]);
  });

  it.each([
    ['once', 1, [1_000]],
    ['three times', 3, [1_000, 2_000, 4_000]],
  ])('a closed note whose save failed %s is written again later, with the notice taken back', async (_n, fails, waits) => {
    const s = setup({ a: 'a.md' });
    const teammate = new Y.Doc();
    await s.store.applyUpdate('a', upd('one ', teammate));
    s.faults.writes = fails;
    await s.store.applyUpdate('a', upd('two', teammate));
    expect(s.be.files.get('a.md')).toBe('one ');
    for (const [k, ms] of waits.entries()) {
      await elapse(s.t, ms - 50);
      expect([k, s.be.files.get('a.md')]).toEqual([k, 'one ']);
      await elapse(s.t, 50);
    }
    expect(s.be.files.get('a.md')).toBe('one two');
    expect(s.notices).toEqual([...Array(fails).fill('failed a.md'), 'saved a.md']);
    // nothing is left to try again
    await elapse(s.t, 60_000);
    expect(s.be.writes.length).toBe(2);
  });

  it('a later update of a note whose save failed writes it and ends the retry', async () => {
    const s = setup({ a: 'a.md' });
    const teammate = new Y.Doc();
    s.faults.writes = 1;
    await s.store.applyUpdate('a', upd('one ', teammate));
    expect(s.be.files.get('a.md')).toBeUndefined();
    await s.store.applyUpdate('a', upd('two', teammate));
    expect(s.be.files.get('a.md')).toBe('one two');
    expect(s.notices).toEqual(['failed a.md', 'saved a.md']);
    await elapse(s.t, 5_000);
    expect(s.be.writes.length).toBe(1);
  });

  it('parked updates older than five minutes are fetched again', async () => {
    const s = setup();
    await s.store.applyUpdate('old', upd('o'));
    s.t.advance(300_001);
    await s.store.applyUpdate('new', upd('n'));
    s.paths.old = 'old.md';
    expect([s.store.parkedDocs(), s.store.takeOverflowed()]).toEqual([['new'], ['old']]);
  });

  it('keeps every pinned document hot and evicts the least recently touched otherwise', async () => {
    const s = setup({}, { hotCap: 2 });
    for (const id of ['a', 'b', 'c']) await s.store.promote(id, `${id}.md`, { pin: true });
    expect(s.store.hotSize).toBe(3);
    const u = setup({}, { hotCap: 2 });
    for (const id of ['a', 'b']) await u.store.promote(id, `${id}.md`);
    await u.store.promote('a', 'a.md');
    await u.store.promote('c', 'c.md');
    expect([u.store.peekResident('a') !== null, u.store.peekResident('b'), u.store.peekResident('c') !== null]).toEqual([true, null, true]);
  });

  it('lists recent documents most recent first', async () => {
    const s = setup();
    for (const id of ['a', 'b', 'c', 'a']) await s.store.promote(id, `${id}.md`);
    expect(s.store.recentDocs()).toEqual(['a', 'c', 'b']);
  });

  it('a cold update over outside edits reports the merge instead of convergence', async () => {
    const s = setup({ a: 'a.md' });
    const server = new Y.Doc();
    await s.store.applyUpdate('a', upd('base', server));
    s.be.files.set('a.md', 'base edited outside');
    await s.store.applyUpdate('a', upd(' more', server));
    expect([s.merged, s.converged]).toEqual([['a'], ['a']]);
  });

  // A teammate types into a note closed here while another program appends a line to its file. Whichever
  // step of the bridges' reads and writes the line lands beside, once it is in the stored state the store
  // has said so exactly once: the file written back holds it, so the watcher takes it for this app's own save.
  it.each([21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32])('a line another program appends while teammates type is owed to the server (seed %i)', async (seed) => {
    const rnd = seededRandom(seed);
    const s = setup({ a: 'a.md' });
    const teammate = new Y.Doc();
    const text = teammate.getText('content');
    const line = (t: string) => {
      const before = Y.encodeStateVector(teammate);
      text.insert(text.length, `${t}\n`);
      return Y.encodeStateAsUpdate(teammate, before);
    };
    await s.store.applyUpdate('a', line('start'));
    const typed = Array.from({ length: 4 + Math.floor(rnd() * 5) }, (_, i) => `T${i + 1}`);
    // the line lands right before one of the file reads and writes the teammate's updates bring
    const files = s.be.files;
    const get = files.get.bind(files);
    let touches = 0;
    const at = 1 + Math.floor(rnd() * typed.length * 4);
    const appended = () => get('a.md')!.includes('X1');
    const append = () => files.set('a.md', `${get('a.md')}X1\n`);
    files.get = (p: string) => {
      if (p === 'a.md' && ++touches === at) append();
      return get(p);
    };
    for (let i = 0; i < typed.length; ) {
      const n = 1 + Math.floor(rnd() * 3);
      await Promise.all(typed.slice(i, i + n).map((t) => s.store.applyUpdate('a', line(t))));
      i += n;
    }
    if (!appended()) append();
    await s.store.applyUpdate('a', line('end'));
    const file = get('a.md')!;
    const count = (t: string) => file.split('\n').filter((l) => l === t).length;
    const detail = `seed ${seed}, the line before file touch ${at}`;
    expect([detail, ['start', ...typed, 'end', 'X1'].map(count), s.be.storedText('a'), s.merged]).toEqual([detail, Array(typed.length + 3).fill(1), file, ['a']]);
    expect(file.split('\n').filter((l) => l.startsWith('T'))).toEqual(typed);
  });

  it('a channel update while a content run holds the note: the line written offline enters once', async () => {
    const s = setup({ a: 'a.md' });
    const server = new Y.Doc();
    await s.store.applyUpdate('a', upd('start\n', server));
    const edited = 'start\nwhile the server was down\n';
    s.be.files.set('a.md', edited);
    const io = { ...s.be.io(), setTimeout: s.t.setTimeout, clearTimeout: s.t.clearTimeout };
    // the content run's bridge waits in pull mode for its session
    const run = await NoteBridge.open(io, { docId: 'a', path: 'a.md', seedFromFile: false, exclusive: true });
    // the channel's hello answer comes in meanwhile
    const cold = s.store.applyUpdate('a', Y.encodeStateAsUpdate(server));
    await run.reconcileAfterPull();
    await run.flushEgest();
    await run.whenPersisted();
    run.destroy();
    await cold;
    expect([s.be.files.get('a.md'), s.be.storedText('a')]).toEqual([edited, edited]);
  });

  // This device moves the note's file (its folder renamed, say) while a teammate's updates keep coming:
  // one the store is writing, one that comes after the move began and before the registry maps the new
  // path, one after. Seeded schedules; the oracle is the author's text, each token once, at the new path.
  it.each([1, 2, 3, 4, 5, 6, 7, 8])('a note this device moves amid updates (seed %i) ends where it went, never again at its old path', async (seed) => {
    const r = seededRandom(seed);
    const s = setup({ a: 'p/a.md' });
    s.be.files.set('p/a.md', '');
    const turns = async (n: number) => {
      for (let k = 0; k < n; k++) await new Promise((ok) => setImmediate(ok));
    };
    // each write takes a few turns, as a save through the host does
    Object.defineProperty(s.be, 'writeGate', { get: () => turns(Math.floor(r() * 6)) });
    const author = new Y.Doc();
    const text = author.getText('content');
    const tokens: string[] = [];
    const applied: Promise<void>[] = [];
    const burst = async () => {
      for (let n = Math.floor(r() * 3); n >= 0; n--) {
        tokens.push(`t${tokens.length};`);
        text.insert(text.length, tokens.at(-1)!);
        applied.push(s.store.applyUpdate('a', Y.encodeStateAsUpdate(author)));
        await turns(Math.floor(r() * 8));
      }
    };
    await burst();
    let lift = () => {};
    const moving = s.store.holdForMove('a', new Promise<void>((ok) => (lift = ok)));
    await burst();
    await moving;
    s.be.files.set('q/a.md', s.be.files.get('p/a.md')!);
    s.be.files.delete('p/a.md');
    await burst();
    s.paths.a = 'q/a.md';
    lift();
    await burst();
    await Promise.all(applied);
    expect([s.be.files.has('p/a.md'), s.be.files.get('q/a.md')], `seed ${seed}`).toEqual([false, tokens.join('')]);
  });
});
