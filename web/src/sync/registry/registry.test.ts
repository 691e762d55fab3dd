// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { REPEATED_ID } from './listings';
import { NO_PATH } from './noteCreates';
import { VaultRegistry } from './vaultRegistry';
import { fakeHost, MemoryDisk, MemoryServer } from '../testing/memoryVault';
import { ManualTimers } from '../testing/standIn';

function setup(files: Record<string, string>, o: Parameters<typeof fakeHost>[0] = {}) {
  const server = new MemoryServer();
  const disk = new MemoryDisk(files);
  const h = fakeHost(o);
  const reg = new VaultRegistry(server.api(), disk.disk(), h.host);
  return { server, disk, reg, log: h.log, run: () => reg.reconcile({ organizationId: 'O', vaultName: 'v' }) };
}

describe('VaultRegistry', () => {
  it('registers local notes and folders, and an unchanged pass leaves the checkpoint alone', async () => {
    const s = setup({ 'a.md': 'A', 'p/b.md': 'B' });
    await s.run();
    expect(s.server.calls.sort()).toEqual(['createFolder p', 'createNote a.md', 'createNote p/b.md']);
    expect(s.reg.mappedNotes()).toHaveLength(2);
    const cp = JSON.parse(s.disk.config!);
    expect(Object.keys(cp.docs)).toEqual(['a.md', 'p/b.md']);
    expect(cp.baseline).toBeTruthy();
    const writes = s.disk.configWrites;
    await s.reg.pull();
    expect(s.disk.configWrites).toBe(writes);

    const again = new VaultRegistry(s.server.api(), s.disk.disk(), fakeHost().host);
    expect(await again.primeLocal('O')).toBe(true);
    expect(again.getMapping('p/b.md')?.docId).toBe(s.reg.getMapping('p/b.md')?.docId);
  });

  it('a server rename and a teammate’s new note reach the disk; the id stays', async () => {
    const s = setup({ 'a.md': 'A' });
    await s.run();
    const id = s.reg.getMapping('a.md')!.docId;
    s.server.notes.get(id)!.path = 'x/a.md';
    s.server.folders.set('fx', 'x');
    s.server.notes.set('t1', { path: 'theirs.md', createdBy: 'u2' });
    await s.reg.pull();
    expect([...s.disk.files.keys()].sort()).toEqual(['theirs.md', 'x/a.md']);
    expect(s.reg.getMapping('x/a.md')?.docId).toBe(id);
    expect(s.log).toContain(`moved ${id} a.md → x/a.md`);
    expect(s.log).toContain('fill t1 theirs.md');
  });

  it('a teammate’s note left to a delivery stays left to it while missing, and is never told as restored', async () => {
    const s = setup({ 'a.md': 'A' });
    let deliver = true;
    const h = fakeHost();
    h.host.bootstrapWillDeliver = () => deliver;
    const reg = new VaultRegistry(s.server.api(), s.disk.disk(), h.host);
    await reg.reconcile({ organizationId: 'O', vaultName: 'v' });
    s.server.notes.set('t1', { path: 'theirs.md', createdBy: 'u2' });
    for (const _ of [1, 2]) {
      await reg.pull();
      expect(s.disk.files.has('theirs.md')).toBe(false);
    }
    deliver = false;
    await reg.pull();
    expect(s.disk.files.get('theirs.md')).toBe('');
    s.disk.files.delete('a.md');
    await reg.pull();
    expect(h.log.filter((l) => l.startsWith('restoredFromServer'))).toEqual(['restoredFromServer a.md']);
  });

  it('renamed while closed pairs by equal text only', async () => {
    const s = setup({ 'a.md': 'alpha', 'b.md': 'beta' }, { texts: new Map() });
    await s.run();
    const a = s.reg.getMapping('a.md')!.docId;
    const b = s.reg.getMapping('b.md')!.docId;
    const texts = new Map([
      [a, 'alpha'],
      [b, 'beta'],
    ]);
    const reg = new VaultRegistry(s.server.api(), s.disk.disk(), fakeHost({ texts }).host);
    await reg.primeLocal('O');
    // a.md renamed with its text; b.md gone and an unrelated file took a similar name
    s.disk.files.delete('a.md');
    s.disk.put('renamed.md', 'alpha');
    s.disk.files.delete('b.md');
    s.disk.put('b2.md', 'other text');
    await reg.pull();
    // what the pass found is what the closed-app notice reports
    expect(reg.lastPassFound).toEqual({ missing: 2, appeared: 2 });
    expect(reg.getMapping('renamed.md')?.docId).toBe(a);
    expect(s.server.notes.get(a)!.path).toBe('renamed.md');
    expect(reg.getMapping('b2.md')?.docId).not.toBe(b);
    expect(s.disk.files.has('b.md')).toBe(true); // restored from the server
  });

  it('unexpected listings: unsafe and repeated ids are refused, nothing on disk changes', async () => {
    const s = setup({ 'a.md': 'A' });
    await s.run();
    const id = s.reg.getMapping('a.md')!.docId;
    s.server.notes.delete(id);
    s.server.extraNotes = [
      { id, relPath: 'one.md' },
      { id, relPath: 'two.md' },
      { id: 'evil', relPath: '../escape.md' },
    ];
    await s.reg.pull();
    expect([...s.disk.files.keys()]).toEqual(['a.md']);
    expect(s.reg.getMapping('a.md')?.docId).toBe(id);
    expect(s.reg.failures().map((f) => f.reason)).toEqual(expect.arrayContaining([REPEATED_ID, 'unsafe path from server']));
  });

  it('a refused note is held and not retried until its delay passes or it is released', async () => {
    const s = setup({ 'p/a.md': 'A' });
    s.server.refuse.set('note p/a.md', { status: 403, code: 'no_write_access' });
    await s.run();
    expect(s.reg.heldRefusals().map((f) => f.path)).toEqual(['p/a.md']);
    s.server.calls = [];
    await s.reg.pull();
    expect(s.server.calls).toEqual([]);
    s.server.refuse.clear();
    s.reg.retryHeldRefusals();
    await s.reg.pull();
    expect(s.server.calls).toEqual(['createNote p/a.md']);
  });

  it('unanswered creates wait out their hold; the pass that passed them over names when they are due, however long that pass took', async () => {
    const t = new ManualTimers();
    const server = new MemoryServer();
    const disk = new MemoryDisk(Object.fromEntries(Array.from({ length: 30 }, (_, k) => [`n${k}.md`, `N${k}`])));
    let slow = 0;
    const { host } = fakeHost();
    // asked once a pass has weighed its holds: the rest of the pass takes this long
    host.heldDocIds = () => (t.advance(slow), new Set());
    let away = false;
    const api = server.api();
    const listing: typeof api.listNoteRegistryPaged = (...a) => (away ? Promise.reject(new TypeError('fetch failed')) : api.listNoteRegistryPaged(...a));
    const reg = new VaultRegistry({ ...api, listNoteRegistryPaged: listing }, disk.disk(), host, { timers: t });
    const unanswered = (from: number) => {
      server.answers.clear();
      for (let k = from; k < 26; k++) server.answers.set(`n${k}.md`, null);
    };
    unanswered(0);
    await reg.reconcile({ organizationId: 'O', vaultName: 'v' });
    expect(reg.mappedNotes()).toHaveLength(4);
    expect(reg.nextHoldDue()).toBe(60_000);
    // a pass inside the hold leaves them alone, and its end after the hold does not hide them
    t.advance(58_000);
    slow = 5_000;
    server.calls = [];
    await reg.pull();
    expect(server.calls).toEqual([]);
    expect(t.now()).toBeGreaterThan(60_000);
    expect(reg.nextHoldDue()).toBe(60_000);
    // due: one goes, the others fail again and wait twice as long from then
    slow = 0;
    unanswered(1);
    const at = t.now();
    await reg.pull();
    expect(reg.mappedNotes()).toHaveLength(5);
    expect(reg.nextHoldDue()).toBe(at + 120_000);
    // a pass that cannot list the server (it is away again) asks for no retry at once of what is due
    t.advance(120_000);
    away = true;
    await expect(reg.pull()).rejects.toThrow('fetch failed');
    expect(reg.nextHoldDue()).toBeNull();
    away = false;
    unanswered(26);
    await reg.pull();
    expect(reg.mappedNotes()).toHaveLength(30);
    expect(reg.nextHoldDue()).toBeNull();
  });

  it('a narrow 403 folder delete counts only when nothing of ours lies under it', async () => {
    const s = setup({ 'p/a.md': 'A', 'q/b.md': 'B' });
    await s.run();
    s.server.refuse.set('deleteFolder p', { status: 403, code: 'forbidden' });
    s.server.refuse.set('deleteFolder q', { status: 403, code: 'forbidden' });
    const [p] = await s.reg.deletePaths(['p']);
    expect(p.status).toBe('failed');
    await s.reg.deletePaths(['q/b.md']);
    s.server.folders.delete([...s.server.folders].find(([, path]) => path === 'q')![0]);
    const [q] = await s.reg.deletePaths(['q']);
    expect(q.status).toBe('deleted');
  });

  it('a stale registry changes nothing', async () => {
    let stale = false;
    const s = setup({ 'a.md': 'A' }, { stale: () => stale });
    await s.run();
    const writes = s.disk.configWrites;
    s.disk.put('b.md', 'B');
    stale = true;
    expect(await s.reg.pull()).toBeNull();
    expect(s.disk.configWrites).toBe(writes);
    expect(s.reg.getMapping('b.md')).toBeNull();
  });

  it('a tree rename the server refused is a listed failure; the next pass pairs it by bytes, never restoring the old path', async () => {
    const s = setup({ 'a.md': 'alpha' });
    await s.run();
    const id = s.reg.getMapping('a.md')!.docId;
    const api = s.server.api();
    const updateNote = api.updateNote;
    let refuse = true;
    const reg = new VaultRegistry(
      { ...api, updateNote: async (i, p) => (refuse ? Promise.reject(Object.assign(new Error('busy'), { status: 503 })) : updateNote(i, p)) },
      s.disk.disk(),
      fakeHost({ texts: new Map([[id, 'alpha']]) }).host,
    );
    await reg.primeLocal('O');
    s.disk.put('b.md', 'alpha');
    s.disk.files.delete('a.md');
    expect(await reg.renamePath('a.md', 'b.md')).toBe(false);
    expect(reg.failures()).toEqual([expect.objectContaining({ kind: 'rename', path: 'b.md', docId: id })]);
    refuse = false;
    await reg.pull();
    expect(s.server.notes.get(id)!.path).toBe('b.md');
    expect([...s.disk.files.keys()]).toEqual(['b.md']);
  });

  it('a move about to happen holds the notes at and under its path, not one whose name only begins alike', async () => {
    const s = setup({ 'p.md': 'A', 'p/b.md': 'B', 'p/q/c.md': 'C', 'pp/d.md': 'D' });
    const h = fakeHost();
    const held: string[][] = [];
    h.host.holdMoving = async (ids) => (held.push(ids.map((id) => reg.pathForDocId(id)!).sort()), () => held.push(['lifted']));
    const reg = new VaultRegistry(s.server.api(), s.disk.disk(), h.host);
    await reg.reconcile({ organizationId: 'O', vaultName: 'v' });
    (await reg.holdMoving('p'))();
    await reg.holdMoving('p.md');
    expect(held).toEqual([['p/b.md', 'p/q/c.md'], ['lifted'], ['p.md']]);
  });

  it('a created answer without a path leaves the note unmapped with a failure', async () => {
    const s = setup({ 'a.md': 'A' });
    const api = s.server.api();
    const reg = new VaultRegistry({ ...api, createNote: async () => ({ id: 'x1', created: true }) }, s.disk.disk(), fakeHost().host);
    await reg.reconcile({ organizationId: 'O', vaultName: 'v' });
    expect(reg.getMapping('a.md')).toBeNull();
    expect(reg.failures().map((f) => f.reason)).toEqual([NO_PATH]);
    expect(s.disk.files.get('a.md')).toBe('A');
  });

  it.each([
    ['both sides empty: the starter set', {}, false, true],
    ['a note on disk: no seeding', { 'mine.md': 'x' }, false, false],
    ['a note on the server: no seeding', {}, true, false],
  ])('%s', async (_, files, serverHasNote, seeded) => {
    const s = setup(files);
    if (serverHasNote) s.server.notes.set('t', { path: 'theirs.md', createdBy: 'u2' });
    const r = await s.reg.reconcile({ organizationId: 'O', vaultName: 'v', seedIfEmpty: true });
    expect(r?.seeded).toBe(seeded);
    expect(s.disk.files.has('Welcome.md')).toBe(seeded);
    if (seeded) expect([...s.disk.files.keys()].filter((p) => !s.reg.getMapping(p))).toEqual([]);
  });
});
