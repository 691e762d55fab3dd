// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ONE_STEP_CREATES } from './registryLimits';
import { aliasReason, NO_ID, NOTE_REFUSED } from './noteCreates';
import type { NoteSeed } from './ports';
import { VaultRegistry } from './vaultRegistry';
import { SyncProgressReporter } from '../progressReporter';
import { fakeHost, MemoryDisk, MemoryServer } from '../testing/memoryVault';

type Json = Record<string, unknown>;

function setup(files: Record<string, string>, o: { oneStep?: boolean; ids?: Record<string, string> } = {}) {
  const server = new MemoryServer();
  const disk = new MemoryDisk(files);
  for (const [p, id] of Object.entries(o.ids ?? {})) disk.ids.set(p, id);
  const h = fakeHost();
  const seen = { seeded: [] as string[], merges: [] as [string[], string[]][], created: [] as string[], built: 0 };
  h.host.serverFeatures = () => new Set(o.oneStep ? [ONE_STEP_CREATES] : []);
  h.host.buildNoteState = async (docId, path): Promise<NoteSeed> => {
    seen.built++;
    const text = disk.files.get(path) ?? '';
    return { state: new TextEncoder().encode(text), sha256: `sha-${text}`, fresh: false };
  };
  h.host.noteSeeded = (id, sv) => void seen.seeded.push(`${id} ${sv ? [...sv].join(',') : 'none'}`);
  h.host.noteNeedsMerge = (ids, losers) => void seen.merges.push([ids, losers]);
  h.host.noteServerCreated = (ids) => void seen.created.push(...ids);
  const states: string[] = [];
  const progress = new SyncProgressReporter({ onProgress: (p) => p && states.push(`${p.phase} ${p.done}/${p.total}`), throttleMs: 0, bulkThrottleMs: 0 });
  const reg = new VaultRegistry(server.api(), disk.disk(), h.host);
  reg.setProgressSink(progress);
  return { server, disk, reg, seen, states, run: () => reg.reconcile({ organizationId: 'O', vaultName: 'v' }) };
}

const many = (n: number, dir = (k: number) => `d${k % 30}/`) => Object.fromEntries(Array.from({ length: n }, (_, k) => [`${dir(k)}n${k}.md`, `t${k}`]));

