// @vitest-environment node
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import {
  BOTH_LISTED_AND_DELETED,
  classifyCreated,
  covers,
  decodeStateVector,
  encodeStateVector,
  seedGrouper,
  isSafeNotePath,
  isSafeServerPath,
  isSelfRevoked,
  markSelfRevoked,
  mergeStateVectors,
  partialTreeError,
  planReconcile,
  refusalSummary,
  type PlanInput,
} from './planner';

const m = (o: Record<string, string>) => new Map(Object.entries(o));
const notes = (n: number, dir = 'n') => Object.fromEntries(Array.from({ length: n }, (_, k) => [`d${k}`, `${dir}/${k}.md`]));

function input(p: Partial<PlanInput>): PlanInput {
  return { server: new Map(), tombstones: null, baseline: new Map(), local: new Map(), serverFolders: new Set(), localFolders: new Set(), ...p };
}

describe('planReconcile caps', () => {
  // deletions: N=10 → cap 5; renames: N=100 → cap 30
  it.each([
    ['5 of 10 deleted apply', 10, 5, 'deleted', 5, 0],
    ['6 of 10 deleted refused whole', 10, 6, 'deleted', 0, 6],
    ['30 of 100 renamed apply', 100, 30, 'renamed', 30, 0],
    ['31 of 100 renamed refused whole', 100, 31, 'renamed', 0, 31],
    ['20 of 30 revoked apply', 30, 20, 'revoked', 20, 0],
    ['21 of 30 revoked refused whole', 30, 21, 'revoked', 0, 21],
  ] as const)('%s', (_, n, k, what, applied, refused) => {
    const all = notes(n);
    const server = { ...all };
    const tomb = new Set<string>();
    for (let j = 0; j < k; j++) {
      if (what === 'deleted') {
        delete server[`d${j}`];
        tomb.add(`d${j}`);
      } else if (what === 'renamed') server[`d${j}`] = `moved/${j}.md`;
      else delete server[`d${j}`];
    }
    const plan = planReconcile(input({ server: m(server), tombstones: tomb, baseline: m(all), local: m(all) }));
    const done = what === 'renamed' ? plan.renames.length : plan.trash.length;
    expect(done).toBe(applied);
    expect(plan.rejected.length).toBe(refused);
    if (refused) expect(plan.rejected[0].reason).toMatch(/^refused: \d+ (deletions|moves|access removals) in one pass exceeds the \d+ safety limit$/);
  });

  it('an authoritative listing exempts its revocations and asks for an access check when many', () => {
    const all = notes(30);
    const server = { ...all };
    for (let j = 0; j < 25; j++) delete server[`d${j}`];
    const plan = planReconcile(input({ server: m(server), tombstones: new Set(), baseline: m(all), local: m(all), authoritative: true }));
    expect(plan.trash).toHaveLength(25);
    expect(plan.needsAccessCheck).toHaveLength(25);
    expect(plan.rejected).toEqual([]);
  });
});

