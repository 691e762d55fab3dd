import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FT, ProjectFiles, SyncRegistry, runProjectSync, startSyncBackground, type FilesDeps } from './projectFiles';
import { setSyncEnabled, syncEnabled } from './projectSync';
import type { SyncProgressEvent } from '../ipc/types';

const me = { organizationId: 'o', userId: 'u', serverUrl: 'http://127.0.0.1:9' };
const P = '00000000-0000-4000-8000-000000000001';
const G1 = '00000000-0000-4000-8000-0000000000a1';
const G2 = '00000000-0000-4000-8000-0000000000a2';
const project = (permission = 'owner') => ({
  id: P, organizationId: 'o', ownerUserId: 'u', title: 'Alpha', revision: 1, permission, createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z',
});

function fake(over: Partial<FilesDeps> = {}) {
  let binding = { projectId: P, root: '/tmp/alpha', generation: G1 };
  const server = new Map([['a.txt', 3]]);
  let progress: ((m: SyncProgressEvent) => void) | null = null;
  let finishSync: ((conflicts: string[]) => void) | null = null;
  const deps: FilesDeps & Record<string, ReturnType<typeof vi.fn>> = {
    session: () => ({ identity: me, token: 't' }),
    project: vi.fn(async () => project()),
    serverFiles: vi.fn(async () => [...server].map(([path, revision]) => ({ path, revision, sha256: 'x' }))),
    getBinding: vi.fn(async () => binding),
    bind: vi.fn(async () => (binding = { ...binding, generation: G2 })),
    localTree: vi.fn(async () => ({ files: [{ path: 'b.txt', size: 1, sha256: 'b' }, { path: 'A.txt', size: 1536, sha256: 'a' }] })),
    readFile: vi.fn(async (_id: string, path: string) => ({ path, content: 'alt', sha256: 'a', size: 3, truncated: false })),
    writeFile: vi.fn(async () => 'new'),
    sync: vi.fn((_id: string, _u: string, _t: string, onProgress: (m: SyncProgressEvent) => void) => {
      progress = onProgress;
      return new Promise((ok) => (finishSync = (conflicts) => ok({ uploaded: 0, downloaded: 0, removed: 0, conflicts, excluded: 0 })));
    }),
    cancelSync: vi.fn(async () => null),
    resolve: vi.fn(async () => null),
    watch: vi.fn(async () => null),
    unwatch: vi.fn(async () => null),
    unwatchAll: vi.fn(async () => null),
    onFilesChanged: vi.fn(async () => () => {}),
    ...over,
  } as never;
  return {
    deps, server,
    rebind: () => (binding = { ...binding, generation: G2 }),
    progress: (m: SyncProgressEvent) => progress!(m),
    finish: (conflicts: string[] = []) => finishSync!(conflicts),
  };
}