describe('batched registration', () => {
  it.each([
    ['10 notes one by one', 10, false, 0, 10],
    ['450 notes in batches of 200', 450, false, 3, 0],
    ['150 notes with one-step creates in batches of 100', 150, true, 2, 0],
    ['3 notes with one-step creates still batched', 3, true, 1, 0],
  ])('%s', async (_, n, oneStep, batches, singles) => {
    const files = many(n as number, () => '');
    const ids = oneStep ? Object.fromEntries(Object.keys(files).map((p, k) => [p, `L${k}`])) : {};
    const s = setup(files, { oneStep: oneStep as boolean, ids });
    await s.run();
    expect(s.server.calls.filter((c) => c.startsWith('batchCreateNotes'))).toHaveLength(batches as number);
    expect(s.server.calls.filter((c) => c.startsWith('createNote'))).toHaveLength(singles as number);
    expect(s.reg.mappedNotes()).toHaveLength(n as number);
    expect(s.reg.failures()).toEqual([]);
    if (oneStep) expect(s.seen.seeded).toHaveLength(n as number);
    expect(s.states.at(-1)).toBe(`registering ${n}/${n}`);
  });

  it('with one-step creates a group goes out while the states of the next ones are built, in the order of the notes', async () => {
    const files = many(250, () => '');
    const ids = Object.fromEntries(Object.keys(files).map((p, k) => [p, `L${k}`]));
    const s = setup(files, { oneStep: true, ids });
    let open!: () => void;
    const gate = new Promise<void>((ok) => (open = ok));
    const build = s.reg['host'].buildNoteState!;
    const sentBeforeLast: string[] = [];
    s.reg['host'].buildNoteState = async (docId, path) => {
      if (docId === 'L249') {
        sentBeforeLast.push(...s.server.calls.filter((c) => c.startsWith('batchCreateNotes')));
        await gate;
      }
      return build(docId, path);
    };
    const run = s.run();
    await new Promise((ok) => setTimeout(ok, 20));
    open();
    await run;
    expect(sentBeforeLast.length).toBeGreaterThan(0);
    expect(s.server.calls.filter((c) => c.startsWith('batchCreateNotes'))).toEqual(['batchCreateNotes 100', 'batchCreateNotes 100', 'batchCreateNotes 50']);
    expect(s.seen.seeded).toHaveLength(250);
    expect(s.seen.seeded.slice(0, 3).map((x) => x.split(' ')[0])).toEqual(['L0', 'L1', 'L2']);
  });

  it('with one-step creates the states are read while the folders register; nothing is stored or sent before they are', async () => {
    const files = many(150, (k) => `d${k % 5}/`);
    const ids = Object.fromEntries(Object.keys(files).map((p, k) => [p, `L${k}`]));
    const s = setup(files, { oneStep: true, ids });
    const host = s.reg['host'];
    const api = s.reg['api'];
    let open!: () => void;
    const gate = new Promise<void>((ok) => (open = ok));
    const createFolder = api.createFolder;
    api.createFolder = async (body) => (await gate, createFolder(body));
    let read = 0;
    const stores: number[] = [];
    host.readFreshSeed = async (_id, path) => {
      read++;
      const text = s.disk.files.get(path)!;
      return { state: new TextEncoder().encode(text), sha256: `sha-${text}`, fresh: true, text };
    };
    host.storeFreshSeeds = async (seeds) => (stores.push(seeds.length), new Set(seeds.map((x) => x.docId)));
    const run = s.run();
    for (let i = 0; i < 100 && read < 150; i++) await new Promise((ok) => setTimeout(ok, 1));
    expect(read).toBe(150);
    expect(stores).toEqual([]);
    expect(s.server.calls.filter((c) => c.startsWith('batchCreateNotes'))).toEqual([]);
    open();
    await run;
    const calls = s.server.calls.filter((c) => /^(createFolder|batchCreateNotes)/.test(c));
    expect(calls).toEqual([...Array(5).fill(expect.stringMatching(/^createFolder/)), 'batchCreateNotes 100', 'batchCreateNotes 50']);
    expect(stores).toEqual([100, 50]);
    expect(s.reg.mappedNotes()).toHaveLength(150);
    expect(s.seen.seeded.map((x) => x.split(' ')[0]).sort()).toEqual(Object.values(ids).sort());
  });

  it.each(Array.from({ length: 12 }, (_, i) => 9001 + i))('one-step creates under a random schedule (seed %i): each note read, stored and sent once, in order, after every folder', async (seed) => {
    let x = seed;
    const rand = () => ((x = (x * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    const wait = () => new Promise((ok) => setTimeout(ok, Math.floor(rand() * 4)));
    const files = many(230, (k) => `d${k % 7}/`);
    const ids = Object.fromEntries(Object.keys(files).map((p, k) => [p, `L${k}`]));
    const s = setup(files, { oneStep: true, ids });
    const host = s.reg['host'];
    const api = s.reg['api'];
    const events: string[] = [];
    const createFolder = api.createFolder;
    api.createFolder = async (body) => (await wait(), events.push('folder'), createFolder(body));
    host.readFreshSeed = async (id, path) => {
      await wait();
      events.push(`read ${id}`);
      const text = s.disk.files.get(path)!;
      return { state: new TextEncoder().encode(text), sha256: `sha-${text}`, fresh: true, text };
    };
    host.storeFreshSeeds = async (seeds) => (await wait(), events.push(`store ${seeds.length}`), new Set(seeds.map((x) => x.docId)));
    const create = api.batchCreateNotes!;
    const sent: string[] = [];
    api.batchCreateNotes = async (v, items) => {
      events.push(`send ${items.length}`);
      sent.push(...items.map((it) => String(it.docId)));
      await wait();
      return create(v, items);
    };
    await s.run();
    const at = (e: string) => events.indexOf(e);
    const lastFolder = events.lastIndexOf('folder');
    const context = `seed ${seed}: ${events.filter((e) => !e.startsWith('read')).join(', ')}`;
    expect(events.filter((e) => e === 'folder'), context).toHaveLength(7);
    expect(events.filter((e) => /^(store|send)/.test(e)).every((e) => at(e) > lastFolder), context).toBe(true);
    expect(events.filter((e) => e.startsWith('read')).sort(), context).toEqual(Object.values(ids).map((id) => `read ${id}`).sort());
    expect(events.filter((e) => e.startsWith('send')), context).toEqual(['send 100', 'send 100', 'send 30']);
    expect(sent.length, context).toBe(230);
    expect(new Set(sent).size, context).toBe(230);
    expect(s.seen.seeded.map((x) => x.split(' ')[0]), context).toEqual(sent);
    expect(s.reg.mappedNotes().length, context).toBe(230);
    expect(s.reg.failures(), context).toEqual([]);
  });

  it.each([
    ['fresh seeds are stored a group at a time; a note holding state of its own is built from it', false],
    ['when storing fails, every note is built from its own state', true],
  ])('%s', async (_, storeFails) => {
    const files = many(120, () => '');
    const ids = Object.fromEntries(Object.keys(files).map((p, k) => [p, `L${k}`]));
    const s = setup(files, { oneStep: true, ids });
    const host = s.reg['host'];
    const enc = (t: string) => new TextEncoder().encode(t);
    const holding = new Set(['L3', 'L110']);
    const stores: number[] = [];
    host.readFreshSeed = async (_id, path) => {
      const text = s.disk.files.get(path)!;
      return { state: enc(`fresh ${text}`), sha256: `sha-${text}`, fresh: true, text };
    };
    host.storeFreshSeeds = async (seeds) => {
      stores.push(seeds.length);
      if (storeFails) throw new Error('store busy');
      return new Set(seeds.filter((x) => !holding.has(x.docId)).map((x) => x.docId));
    };
    const fresh: boolean[] = [];
    const seeded = host.noteSeeded!;
    host.noteSeeded = (id, sv, seed) => (fresh.push(seed.fresh), seeded(id, sv, seed));
    const sent = new Map<string, string>();
    const api = s.reg['api'];
    const create = api.batchCreateNotes!;
    api.batchCreateNotes = (v, items) => {
      for (const it of items) sent.set(String(it.docId), atob(String(it.state)));
      return create(v, items);
    };
    await s.run();
    expect(stores).toEqual([100, 20]);
    expect(s.server.calls.filter((c) => c.startsWith('batchCreateNotes'))).toEqual(['batchCreateNotes 100', 'batchCreateNotes 20']);
    // each note once, with the state that is now its own
    expect(sent.size).toBe(120);
    const own = (k: number) => (storeFails || holding.has(`L${k}`) ? `t${k}` : `fresh t${k}`);
    for (let k = 0; k < 120; k++) expect(sent.get(`L${k}`)).toBe(own(k));
    expect(s.seen.built).toBe(storeFails ? 120 : 2);
    expect(fresh).toHaveLength(120);
    expect(fresh.every((f) => !f)).toBe(true);
    expect(s.reg.mappedNotes()).toHaveLength(120);
  });

  it('30 new folders go in one batch, deepest after their parents', async () => {
    const s = setup(many(30, (k) => `f${k}/`));
    await s.run();
    expect(s.server.calls.filter((c) => c.includes('Folder'))).toEqual(['batchCreateFolders 30']);
    expect(s.reg.getFolderId('f7')).toBeTruthy();
  });

  it.each<[string, Json | null, { mapped: string | null; reason?: string; held?: boolean; merge?: [string[], string[]]; seeded?: boolean; created?: boolean }]>([
    ['created', { relPath: 'a.md', id: 'S1', status: 'created' }, { mapped: 'S1', created: true }],
    ['seeded', { relPath: 'a.md', id: 'L0', status: 'created', seeded: true, content: 'applied', sv: 'AQEB' }, { mapped: 'L0', seeded: true }],
    ['covered', { relPath: 'a.md', id: 'L0', status: 'adopted', seeded: true, content: 'covered', sv: 'AQEB' }, { mapped: 'L0', seeded: true }],
    ['content conflict', { relPath: 'a.md', id: 'L0', status: 'adopted', seeded: false, content: 'conflict' }, { mapped: 'L0', merge: [['L0'], []] }],
    ['adopted under another id', { relPath: 'a.md', id: 'S9', status: 'adopted', seeded: false }, { mapped: 'S9', merge: [['S9'], ['L0']] }],
    ['adopted under another path', { relPath: 'old/a.md', id: 'S9', status: 'adopted' }, { mapped: null, reason: aliasReason('old/a.md') }],
    ['no id', { relPath: 'a.md', status: 'created' }, { mapped: null, reason: NO_ID }],
    ['refused with a code', { relPath: 'a.md', status: 'error', code: 'no_write_access' }, { mapped: null, reason: 'no_write_access', held: true }],
    ['no answer', null, { mapped: null, reason: NOTE_REFUSED, held: true }],
  ])('verdict: %s', async (_, answer, want) => {
    const s = setup({ 'a.md': 'A', 'b.md': 'B' }, { oneStep: true, ids: { 'a.md': 'L0', 'b.md': 'L1' } });
    s.server.answers.set('a.md', answer);
    await s.run();
    expect(s.reg.getMapping('a.md')?.docId ?? null).toBe(want.mapped);
    expect(s.reg.getMapping('b.md')?.docId).toBe('L1');
    const f = s.reg.failures().filter((x) => x.path === 'a.md');
    expect(f.map((x) => x.reason)).toEqual(want.reason ? [want.reason] : []);
    expect(s.reg.heldRefusals().map((x) => x.path)).toEqual(want.held && want.reason === 'no_write_access' ? ['a.md'] : []);
    expect(s.seen.merges).toEqual(want.merge ? [want.merge] : []);
    expect(s.seen.seeded.some((x) => x.startsWith('L0 '))).toBe(!!want.seeded);
    expect(s.seen.created.includes(String(want.mapped))).toBe(!!want.created);
    if (want.mapped === 'S9') expect(s.disk.ids.get('a.md')).toBe('S9');
  });

  it('a note refused for its folder unmaps the folder; a single create that failed in transit is sent again', async () => {
    const s = setup({ 'p/a.md': 'A' }, { oneStep: true, ids: { 'p/a.md': 'L0' } });
    s.server.answers.set('p/a.md', { relPath: 'p/a.md', status: 'error', code: 'path_folder_mismatch' });
    await s.run();
    expect(s.reg.getFolderId('p')).toBeNull();
    const api = s.server.api();
    let fails = 1;
    const reg = new VaultRegistry(
      { ...api, createNote: async (b) => (fails-- > 0 ? Promise.reject(Object.assign(new Error('reset'), { status: 502 })) : api.createNote(b)) },
      s.disk.disk(),
      fakeHost().host,
    );
    await reg.primeLocal('O');
    s.disk.put('n.md', 'text');
    expect(await reg.registerNote('n.md', 'n', null)).toBeTruthy();
  });

  it('a held transient refusal is not sent again on the next pass', async () => {
    const s = setup({ 'a.md': 'A' }, { oneStep: true, ids: { 'a.md': 'L0' } });
    s.server.answers.set('a.md', null);
    await s.run();
    s.server.calls = [];
    await s.reg.pull();
    expect(s.server.calls).toEqual([]);
  });

  it.each([
    ['with a document id and text: the state goes along', 'L0', 'text', false, true],
    ['a fresh note of empty text: no state', 'L0', '', true, false],
    ['no document id: no state', null, 'text', false, false],
  ])('single registration %s', async (_, docId, text, fresh, sent) => {
    const s = setup({}, { oneStep: true });
    await s.run();
    const bodies: Json[] = [];
    const api = s.server.api();
    const host = fakeHost().host;
    host.serverFeatures = () => new Set([ONE_STEP_CREATES]);
    host.buildNoteState = async () => ({ state: new Uint8Array([1, 2]), sha256: fresh ? 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' : 'x', fresh });
    const seeded: string[] = [];
    host.noteSeeded = (id) => void seeded.push(id);
    const reg = new VaultRegistry(
      { ...api, createNote: async (b) => (bodies.push(b), { relPath: b.relPath, id: b.docId ?? 'S1', status: 'created', ...(b.state ? { seeded: true, content: 'applied' } : {}) }) },
      s.disk.disk(),
      host,
    );
    await reg.primeLocal('O');
    s.disk.put('n.md', text);
    const id = await reg.registerNote('n.md', 'n', docId);
    expect(id).toBe(docId ?? 'S1');
    expect('state' in bodies[0]).toBe(sent);
    expect(seeded).toEqual(sent ? [id] : []);
    expect(reg.isAuthoredByMe('n.md', false)).toBe(true);
  });
});

describe('notes missing on disk', () => {
  it.each([
    ['10 written one by one', 10, []],
    ['450 in batches of 200', 450, [200, 200, 50]],
  ])('%s', async (_, n, batches) => {
    const s = setup({});
    for (let k = 0; k < n; k++) s.server.notes.set(`s${k}`, { path: `f${k % 3}/m${k}.md`, createdBy: 'u2' });
    s.disk.links.add('f0/m0.md');
    await s.run();
    expect(s.disk.materializeBatches).toEqual(batches);
    const link = n >= 25 ? [{ kind: 'inbound-blocked', path: 'f0/m0.md', code: 'symlink' }] : [];
    expect(s.reg.failures()).toMatchObject(link);
    expect(s.disk.files.size).toBe(n - link.length);
    expect(s.disk.ids.get('f1/m1.md')).toBe('s1');
  });
});