describe('planReconcile cases', () => {
  it.each([
    // [name, input, expected fragment]
    ['only the server moved', { server: { a: 'x/a.md' }, baseline: { a: 'a.md' }, local: { a: 'a.md' } }, { renames: [{ docId: 'a', from: 'a.md', to: 'x/a.md' }] }],
    ['both moved: server wins', { server: { a: 's.md' }, baseline: { a: 'a.md' }, local: { a: 'l.md' } }, { renames: [{ docId: 'a', from: 'l.md', to: 's.md' }] }],
    ['only the user moved', { server: { a: 'a.md' }, baseline: { a: 'a.md' }, local: { a: 'l.md' } }, { renames: [] }],
    ['case-only difference is the same path', { server: { a: 'A.md' }, baseline: { a: 'a.md' }, local: { a: 'a.md' } }, { renames: [] }],
  ])('%s', (_, io, want) => {
    const plan = planReconcile(input({ server: m(io.server), baseline: m(io.baseline), local: m(io.local) }));
    expect(plan).toMatchObject(want);
  });

  it('a rename onto a path another note holds stays and is reported', () => {
    const plan = planReconcile(input({ server: m({ a: 'b.md', b: 'c.md' }), baseline: m({ a: 'a.md', b: 'b.md' }), local: m({ a: 'a.md', b: 'b.md' }) }));
    // b moves away to c.md, but a's target is still occupied on disk at planning time
    expect(plan.renames.map((r) => r.docId)).toEqual(['b']);
    expect(plan.rejected[0]).toMatchObject({
      kind: 'rename',
      docId: 'a',
      reason: 'the server moved this note to b.md, but another note already occupies that path — left at a.md',
    });
  });

  it.each([
    ['.git folder', { serverFolders: ['.git'] }, 'unsafe folder path from server'],
    ['backslash note', { server: { a: 'x\\a.md' }, baseline: { a: 'a.md' }, local: { a: 'a.md' } }, 'unsafe path from server'],
    ['parent segment', { server: { a: '../a.md' }, baseline: { a: 'a.md' }, local: { a: 'a.md' } }, 'unsafe path from server'],
  ])('refuses unsafe: %s', (_, io, reason) => {
    const plan = planReconcile(
      input({
        server: m((io as { server?: Record<string, string> }).server ?? {}),
        baseline: m((io as { baseline?: Record<string, string> }).baseline ?? {}),
        local: m((io as { local?: Record<string, string> }).local ?? {}),
        serverFolders: new Set((io as { serverFolders?: string[] }).serverFolders ?? []),
      }),
    );
    expect(plan.rejected.map((r) => r.reason)).toEqual([reason]);
    expect(plan.createFolders).toEqual([]);
    expect(plan.renames).toEqual([]);
  });

  it('without a tombstone list nothing is trashed as revoked', () => {
    const plan = planReconcile(input({ server: m({}), tombstones: null, baseline: m({ a: 'a.md' }), local: m({ a: 'a.md' }) }));
    expect(plan.trash).toEqual([]);
    expect(plan.suppress).toEqual(['a.md']);
  });

  it('an id both listed and deleted is refused, never trashed or moved', () => {
    const plan = planReconcile(input({ server: m({ a: 'z.md' }), tombstones: new Set(['a']), baseline: m({ a: 'a.md' }), local: m({ a: 'a.md' }) }));
    expect(plan.trash).toEqual([]);
    expect(plan.renames).toEqual([]);
    expect(plan.rejected).toEqual([{ kind: 'trash', path: 'a.md', docId: 'a', reason: BOTH_LISTED_AND_DELETED }]);
  });

  it('deleted and absent: claim released when another note sits there, else a stub', () => {
    const plan = planReconcile(
      input({
        server: m({ b: 'a.md' }),
        tombstones: new Set(['a', 'c']),
        baseline: m({ a: 'a.md', c: 'c.md' }),
        local: m({ b: 'a.md', x: 'c.md' }),
      }),
    );
    expect(plan.releaseClaims).toEqual(['a']);
    expect(plan.stubs).toEqual(['c.md']);
  });

  it('folders: created shallow first, moved and deleted removed deep first, revoked capped', () => {
    const plan = planReconcile(
      input({
        serverFolders: new Set(['p/q', 'p', 'moved']),
        serverFolderIds: m({ f1: 'moved' }),
        localFolders: new Set(['old', 'gone', 'gone/deep']),
        localFolderIds: m({ old: 'f1', gone: 'f2', 'gone/deep': 'f3' }),
        folderTombstones: new Set(['f2', 'f3']),
      }),
    );
    expect(plan.createFolders).toEqual(['p', 'moved', 'p/q']);
    expect(plan.removeFolders).toEqual(['gone/deep', 'old', 'gone']);
  });

  it('revoked binaries in an authoritative listing are trashed and always checked', () => {
    const plan = planReconcile(
      input({ authoritative: true, authoritativeRevoked: new Set(['f']), tombstones: new Set(), localFiles: m({ f: 'pic.png', g: 'keep.png' }) }),
    );
    expect(plan.trash).toEqual([{ docId: 'f', path: 'pic.png', reason: 'revoked', binary: true }]);
    expect(plan.needsAccessCheck).toEqual(['f']);
  });
});

