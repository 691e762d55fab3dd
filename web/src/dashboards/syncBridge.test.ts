import { afterEach, describe, expect, it } from 'vitest';
import { useAppStore } from '../store/appStore';
import { dashboardSyncHooksFor } from './syncBridge';
import { isDashboardReadOnly, provideDashboardSync } from './syncHooks';

afterEach(() => {
  provideDashboardSync({ hooks: () => ({}), subscribe: () => () => {} });
  useAppStore.setState({ lockMap: new Map() } as never);
});

describe('dashboard sync bridge', () => {
  it('the allowed set takes every id spelling and skips entries without one', async () => {
    const asked: string[] = [];
    const hooks = dashboardSyncHooksFor({
      vaultId: 'v1',
      listNotes: async (v) => (asked.push(v), { notes: [{ docId: 'a' }, { doc_id: 'b' }, { id: 'c' }, { path: 'x.md' }, null as never, { id: 7 }] }),
    });
    expect(hooks.serverVaultId!()).toBe('v1');
    expect([...(await hooks.serverNoteIds!())]).toEqual(['a', 'b', 'c']);
    expect(asked).toEqual(['v1']);
  });

  it('locks of the store and the documents\' states make a dashboard read-only', () => {
    const hooks = dashboardSyncHooksFor({ vaultId: 'v1', listNotes: async () => ({ notes: [] }), docState: (d) => (d === 'gone' ? 'deleted' : undefined) });
    provideDashboardSync({ hooks: () => hooks, subscribe: () => () => {} });
    useAppStore.setState({ lockMap: new Map([['Boards', 'all']]) } as never);
    expect(isDashboardReadOnly('Boards/plan.dash', null, null, 'idle')).toBe(true);
    expect(isDashboardReadOnly('Other/plan.dash', 'gone', null, 'idle')).toBe(true);
    expect(isDashboardReadOnly('Other/plan.dash', 'fine', null, 'idle')).toBe(false);
  });
});
