// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetNoticesForTests, subscribeNotices, type Notice } from '../../sync/notices';
import { scopes } from '../../sync/scope';

const writeNote = vi.fn();
vi.mock('../../ipc/commands', async (orig) => ({ ...(await orig<typeof import('../../ipc/commands')>()), writeNote: (...a: unknown[]) => writeNote(...a) }));
const { symlinkPaths, vaultBridgeIo } = await import('./vaultIo');

let shown: Notice[] = [];
beforeEach(() => {
  resetNoticesForTests();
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
});
