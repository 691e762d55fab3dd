// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { dismissNotice, showNotice, subscribeNotices, type Notice } from '../sync/notices';
import { scopes } from '../sync/scope';
import { seamOf } from '../testSeam';

const writeNote = vi.fn();
const writeNoteEncoded = vi.fn();
const readNote = vi.fn();
// A large note's read on open goes by its own call (the page's fetch), with the same answer.
const readLargeNote = vi.fn((...a: unknown[]) => readNote(...a));
const fileStat = vi.fn();
vi.mock('../ipc/commands', async (orig) => ({
  ...(await orig<typeof import('../ipc/commands')>()),
  writeNote: (...a: unknown[]) => writeNote(...a),
  writeNoteEncoded: (...a: unknown[]) => writeNoteEncoded(...a),
  readNote: (...a: unknown[]) => readNote(...a),
  readLargeNote: (...a: unknown[]) => readLargeNote(...a),
  fileStat: (...a: unknown[]) => fileStat(...a),
}));
const { writeNoteArgs } = await import('../ipc/commands');
const { symlinkPaths, vaultBridgeIoFor } = await import('./vaultIo');
const vaultBridgeIo = vaultBridgeIoFor({ vault: scopes.current, showNotice, dismissNotice });
const { HANDOVER_MIN, readNoteToOpen } = await import('./handover');

let shown: Notice[] = [];
beforeEach(() => {
  seamOf('notices').reset();
  subscribeNotices((l) => (shown = l));
  scopes.begin('', '/v', 1);
  writeNote.mockReset();
});

describe('vault bridge IO', () => {
  it('one failure notice per path, a long reason cut, then "Saved" on recovery', () => {
    const io = vaultBridgeIo();
    const long = 'x'.repeat(200);
    io.onWriteFailed!('dir/a.md', new Error(long), 1);
    io.onWriteFailed!('dir/a.md', new Error('again'), 2);
    expect(shown.map((n) => n.text)).toEqual([
      `Couldn't save "a.md" to disk — ${'x'.repeat(157)}…. Your text is kept and the save will be retried.`,
    ]);
    expect(shown[0].tone).toBe('error');
    io.onWriteRecovered!('dir/a.md');
    expect(shown.map((n) => n.text)).toEqual(['Saved "a.md"']);
    io.onWriteRecovered!('dir/a.md');
    expect(shown).toHaveLength(1);
  });

  it('symbolic-link refusals are listed until a write succeeds, and not in another vault', async () => {
    const io = vaultBridgeIo();
    writeNote.mockRejectedValueOnce(new Error('refusing to write through a Symbolic Link'));
    await expect(io.writeFileAtomic('B.md', 't', 'd2', null)).rejects.toThrow();
    writeNote.mockRejectedValueOnce(new Error('symbolic link'));
    await expect(io.writeFileAtomic('a.md', 't', 'd1', null)).rejects.toThrow();
    expect(symlinkPaths()).toEqual([{ path: 'B.md', docId: 'd2' }, { path: 'a.md', docId: 'd1' }]);
    writeNote.mockResolvedValueOnce('written');
    expect(await io.writeFileAtomic('a.md', 't', 'd1', null)).toBe('written');
    expect(symlinkPaths()).toEqual([{ path: 'B.md', docId: 'd2' }]);
    scopes.begin('', '/other', 2);
    vaultBridgeIo();
    expect(symlinkPaths()).toEqual([]);
  });

  it('a large save sends its text to the worker once, for its hash and a body equal to the plain arguments', async () => {
    // The worker module run in this thread behind a stand-in for the Worker class.
    const posted: unknown[] = [];
    const listeners: ((e: { data: unknown }) => void)[] = [];
    const scope = { postMessage: (data: unknown) => queueMicrotask(() => listeners.forEach((l) => l({ data }))), onmessage: null as null | ((e: { data: unknown }) => void) };
    vi.stubGlobal('self', scope);
    await import('./sha256.worker');
    vi.stubGlobal('Worker', class {
      addEventListener(type: string, l: (e: { data: unknown }) => void) {
        if (type === 'message') listeners.push(l);
      }
      postMessage(data: unknown) {
        posted.push(data);
        scope.onmessage!({ data });
      }
    });
    const io = vaultBridgeIo();
    const text = 'a "quoted" \\ back\nslash, ü and 🙂\n'.repeat(12_000);
    const path = 'dir/"odd" ü.md';
    writeNoteEncoded.mockResolvedValue('written');
    const hash = io.sha256(text);
    expect(await io.writeFileAtomic(path, text, 'd1', 'abc')).toBe('written');
    const plain = await (await import('node:crypto')).createHash('sha256').update(text).digest('hex');
    expect(await hash).toBe(plain);
    expect(posted).toHaveLength(1);
    const body = await (writeNoteEncoded.mock.calls[0][0] as Blob).text();
    expect(body).toBe(JSON.stringify(writeNoteArgs(path, text, 1, 'd1', 'abc')));
    vi.unstubAllGlobals();
  });

  // The store's read on open and the bridge's read that follows: the file crosses once while its stamp holds.
  it.each([
    ['a large note, unchanged', HANDOVER_MIN, 'same', 'a.md', 1, ['store', 'store']],
    ['a large note changed after the store read it', HANDOVER_MIN, 'changed', 'a.md', 1, ['store', 'disk']],
    ['a large note whose stamp cannot be read', HANDOVER_MIN, 'fails', 'a.md', 1, ['store', 'disk']],
    ['a small note', HANDOVER_MIN - 1, 'same', 'a.md', 1, ['store', 'disk']],
    ['another note', HANDOVER_MIN, 'same', 'b.md', 1, ['store', 'disk']],
    ['the same note in another vault epoch', HANDOVER_MIN, 'same', 'a.md', 2, ['store', 'disk']],
  ])('open reads once: %s', async (_n, size, later, path, epoch, want) => {
    readNote.mockReset();
    readLargeNote.mockClear();
    fileStat.mockReset();
    const stored = 's'.repeat(size);
    readNote.mockResolvedValueOnce(stored).mockResolvedValue('d'.repeat(size));
    const stat = { size, modified: 10, created: 5 };
    fileStat.mockResolvedValueOnce(stat);
    if (later === 'same') fileStat.mockResolvedValue(stat);
    else if (later === 'changed') fileStat.mockResolvedValue({ ...stat, modified: 11 });
    else fileStat.mockRejectedValue(new Error('gone'));
    const first = await readNoteToOpen('a.md', 1);
    expect(readLargeNote).toHaveBeenCalledTimes(size >= HANDOVER_MIN ? 1 : 0);
    scopes.begin('', '/v', epoch);
    const second = await vaultBridgeIo().readFile(path);
    const who = (t: string) => (t === stored ? 'store' : 'disk');
    expect([who(first), who(second)]).toEqual(want);
    expect(readNote).toHaveBeenCalledTimes(want.filter((w) => w === 'disk').length + 1);
    // Taken once: a later read goes to the file.
    readNote.mockClear();
    await vaultBridgeIo().readFile(path);
    expect(readNote).toHaveBeenCalledTimes(1);
  });
});

