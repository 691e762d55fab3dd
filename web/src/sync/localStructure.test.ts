// @vitest-environment node
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { closedAppNotice, LocalStructure, refusedBulkMessage, type LocalStructureDeps } from './localStructure';
import { ManualTimers } from './testing/standIn';

const sha = (t: string) => createHash('sha256').update(t).digest('hex');

function setup(n: number, o: { live?: () => boolean; root?: string; pushed?: boolean } = {}) {
  const t = new ManualTimers();
  const disk = new Map(Array.from({ length: n }, (_, k) => [`n/${k}.md`, `text ${k}`]));
  const mapping = new Map(Array.from({ length: n }, (_, k) => [`n/${k}.md`, `d${k}`]));
  const texts = new Map(Array.from({ length: n }, (_, k) => [`d${k}`, `text ${k}`]));
  const out = { deleted: [] as string[], renamed: [] as string[], errors: [] as string[], failures: [] as string[], pulls: [] as string[], sends: [] as string[], notices: 0 };
  const d: LocalStructureDeps = {
    live: () => o.live?.() ?? true,
    mappedDocId: (p) => mapping.get(p) ?? null,
    mappedCount: () => mapping.size,
    isMappedFolder: (p) => [...mapping.keys()].some((m) => m.startsWith(`${p}/`)),
    mappedUnder: (f) => [...mapping].filter(([p]) => p.startsWith(`${f}/`)).map(([relPath, docId]) => ({ docId, relPath })),
    folderExists: async (f) => [...disk.keys()].some((p) => p.startsWith(`${f}/`)),
    isPushed: () => o.pushed ?? true,
    isOwnMove: () => false,
    consumeMaterialized: () => false,
    isAttachmentPath: () => false,
    forgetHeldRefusal: () => {},
    noteExists: async (p) => disk.has(p),
    vaultRootState: async () => o.root ?? 'dir',
    docText: (id) => texts.get(id) ?? '',
    sha256Text: async (s) => sha(s),
    fileSha: async (p) => (disk.has(p) ? sha(disk.get(p)!) : null),
    renameOnServer: async (a, b) => (out.renamed.push(`${a} → ${b}`), true),
    rebind: async () => {},
    deleteOnServer: async (paths) => paths.map((path) => (out.deleted.push(path), { path, status: 'deleted' })),
    restoreRefusedDelete: async () => {},
    recordFailure: (p, _id, r) => void out.failures.push(`${p}: ${r}`),
    queueSend: (id) => void out.sends.push(`send ${id}`),
    forgetSendHolds: (id) => void out.sends.push(`forget ${id}`),
    forgetDoc: () => {},
    pathChanged: () => {},
    pull: (r) => void out.pulls.push(r),
    log: () => {},
    showError: (m) => void out.errors.push(m),
    notice: () => void out.notices++,
  };
  const s = new LocalStructure(d, { timers: t });
  const remove = (...paths: string[]) => {
    for (const p of paths) disk.delete(p);
    s.handleLocalFilesChanged(paths.map((path) => ({ path, kind: 'removed', isFile: true })));
  };
  const add = (path: string, text: string) => {
    disk.set(path, text);
    s.handleLocalFilesChanged([{ path, kind: 'modified', isFile: true }]);
  };
  const drain = async () => {
    t.advance(2_500);
    await s.settled();
  };
  return { s, disk, out, remove, add, drain };
}

const range = (a: number, b: number) => Array.from({ length: b - a }, (_, k) => `n/${a + k}.md`);