describe('project files and sync', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.useRealTimers());

  it('runs a sync only once agreed, shows its progress and conflicts, and queues one more', async () => {
    const f = fake();
    const reg = new SyncRegistry();
    const key = SyncRegistry.key(me, P);
    await expect(runProjectSync(f.deps, reg, me, P)).rejects.toThrow(FT.notEnabled);
    expect(reg.status(key).error).toBe(FT.notEnabled);

    setSyncEnabled(me, P, G1);
    const first = runProjectSync(f.deps, reg, me, P);
    await vi.waitFor(() => expect(f.deps.sync).toHaveBeenCalledTimes(1));
    expect(reg.status(key)).toMatchObject({ busy: true, activity: 'Projektdateien werden abgeglichen' });
    f.progress({ kind: 'progress', completed: 3, total: 10, path: 'a.txt' });
    expect(reg.status(key).activity).toBe('3/10 · a.txt');
    expect(runProjectSync(f.deps, reg, me, P, true)).toBe(first);
    f.finish(['a.txt', 'b.txt']);
    await first;
    expect(reg.status(key)).toMatchObject({ busy: false, activity: '2 Dateikonflikte', error: null });
    await vi.waitFor(() => expect(f.deps.sync).toHaveBeenCalledTimes(2));
    f.finish();
    await vi.waitFor(() => expect(reg.status(key).activity).toBe('Dateien synchronisiert'));
  });

  it('lists local files with the server revisions, and a new folder needs consent again', async () => {
    const f = fake();
    setSyncEnabled(me, P, G1);
    const pf = new ProjectFiles(f.deps, new SyncRegistry());
    pf.setTarget(me, project() as never);
    await vi.waitFor(() => expect(pf.state.files).toHaveLength(2));
    expect(pf.state.files.map((x) => [x.path, x.revision])).toEqual([['A.txt', 3], ['b.txt', 0]]);
    expect(pf.state.enabled).toBe(true);
    await pf.bind();
    expect(pf.state.binding?.generation).toBe(G2);
    expect(syncEnabled(me, P, G1)).toBe(false);
    expect(pf.state.enabled).toBe(false);
    await pf.sync();
    expect(pf.state.consentOpen).toBe(true);
    expect(f.deps.sync).not.toHaveBeenCalled();
    pf.dispose();
  });

  it('saves an edit with the expected hash, and refuses it once the folder was rebound', async () => {
    const f = fake();
    const pf = new ProjectFiles(f.deps, new SyncRegistry());
    pf.setTarget(me, project() as never);
    await vi.waitFor(() => expect(pf.state.binding).not.toBeNull());
    await pf.openFile('A.txt');
    await pf.saveFile('neu');
    expect(f.deps.writeFile).toHaveBeenCalledWith(P, 'A.txt', 'neu', 'a', G1);
    expect(pf.state.editor).toBeNull();
    expect(pf.state.selectedPath).toBe('A.txt');

    await pf.openFile('A.txt');
    f.rebind();
    await expect(pf.saveFile('zwei')).rejects.toThrow(FT.rebound);
    expect(pf.state.binding?.generation).toBe(G2);
    expect(pf.state.fileError).toBe(FT.rebound);
    expect(f.deps.writeFile).toHaveBeenCalledTimes(1);
    pf.dispose();
  });

  it.each([
    ['a view-only project', { project: vi.fn(async () => project('view')) }],
    ['a truncated file', { readFile: vi.fn(async (_: string, path: string) => ({ path, content: 'x', sha256: 'a', size: 9e6, truncated: true })) }],
  ])('refuses to save %s', async (_name, over) => {
    const f = fake(over as Partial<FilesDeps>);
    const pf = new ProjectFiles(f.deps, new SyncRegistry());
    pf.setTarget(me, project() as never);
    await vi.waitFor(() => expect(pf.state.binding).not.toBeNull());
    await pf.openFile('A.txt');
    await expect(pf.saveFile('neu')).rejects.toThrow(FT.readOnlyFile);
    expect(f.deps.writeFile).not.toHaveBeenCalled();
    pf.dispose();
  });

  it('resolves a conflict against the snapshot and refuses one whose server revision moved', async () => {
    const f = fake();
    setSyncEnabled(me, P, G1);
    const reg = new SyncRegistry();
    const pf = new ProjectFiles(f.deps, reg);
    pf.setTarget(me, project() as never);
    await vi.waitFor(() => expect(pf.state.enabled).toBe(true));
    f.server.set('b.txt', 7);
    reg.set(SyncRegistry.key(me, P), { busy: false, activity: '', error: null, summary: { uploaded: 0, downloaded: 0, removed: 0, conflicts: ['a.txt', 'b.txt'], excluded: 0 } });
    await pf.openConflicts();
    await pf.resolve('a.txt', 'local');
    expect(f.deps.resolve).toHaveBeenCalledWith(expect.objectContaining({ path: 'a.txt', choice: 'local', expectedRemoteRevision: 3, expectedGeneration: G1, token: 't' }));
    expect(pf.state.conflicts?.resolved).toEqual(['a.txt']);
    f.server.set('b.txt', 8);
    await pf.resolve('b.txt', 'remote');
    expect(pf.state.conflicts?.error).toBe(FT.conflictGone);
    expect(f.deps.resolve).toHaveBeenCalledTimes(1);
    pf.dispose();
  });

  it('background: a watch event of the enabled generation syncs after the quiet time; cleanup unwatches and cancels', async () => {
    let emit: (e: { projectId: string; generation: string }) => void = () => {};
    const f = fake({ onFilesChanged: vi.fn(async (cb) => ((emit = cb), () => {})) });
    setSyncEnabled(me, P, G1);
    const reg = new SyncRegistry();
    vi.useFakeTimers();
    const stop = startSyncBackground(f.deps, reg, me, [project() as never]);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.deps.watch).toHaveBeenCalledWith(P);
    expect(f.deps.sync).toHaveBeenCalledTimes(1);
    f.finish();
    await vi.advanceTimersByTimeAsync(0);
    emit({ projectId: P, generation: G2 });
    emit({ projectId: P, generation: G1 });
    await vi.advanceTimersByTimeAsync(749);
    expect(f.deps.sync).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.deps.sync).toHaveBeenCalledTimes(2);
    f.finish();
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.deps.unwatch).toHaveBeenCalledWith(P);
    expect(f.deps.cancelSync).toHaveBeenCalledWith(P);
    expect(f.deps.unwatchAll).not.toHaveBeenCalled();
  });
});
