// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../store/appStore';
import { homeItems, vaultPinItems } from './sharedMenus';

const DOC = 'doc-1';
const state = (role: string | null, syncEnabled: boolean, appearance: object | null) => useAppStore.setState({
  session: { user: { id: 'me' }, activeOrganizationId: role ? 'o1' : null } as never,
  organizations: role ? [{ id: 'o1', name: 'Lab', role }] as never : [],
  syncEnabled, vaultAppearance: appearance as never,
});
const labels = (items: { label: string; checked?: boolean }[]) => items.map((i) => i.label + (i.checked ? ' ✓' : ''));

beforeEach(() => state(null, false, null));

describe('tree pin and home menus', () => {
  it.each([
    ['local vault', null, false, null, [], ['Set as my home']],
    ['member of a synced vault', 'member', true, null, [], ['Set as my home']],
    ['admin, sync off', 'admin', false, null, [], ['Set as my home']],
    ['admin', 'admin', true, null, ['For everyone'], ['Set as my home', 'Set as vault home']],
    ['owner, pinned and the vault Home', 'owner', true, { pinnedItems: [{ kind: 'note', docId: DOC }], homeDocId: DOC },
      ['For everyone ✓'], ['Set as my home', 'Unset vault Home for everyone']],
  ] as const)('%s', (_, role, synced, appearance, pins, home) => {
    state(role, synced, appearance);
    expect(labels(vaultPinItems({ kind: 'note', docId: DOC }))).toEqual(pins);
    expect(labels(homeItems('a.md', DOC, null, () => {}))).toEqual(home);
  });

  it('the personal Home offers the vault Home instead when there is one, and clears it', () => {
    const set = vi.fn();
    expect(labels(homeItems('a.md', DOC, DOC, set))).toEqual(['Unset my Home']);
    state('member', true, { homeDocId: 'doc-2' });
    const [item] = homeItems('a.md', DOC, DOC, set);
    expect(item.label).toBe('Use vault Home instead');
    item.onSelect!();
    expect(set).toHaveBeenCalledWith(null);
  });

  it('the vault entries call the store with the row', () => {
    const toggleVaultPin = vi.fn(async () => {});
    const setVaultHome = vi.fn(async () => {});
    state('owner', true, null);
    useAppStore.setState({ toggleVaultPin, setVaultHome } as never);
    vaultPinItems({ kind: 'folder', path: 'Projects' })[0].onSelect!();
    homeItems('Notes/a.md', DOC, null, () => {})[1].onSelect!();
    expect(toggleVaultPin).toHaveBeenCalledWith({ kind: 'folder', path: 'Projects' });
    expect(setVaultHome).toHaveBeenCalledWith('Notes/a.md');
  });
});