describe('paths and names', () => {
  it.each([
    ['a/b.md', true],
    ['', false],
    ['/a.md', false],
    ['a//b.md', false],
    ['.hidden/a.md', false],
    ['node_modules/a.md', false],
    ['a\u0007.md', false],
    ['x'.repeat(256) + '.md', false],
  ])('safe %j → %s', (p, ok) => expect(isSafeServerPath(p) && isSafeNotePath(p)).toBe(ok));

  it('the partial-tree guard names the unloaded folder', () => {
    const tree = [{ name: 'a', path: 'a', isDir: true, childrenLoaded: true, children: [{ name: 'b', path: 'a/b', isDir: true, childrenLoaded: false, children: [] }] }];
    expect(partialTreeError(tree)?.message).toBe('[registry] partial tree at "a/b" — refusing to reconcile');
  });
});

describe('refusalSummary', () => {
  it.each([
    [[{ kind: 'note', code: 'no_write_access', path: 'd/a.md' }], '1 new note on this computer isn\'t syncing.', "You don't have permission to add notes in d. Ask an owner to give you edit access."],
    [
      [
        { kind: 'note', code: 'no_write_access', path: 'a.md' },
        { kind: 'note', code: 'no_write_access', path: 'A.md' },
        { kind: 'folder', code: 'no_write_access', path: 'x/f' },
        { kind: 'note', code: 'root_frozen', path: 'r.md' },
      ],
      "3 new items on this computer aren't syncing.",
      "You don't have permission to add notes in 2 places. Ask an owner to give you edit access. New notes can't be added at the top of this vault. Move them into a folder.",
    ],
  ])('%#', (fails, lead, detail) => expect(refusalSummary(fails)).toEqual({ lead, detail }));
  it('nothing to group gives no summary', () => expect(refusalSummary([{ kind: 'note', code: 'other', path: 'a.md' }])).toBeNull());
});

describe('state vectors', () => {
  it('round-trip Yjs vectors and merge by larger clock', () => {
    const a = new Y.Doc();
    const b = new Y.Doc();
    a.getText('t').insert(0, 'hello');
    b.getText('t').insert(0, 'xy');
    Y.applyUpdate(a, Y.encodeStateAsUpdate(b));
    a.getText('t').insert(0, 'more');
    const sva = Y.encodeStateVector(a);
    expect(encodeStateVector(decodeStateVector(sva))).toEqual(sva);
    const merged = mergeStateVectors(decodeStateVector(Y.encodeStateVector(b)), decodeStateVector(sva));
    expect(encodeStateVector(merged)).toEqual(sva);
    expect(covers(merged, decodeStateVector(Y.encodeStateVector(b)))).toBe(true);
    expect(covers(decodeStateVector(Y.encodeStateVector(b)), merged)).toBe(false);
  });

});

describe('small routines', () => {
  it('self-revocation marks last a minute', () => {
    markSelfRevoked(['vault1'], 1_000);
    expect(isSelfRevoked({ docId: 'x', vaultId: 'vault1' }, 61_000)).toBe(true);
    expect(isSelfRevoked({ docId: 'x', vaultId: 'vault1' }, 61_001)).toBe(false);
  });

  it('seeded notes group by count and bytes; an oversized note goes alone', () => {
    const big = { state: new Uint8Array(4_194_304) };
    const small = { state: new Uint8Array(10) };
    const g = seedGrouper<{ state: Uint8Array }>();
    const groups = [small, big, small, ...Array.from({ length: 100 }, () => small)].map((n) => g.add(n)).filter((x) => x !== null);
    expect([...groups, g.end()].map((x) => x?.length)).toEqual([1, 1, 100, 1]);
  });

  it.each([
    [{ id: 'a' }, true, 'legacy'],
    [{ id: 'a', seeded: true, content: 'applied', sv: 'AA==' }, true, 'seeded'],
    [{ id: 'a', seeded: false, content: 'conflict' }, true, 'merge'],
    [{ id: 'b', seeded: false, status: 'adopted' }, true, 'merge'],
    [{ id: 'a', seeded: false, status: 'adopted' }, true, 'none'],
    [{ id: 'a', seeded: true, content: 'applied' }, false, 'legacy'],
  ])('classify %j', (answer, sent, kind) => expect(classifyCreated(answer, 'a', sent).kind).toBe(kind));
});
