import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../testing/harness';
import { bannerSignals } from '../sync/bannerSignals';
import { provideCoordinator, localCoordinator } from '../sync';
import { provideSyncListeners, syncListeners } from '../sync/listeners';

const { useAppStore } = await import('./appStore');
const { storeSyncListeners, ACCESS_EVENTS_MAX } = await import('./syncActions');

beforeEach(() => {
  installBridge(async () => null);
  provideCoordinator(() => localCoordinator);
  bannerSignals.reset();
  useAppStore.getState().resetSyncState();
  useAppStore.setState({
    vault: { path: '/v', name: 'v', epoch: 1 } as never, syncEnabled: true, accessEvents: [],
    openTabs: ['A/one.md', 'A/two.md', 'b.md'], openNotePath: 'A/two.md', openNoteText: 'x', syncStatus: 'offline',
  });
  provideSyncListeners(storeSyncListeners(useAppStore.setState, useAppStore.getState));
});

describe('the store side of the sync listeners', () => {
  it.each([
    ['deleted', 'A/two.md', 'deleted', '.context/trash/s/A/two.md', ['A/one.md', 'b.md']],
    ['revoked folder', 'A', 'revoked', null, ['b.md']],
  ] as const)('a note removed by a teammate (%s) closes its tabs and the open note', (_n, path, reason, copy, tabs) => {
    syncListeners.noteRemoved({ vaultId: 'V', docId: 'D2', path, reason, trashedTo: copy });
    const s = useAppStore.getState();
    expect(s.openTabs).toEqual(tabs);
    expect(s.openNotePath).toBeNull();
    expect(s.noteRemovedByTeammate).toEqual({ reason, trashedTo: copy });
    expect(bannerSignals.get().noteRemoved).toEqual({ path, reason: reason === 'revoked' ? 'access' : 'deleted' });
    expect(s.accessEvents.map((e) => e.kind)).toEqual(reason === 'revoked' ? ['removed'] : []);
  });

  it('a removal elsewhere leaves the open note and raises no banner', () => {
    syncListeners.noteRemoved({ vaultId: 'V', docId: 'D3', path: 'b.md', reason: 'deleted', trashedTo: null });
    expect(useAppStore.getState().openNotePath).toBe('A/two.md');
    expect(useAppStore.getState().openTabs).toEqual(['A/one.md', 'A/two.md']);
    expect(bannerSignals.get().noteRemoved).toBeNull();
  });

  it('keeps the last 200 access events', () => {
    for (let i = 0; i < ACCESS_EVENTS_MAX + 5; i++) syncListeners.accessGranted({ vaultId: 'V', count: 1, paths: [`n${i}.md`] });
    const ev = useAppStore.getState().accessEvents;
    expect(ev).toHaveLength(ACCESS_EVENTS_MAX);
    expect(ev[0]).toMatchObject({ kind: 'granted', paths: ['n5.md'] });
  });

  it.each([
    ['synced', 'synced', true],
    ['idle', 'offline', false],
    ['no-access', 'no-access', false],
  ])('vault status %s is shown as %s', (given, shown, ready) => {
    syncListeners.vaultStatus(given);
    expect(useAppStore.getState().vaultSyncStatus).toBe(shown);
    expect(useAppStore.getState().vaultReadySeen).toBe(ready);
  });

  it('badges: synced records the time, leaving it clears pending; a run entering error counts once', () => {
    useAppStore.setState({ syncPending: true, lastSyncedAt: null });
    syncListeners.status('synced');
    expect(useAppStore.getState().lastSyncedAt).not.toBeNull();
    syncListeners.activity(true);
    expect(useAppStore.getState().syncPending).toBe(true);
    syncListeners.status('offline');
    expect(useAppStore.getState().syncPending).toBe(false);
    for (const phase of ['uploading', 'error', 'error', 'done', 'error'] as const) syncListeners.progress({ phase, done: 0, total: 1 });
    expect(useAppStore.getState().failedRunToken).toBe(2);
  });

  it('per-note states patch and forget; the registry map feeds the tree', () => {
    syncListeners.docStates({ D1: 'syncing', D2: 'queued' });
    syncListeners.docStates({ D1: 'synced', D2: null });
    expect(useAppStore.getState().docSyncState).toEqual({ D1: 'synced' });
    syncListeners.registryMap(new Map([['a.md', 'D1']]));
    expect(useAppStore.getState().docIdByPath).toEqual({ 'a.md': 'D1' });
  });

  it('a held bulk delete shows its banner; releasing it asks the coordinator and clears both', async () => {
    const release = vi.fn();
    provideCoordinator(() => ({ ...localCoordinator, releaseDeleteDecision: release }));
    syncListeners.structureNotice({ rootMissing: false, pendingDelete: { count: 10 } });
    expect(useAppStore.getState().structureNotice.pendingDelete).toEqual({ count: 10 });
    const held = bannerSignals.get().heldDelete;
    expect(held?.count).toBe(10);
    await held!.release('restore');
    expect(release).toHaveBeenCalledWith('restore');
    expect(bannerSignals.get().heldDelete).toBeNull();
    expect(useAppStore.getState().structureNotice.pendingDelete).toBeNull();
  });

  it('a dismissed pause stays hidden; a new one shows', () => {
    syncListeners.syncPause({ since: 1, until: null, count: 40 });
    expect(bannerSignals.get().syncPaused).toEqual({ count: 40, endsAt: null });
    useAppStore.getState().dismissSyncPause();
    syncListeners.syncPause({ since: 1, until: null, count: 40 });
    expect(bannerSignals.get().syncPaused).toBeNull();
    syncListeners.syncPause({ since: 2, until: null });
    expect(bannerSignals.get().syncPaused).toEqual({ count: null, endsAt: null });
  });

  it('closing the vault resets the sync group', () => {
    syncListeners.docStates({ D1: 'synced' });
    syncListeners.vaultStatus('synced');
    useAppStore.getState().setVault(null);
    const s = useAppStore.getState();
    expect([s.syncEnabled, s.vaultSyncStatus, s.vaultReadySeen, s.docSyncState]).toEqual([false, 'offline', false, {}]);
  });

  it('a listener that throws does not reach the caller', () => {
    provideSyncListeners({ registryChanged: () => { throw new Error('boom'); } });
    expect(() => syncListeners.registryChanged()).not.toThrow();
  });
});

