// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { applyInboundPlan, GRANTED_STILL, ORPHAN, unseenWork, type InboundDeps } from './inbound';
import { planReconcile, type ReconcilePlan, type StateVector } from './planner';
import type { FailureRecord } from './registry/failures';

// A small disk and server behind the applier's deps.
function world(files: Record<string, string>, o: { sha?: Record<string, string>; bases?: Record<string, string>; svs?: Record<string, StateVector>; acked?: Record<string, StateVector>; confirmed?: string[]; withoutAccess?: string[] | Error; copyFails?: boolean } = {}) {
  const disk = new Map(Object.entries(files));
  const trash: string[] = [];
  const failures: FailureRecord[] = [];
  const reviews: string[] = [];
  const removed: string[] = [];
  const recovered: string[] = [];
  const deps: InboundDeps = {
    accessCheck: async (ids) => {
      if (o.withoutAccess instanceof Error) throw o.withoutAccess;
      const without = o.withoutAccess ?? ids;
      return ids.filter((id) => without.includes(id));
    },
    ensureFolder: async () => true,
    renamePath: async (a, b) => {
      disk.set(b, disk.get(a)!);
      disk.delete(a);
    },
    copyToTrash: async (p, stamp) => {
      if (o.copyFails) throw new Error('disk full');
      trash.push(p);
      return `.trash/${stamp}/${p}`;
    },
    writeTrashCopy: async (p, stamp) => {
      if (o.copyFails) throw new Error('disk full');
      trash.push(p);
      return `.trash/${stamp}/${p}`;
    },
    deleteFile: async (p) => void disk.delete(p),
    deleteFilesBatch: async (items) => items.map((i) => (disk.delete(i.path), { path: i.path, ok: true })),
    deleteFolderIfEmpty: async () => true,
    deletePath: async () => null,
    readText: async (p) => disk.get(p) ?? null,
    sha256OfFile: async (p) => o.sha?.[p] ?? (disk.has(p) ? `sha:${disk.get(p)}` : null),
    getDiskBase: async (id) => o.bases?.[id] ?? null,
    indexIdAt: () => null,
    localStateVector: (id) => o.svs?.[id] ?? null,
    localText: () => 'doc text',
    ackedSv: (id) => o.acked?.[id] ?? null,
    isOwnDelete: () => false,
    fileConfirmed: (id) => (o.confirmed ?? []).includes(id),
    fileBase: (id) => o.bases?.[id] ?? null,
    forgetFile: () => {},
    baseline: new Map(),
    dropAuthored: () => {},
    markMaterialized: () => {},
    recordFailure: (f) => void failures.push(f),
    recordReview: (kind, _id, path, detail) => void reviews.push(`${kind} ${path} ${detail}`),
    selfRevoked: () => false,
    rememberRevokedFolder: () => {},
    unmapFolder: () => {},
    reRegister: () => {},
    releaseDoc: () => {},
    notePathChanged: () => {},
    noteRemoved: (_id, p) => void removed.push(p),
    recoverDeletedDoc: (id) => void recovered.push(id),
    revocationRefused: () => {},
    suppressBinaryDelete: () => {},
    fileRemoved: (_id, p) => void removed.push(p),
    stale: () => false,
    now: () => new Date(Date.UTC(2025, 0, 31, 10, 0, 0)),
  };
  return { deps, disk, trash, failures, reviews, removed, recovered };
}

const emptyPlan = (p: Partial<ReconcilePlan>): ReconcilePlan => ({
  createFolders: [], removeFolders: [], renames: [], trash: [], suppress: [], stubs: [], releaseClaims: [], needsAccessCheck: [], rejected: [], ...p,
});

