// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EMPTY_SHA256 } from '../files';
import { pushClosedAppEdits, type ClosedAppDeps } from './closedAppEdits';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('closed-app pass', () => {
  function deps(over: Partial<ClosedAppDeps> = {}) {
    const bases: [string, string][] = [];
    const queued: string[] = [];
    const files: Record<string, string> = { 'a.md': 'same', 'b.md': 'file', 'c.md': 'x' };
    const docs: Record<string, string> = { a: 'same', b: 'doc' };
    const d: ClosedAppDeps = {
      isLive: () => true,
      isCurrent: () => true,
      mappedNotes: () => [],
      listDiskDrift: async () => [
        { docId: 'a', relPath: 'a.md', fileHash: 'h1' },
        { docId: 'b', relPath: 'b.md', fileHash: 'h2' },
        { docId: 'c', relPath: 'c.md', fileHash: 'h3' },
        { docId: 'e', relPath: 'e.md', fileHash: EMPTY_SHA256 },
      ],
      openDocId: () => null,
      failedPermanently: () => false,
      mayEdit: async () => true,
      docText: async (id) => {
        if (!(id in docs)) throw new Error('unreadable');
        return docs[id];
      },
      fileText: async (p) => files[p],
      setDiskBase: async (id, h) => void bases.push([id, h]),
      sha256: (t) => `sha(${t})`,
      enqueue: (items) => queued.push(...items.map((i) => i.docId)),
      whenQueueDrained: async () => {},
      log: () => {},
      ...over,
    };
    return { d, bases, queued };
  }

  it('records only the base of an equal note, queues a differing one, skips an unreadable one', async () => {
    vi.useRealTimers();
    const { d, bases, queued } = deps();
    const r = await pushClosedAppEdits(d);
    expect(r).toEqual({ drifted: 4, queued: 1, skipped: 2, readOnly: 0, converged: 1, chunks: 1 });
    expect(bases).toEqual([['a', 'sha(same)']]);
    expect(queued).toEqual(['b']);
  });

  it('stops when locks cannot be read', async () => {
    vi.useRealTimers();
    const lines: string[] = [];
    const { d, queued } = deps({ isReadOnlyPath: () => { throw new Error('boom'); }, log: (l) => lines.push(l) });
    await pushClosedAppEdits(d);
    expect(queued).toEqual([]);
    expect(lines).toEqual(['closed-app edits: could not read locks, pushing nothing (boom)']);
  });
});
