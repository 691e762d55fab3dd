// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { activateDashboards, wireSyncSession } from './syncSession';
import { dashboardSyncHooks, isDashboardReadOnly } from '../dashboards/syncHooks';

describe('the sync session', () => {
  it('lends dashboards the synced vault\'s hooks until they are taken back; a stale take-back leaves newer ones', () => {
    wireSyncSession();
    const first = activateDashboards({ isLocked: (p) => p === 'a.dash', serverVaultId: () => 'v1' });
    expect([isDashboardReadOnly('a.dash', null, null, 'idle'), dashboardSyncHooks().serverVaultId!()]).toEqual([true, 'v1']);
    const second = activateDashboards({ serverVaultId: () => 'v2' });
    first();
    expect(dashboardSyncHooks().serverVaultId!()).toBe('v2');
    second();
    expect([dashboardSyncHooks().serverNoteIds, isDashboardReadOnly('a.dash', null, null, 'idle')]).toEqual([undefined, false]);
  });
});