describe('applyInboundPlan', () => {
  it('creates the server’s folders parents first, several of a level at once, none this device deleted', async () => {
    const seed = Number(process.env.SEED ?? Date.now() % 100_000);
    let r = seed;
    const rand = () => ((r = (r * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648);
    const w = world({});
    const made: string[] = [];
    const marked: string[] = [];
    let running = 0;
    let most = 0;
    w.deps.ensureFolder = async (f) => {
      running++;
      most = Math.max(most, running);
      const parent = f.slice(0, f.lastIndexOf('/'));
      if (parent && !made.includes(parent)) throw new Error(`${f} before ${parent} (seed ${seed})`);
      await new Promise((ok) => setTimeout(ok, rand() * 3));
      made.push(f);
      running--;
      return true;
    };
    w.deps.markMaterialized = (f) => void marked.push(f);
    w.deps.isOwnDelete = (f) => f === 'p/gone';
    const folders = ['p', 'q', ...Array.from({ length: 10 }, (_, i) => `p/c${i}`), 'p/gone', 'q/d', 'p/c3/e'];
    const res = await applyInboundPlan(w.deps, emptyPlan({ createFolders: folders }));
    expect(res.changed).toBe(true);
    expect(made.sort()).toEqual(folders.filter((f) => f !== 'p/gone').sort());
    expect(marked.sort()).toEqual(made);
    expect(most, `seed ${seed}`).toBeGreaterThan(1);
    expect(most, `seed ${seed}`).toBeLessThanOrEqual(6);
  });

  it('a note edited here and never acknowledged is copied before a teammate’s delete removes it', async () => {
    const w = world({ 'a.md': 'mine', 'b.md': 'text' }, { svs: { a: new Map([[7, 3]]) }, acked: { a: new Map([[7, 1]]) } });
    const progress: string[] = [];
    w.deps.progress = { phase: (n, t) => void progress.push(`${n} ${t}`), item: (o) => void progress.push(o) };
    await applyInboundPlan(w.deps, emptyPlan({ trash: [{ docId: 'a', path: 'a.md', reason: 'deleted' }, { docId: 'b', path: 'b.md', reason: 'deleted' }], removeFolders: ['p'] }));
    // b.md: nothing known about it, so it stays
    expect(progress).toEqual(['removing 3', 'failed', 'ok', 'ok']);
    expect(w.disk.has('a.md')).toBe(false);
    expect(w.reviews).toEqual(['deletedByTeammate a.md .trash/2025-01-31T10-00-00-000Z/a.md']);
    expect(w.recovered).toEqual(['a']);
  });

  it.each([
    ['no copy possible → stays', { svs: { a: new Map([[7, 3]]) }, copyFails: true }, ORPHAN.deletedNoCopy],
    ['nothing known about the file → stays', {}, ORPHAN.deletedUnknown],
  ])('%s', async (_, o, reason) => {
    const w = world({ 'a.md': 'text' }, o);
    await applyInboundPlan(w.deps, emptyPlan({ trash: [{ docId: 'a', path: 'a.md', reason: 'deleted' }] }));
    expect(w.disk.has('a.md')).toBe(true);
    expect(w.failures).toEqual([{ kind: 'orphan', path: 'a.md', docId: 'a', reason, code: null }]);
  });

  it('a file at its disk base goes without a copy', async () => {
    const w = world({ 'a.md': 'text' }, { bases: { a: 'sha:text' } });
    await applyInboundPlan(w.deps, emptyPlan({ trash: [{ docId: 'a', path: 'a.md', reason: 'deleted' }] }));
    expect(w.disk.has('a.md')).toBe(false);
    expect(w.trash).toEqual([]);
  });

  it.each([
    ['bytes at their agreed base: removed, no copy', { confirmed: ['f'], bases: { f: 'sha:png' } }, false, 0, null],
    ['bytes changed here: copied first', { confirmed: ['f'], bases: { f: 'other' } }, false, 1, null],
    ['bytes changed and no copy: stays', { confirmed: ['f'], bases: { f: 'other' }, copyFails: true }, true, 0, ORPHAN.binaryChanged],
    ['bytes never confirmed: stays', { bases: { f: 'sha:png' } }, true, 0, ORPHAN.binaryUnconfirmed],
  ])('revoked binary — %s', async (_, o, stays, copies, reason) => {
    const w = world({ 'p.png': 'png' }, o);
    await applyInboundPlan(w.deps, emptyPlan({ trash: [{ docId: 'f', path: 'p.png', reason: 'revoked', binary: true }], needsAccessCheck: ['f'] }));
    expect(w.disk.has('p.png')).toBe(stays);
    expect(w.trash.length).toBe(copies);
    expect(w.failures.map((f) => f.reason)).toEqual(reason ? [reason] : []);
  });

  it('revocations the server still grants, or cannot confirm, stay on disk', async () => {
    const files = Object.fromEntries(Array.from({ length: 40 }, (_, k) => [`n/${k}.md`, 't']));
    const all = new Map(Array.from({ length: 40 }, (_, k) => [`d${k}`, `n/${k}.md`]));
    const server = new Map([...all].slice(30));
    const plan = planReconcile({ server, tombstones: new Set(), baseline: all, local: all, serverFolders: new Set(), localFolders: new Set(), authoritative: true });
    expect(plan.needsAccessCheck).toHaveLength(30);

    const granted = world(files, { withoutAccess: ['d0'], bases: Object.fromEntries([...all.keys()].map((id) => [id, 'sha:t'])) });
    await applyInboundPlan(granted.deps, plan);
    expect(granted.removed).toEqual(['n/0.md']);
    expect(granted.failures.filter((f) => f.reason === GRANTED_STILL)).toHaveLength(29);

    const down = world(files, { withoutAccess: new Error('offline') });
    await applyInboundPlan(down.deps, plan);
    expect(down.removed).toEqual([]);
    expect(down.failures[0].reason).toBe('refused: could not confirm the access change with the server (offline) — left on disk');
  });

  it('unseen work: the verdict table', async () => {
    const cases: [string, Parameters<typeof world>[1], string | null, string][] = [
      ['state covered', { svs: { a: new Map([[1, 2]]) }, acked: { a: new Map([[1, 2]]) } }, 'a.md', 'none'],
      ['state covered, file as last written', { svs: { a: new Map([[1, 2]]) }, acked: { a: new Map([[1, 2]]) }, bases: { a: 'sha:text' } }, 'a.md', 'none'],
      ['state covered, file edited outside since', { svs: { a: new Map([[1, 2]]) }, acked: { a: new Map([[1, 2]]) }, bases: { a: 'sha:old' } }, 'a.md', 'unseen'],
      ['state ahead', { svs: { a: new Map([[1, 3]]) }, acked: { a: new Map([[1, 2]]) } }, 'a.md', 'unseen'],
      ['no state, no path', {}, null, 'none'],
      ['no state, no base', {}, 'a.md', 'unknown'],
      ['no state, drifted', { bases: { a: 'x' } }, 'a.md', 'unseen'],
    ];
    for (const [name, o, path, want] of cases) expect([name, await unseenWork(world({ 'a.md': 'text' }, o).deps, 'a', path)]).toEqual([name, want]);
  });
});
