import { beforeEach, describe, expect, it } from 'vitest';
import { useAppStore } from './appStore';
import { readOrgVaults, bindOrgVault } from './preferences';
import { compactTitles, installBridge } from '../testing/harness';

let calls: [string, Record<string, unknown>][];
const V = { path: '/home/u/V', name: 'V', epoch: 3 };

beforeEach(() => {
  calls = [];
  localStorage.clear();
  installBridge(async (cmd: string, a: Record<string, unknown> = {}) => {
    calls.push([cmd, a]);
    if (cmd === 'open_vault') return V;
    if (cmd === 'list_note_titles_compact') return compactTitles([]);
    if (cmd === 'list_children') return [];
    if (cmd === 'delete_vault' && a.path === '/gone') throw 'No such vault';
    return null;
  });
  useAppStore.getState().setVault(null);
});
const names = () => calls.map(([c]) => c);

describe('local vault actions', () => {
  it('opens a folder by path with the switching state and clears it after', async () => {
    const p = useAppStore.getState().openLocalVault('/home/u/V/');
    expect(useAppStore.getState().switchingVault).toEqual({ name: 'V' });
    await p;
    expect(useAppStore.getState().switchingVault).toBeNull();
    expect(useAppStore.getState().vault).toEqual(V);
    expect(names().slice(0, 2)).toEqual(['open_vault', 'peek_vault_stamp']);
  });

  it.each([
    ['an unsynced open vault is closed', V.path, false, true],
    ['a synced open vault stays open', V.path, true, false],
    ['another vault leaves the open one', '/other', false, false],
  ])('removing from recents: %s', async (_n, path, synced, closes) => {
    useAppStore.getState().setVault(V);
    useAppStore.setState({ openFolderIsSynced: synced });
    await useAppStore.getState().removeLocalVault(path);
    expect(calls[0]).toEqual(['remove_recent_vault', { path }]);
    expect(useAppStore.getState().vault === null).toBe(closes);
    expect(names().includes('clear_last_vault')).toBe(closes);
  });

  it('deletes the open vault after closing it and drops its folder binding', async () => {
    bindOrgVault('org-1', V.path);
    bindOrgVault('org-2', '/elsewhere');
    useAppStore.getState().setVault(V);
    const before = useAppStore.getState().recentsVersion;
    await useAppStore.getState().deleteLocalVault(V.path);
    expect(names()).toEqual(['clear_last_vault', 'delete_vault']);
    expect(useAppStore.getState().vault).toBeNull();
    expect(readOrgVaults()).toEqual({ 'org-2': '/elsewhere' });
    expect(useAppStore.getState().recentsVersion).toBeGreaterThan(before);
  });

  it('keeps the binding when the folder could not be deleted', async () => {
    bindOrgVault('org-1', '/gone');
    await expect(useAppStore.getState().deleteLocalVault('/gone')).rejects.toBe('No such vault');
    expect(readOrgVaults()).toEqual({ 'org-1': '/gone' });
  });
});
