// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import { isDashboardReadOnly, provideDashboardSync, type DashboardSyncHooks } from './syncHooks';
import { storeHost } from './storeHost';

const useHooks = (h: Partial<DashboardSyncHooks>) => provideDashboardSync({ hooks: () => h, subscribe: () => () => {} });
afterEach(() => useHooks({}));

describe('dashboard read-only rule', () => {
  // [case, hooks, note id, open note id, open note status, read-only]
  it.each([
    ['local vault, open note writable', {}, 'd1', 'd1', 'local only', false],
    ['open note view-only', {}, 'd1', 'd1', 'read-only', true],
    ['another note’s status does not count', {}, 'd1', 'd2', 'no-access', false],
    ['a lock covers the path', { isLocked: (p: string) => p === 'a.html' }, 'd1', 'd1', 'synced', true],
    ['a lock elsewhere', { isLocked: (p: string) => p === 'b.html' }, 'd1', 'd1', 'synced', false],
    ['the note’s own state, not open', { docState: (id: string) => (id === 'd1' ? 'deleted' : undefined) }, 'd1', 'd2', 'synced', true],
    ['the note’s own state wins over the open status', { docState: () => 'synced' }, 'd1', 'd1', 'read-only', false],
  ])('%s', (_name, hooks, id, openId, status, readOnly) => {
    useHooks(hooks);
    expect(isDashboardReadOnly('a.html', id, openId, status)).toBe(readOnly);
  });

  it('hands the server list to the page channel only while the hooks are set', async () => {
    const host = storeHost();
    useHooks({ serverNoteIds: async () => new Set(['d1']), serverVaultId: () => 'v1' });
    expect([...(await host.serverNoteIds!())]).toEqual(['d1']);
    expect(host.serverVaultId!()).toBe('v1');
    useHooks({});
    await expect(host.serverNoteIds!()).rejects.toThrow('Vault access unavailable');
    expect(host.serverVaultId!()).toBe(null);
  });
});