describe('membership and organisation frames', () => {
  it.each([
    ['me', 'U1', 1],
    ['someone else', 'U2', 0],
  ])('a member removed (%s) runs the membership-lost handling %i time(s)', (_n, userId, calls) => {
    const lost = vi.fn(async () => {});
    useAppStore.setState({ session: { user: { id: 'U1' }, activeOrganizationId: 'O1' } as never, handleMembershipLost: lost });
    syncListeners.memberRemoved({ orgId: 'O1', userId, reason: 'removed' });
    expect(lost.mock.calls).toEqual(calls ? [['O1', 'removed']] : []);
  });

  it.each([
    ['a new name', 'O1', { name: 'Neu' }, [{ id: 'O1', name: 'Neu', logo: 'l' }, { id: 'O2', name: 'Two' }], 0],
    ['a logo removed', null, { logo: null }, [{ id: 'O1', name: 'One', logo: null }, { id: 'O2', name: 'Two' }], 0],
    ['another organisation', 'O2', { name: 'X' }, [{ id: 'O1', name: 'One', logo: 'l' }, { id: 'O2', name: 'Two' }], 1],
    ['nothing named', 'O1', {}, [{ id: 'O1', name: 'One', logo: 'l' }, { id: 'O2', name: 'Two' }], 1],
  ] as const)('an organisation change with %s', (_n, orgId, change, orgs, refreshes) => {
    const refreshVault = vi.fn(async () => {});
    useAppStore.setState({
      session: { user: { id: 'U1' }, activeOrganizationId: 'O1' } as never,
      organizations: [{ id: 'O1', name: 'One', logo: 'l' }, { id: 'O2', name: 'Two' }],
      refreshVault,
    });
    syncListeners.orgChanged(orgId, change);
    expect(useAppStore.getState().organizations).toEqual(orgs);
    expect(refreshVault).toHaveBeenCalledTimes(refreshes);
  });
});

describe('the last sync time follows sync activity either way', () => {
  it.each([
    ["a teammate's edit arrives", () => syncListeners.received()],
    ['a run finishes', () => syncListeners.progress({ phase: 'done', done: 3, total: 3 })],
    ['a note reports synced', () => syncListeners.docStates({ D1: 'synced' })],
    ['own edits are confirmed', () => syncListeners.activity(false)],
  ])('%s', (_n, act) => {
    const before = Date.now() - 180_000;
    useAppStore.setState({ lastSyncedAt: before });
    act();
    expect(useAppStore.getState().lastSyncedAt).toBeGreaterThan(before + 170_000);
  });

  it.each([
    ['a run still uploading', () => syncListeners.progress({ phase: 'uploading', done: 1, total: 3 })],
    ['a note only queued', () => syncListeners.docStates({ D1: 'queued' })],
    ['own edits waiting', () => syncListeners.activity(true)],
  ])('%s leaves it', (_n, act) => {
    useAppStore.setState({ lastSyncedAt: 5 });
    act();
    expect(useAppStore.getState().lastSyncedAt).toBe(5);
  });
});