describe('local structure drains', () => {
  // a note whose last send failed waits minutes for its next: an edit made outside goes now
  it.each([
    ['changed by another program: what held its send back goes, then it is queued', false, ['forget d1', 'send d1']],
    ['written by the app itself: left alone', true, []],
  ])('a closed note %s', (_n, unchanged, sends) => {
    const { s, out } = setup(3);
    s.handleLocalFilesChanged([{ path: 'n/1.md', kind: 'modified', isFile: true, unchanged }]);
    expect(out.sends).toEqual(sends);
  });

  it('10 of 30 deleted at once are held for the team', async () => {
    const w = setup(30);
    w.remove(...range(0, 10));
    await w.drain();
    expect(w.out.deleted).toEqual([]);
    expect(w.s.pendingDeleteDecision()).toHaveLength(10);
    expect(w.out.notices).toBe(1);
  });

  it('10 of 30 deleted while the channel dropped are refused, never deleted', async () => {
    let live = true;
    const w = setup(30, { live: () => live });
    w.remove(...range(0, 10));
    live = false;
    await w.drain();
    expect(w.out.errors).toEqual([refusedBulkMessage(10)]);
    expect(w.out.failures).toHaveLength(10);
  });

  it.each([
    ['rename by equal text', 'n/0.md', 'moved.md', 'text 0', ['n/0.md → moved.md'], []],
    ['same name, other text → delete plus new note', 'n/0.md', 'elsewhere/0.md', 'something else', [], ['n/0.md']],
  ])('%s', async (_, from, to, text, renamed, deleted) => {
    const w = setup(30);
    w.remove(from);
    w.add(to, text);
    await w.drain();
    expect(w.out.renamed).toEqual(renamed);
    expect(w.out.deleted).toEqual(deleted);
  });

  it('a note back before the drain is not deleted; an unconfirmed one never is', async () => {
    const w = setup(30);
    w.remove('n/1.md');
    w.disk.set('n/1.md', 'text 1');
    await w.drain();
    expect(w.out.deleted).toEqual([]);
    const u = setup(30, { pushed: false });
    u.remove('n/2.md');
    await u.drain();
    expect(u.out.deleted).toEqual([]);
  });

  it('a missing vault folder pauses: nothing deleted, nothing pulled', async () => {
    const w = setup(30, { root: 'missing' });
    w.remove('n/3.md');
    await w.drain();
    expect(w.s.isVaultRootMissing()).toBe(true);
    expect(w.out.deleted).toEqual([]);
    expect(w.out.pulls).toEqual([]);
    w.remove('n/4.md');
    expect(w.out.pulls).toEqual([]);
  });

  it('a folder renamed on disk with its notes unchanged is one folder move; no note is deleted', async () => {
    const w = setup(30);
    const moved = [...w.disk].filter(([p]) => p.startsWith('n/'));
    for (const [p, t] of moved) {
      w.disk.delete(p);
      w.disk.set(p.replace('n/', 'm/'), t);
    }
    w.s.handleLocalFilesChanged([{ path: 'n', kind: 'removed', isFile: false }, ...moved.map(([p]) => ({ path: p, kind: 'removed', isFile: true }))]);
    w.s.handleLocalFilesChanged([{ path: 'm', kind: 'modified', isFile: false }, ...moved.map(([p]) => ({ path: p.replace('n/', 'm/'), kind: 'modified', isFile: true }))]);
    await w.drain();
    expect(w.out.renamed).toEqual(['n → m']);
    expect(w.out.deleted).toEqual([]);
    expect(w.s.pendingDeleteDecision()).toEqual([]);
  });
});

describe('the closed-app changes notice', () => {
  it.each([
    [{ missing: 2, appeared: 3 }, true],
    [{ missing: 2, appeared: 0 }, false],
    [{ missing: 0, appeared: 3 }, false],
    [null, false],
  ])('a first pass that found %o raises it: %s', (found, raised) => {
    const notices: unknown[] = [];
    const log: string[] = [];
    expect(closedAppNotice(found, (t) => log.push(t), () => notices.push('raised'))).toBe(raised);
    expect(notices).toEqual(raised ? ['raised'] : []);
    expect(log).toEqual(raised ? ['Files changed while ORLA Quill was closed: 2 known notes were missing and 3 new files appeared'] : []);
  });
});
