import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  KEYS, addKnownMemberships, addRecentIconUpload, bindOrgVault, forgetLastVaultOrg, markInvitesSeen, readAppearanceOverrides,
  readKnownMemberships, readKnownVaults, readLastVaultOrg, readOrgVaults, readRecentIconUploads,
  readSeenInvites, readVaultIconValue, writeKnownVaults,
  writeLastVaultOrg, writeVaultIconValue, INVITES_SEEN_EVENT, VAULT_ICON_EVENT,
} from './preferences';
import { derivedVaultIcon, parseVaultIcon } from './appearance';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

const png = (n: number) => `data:image/png;base64,${'A'.repeat(n)}=`;

describe('vault and server preferences', () => {
  it('binding a folder to one organisation takes it from every other', () => {
    localStorage.setItem(KEYS.orgVaults, JSON.stringify({ A: '/v/F', C: '/v/G', bad: 3 }));
    expect(bindOrgVault('B', '/v/F')).toEqual({ C: '/v/G', B: '/v/F' });
    expect(readOrgVaults()).toEqual({ C: '/v/G', B: '/v/F' });
  });

  it.each([
    ['[1,2]', {}], ['{oops', {}], ['{"A":"/x","B":""}', { A: '/x' }],
  ])('organisation folders stored as %s read as %o', (raw, want) => {
    localStorage.setItem(KEYS.orgVaults, raw);
    expect(readOrgVaults()).toEqual(want);
  });

  it('known vaults fall back to the key without a server address', () => {
    localStorage.setItem(KEYS.knownVaults, JSON.stringify([{ id: 'o1', name: 'Team', extra: 1 }, { id: 5 }]));
    expect(readKnownVaults('https://s')).toEqual([{ id: 'o1', name: 'Team' }]);
    writeKnownVaults('https://s', [{ id: 'o2', name: 'Other' }]);
    expect(readKnownVaults('https://s')).toEqual([{ id: 'o2', name: 'Other' }]);
    expect(localStorage.getItem('context.knownVaults:https://s')).toBe('[{"id":"o2","name":"Other"}]');
  });

  it('the remembered organisation is cleared only when it is the one forgotten', () => {
    writeLastVaultOrg('A');
    forgetLastVaultOrg('B');
    expect(readLastVaultOrg()).toBe('A');
    forgetLastVaultOrg('A');
    expect(readLastVaultOrg()).toBeNull();
  });

  it('memberships are kept per server (trailing slashes ignored) and user, without repeats', () => {
    addKnownMemberships('https://s//', 'u1', ['o1', 'o2']);
    expect(addKnownMemberships('https://s', 'u1', ['o2', 'o3'])).toEqual(['o1', 'o2', 'o3']);
    expect(JSON.parse(localStorage.getItem(KEYS.knownMemberships)!)).toEqual({ 'https://s|u1': ['o1', 'o2', 'o3'] });
    expect(readKnownMemberships('https://s', 'u2')).toEqual([]);
  });

  it('seen invitations are merged and announced', () => {
    const heard: unknown[] = [];
    const on = (e: Event) => heard.push((e as CustomEvent).detail);
    window.addEventListener(INVITES_SEEN_EVENT, on);
    markInvitesSeen(['i1']);
    markInvitesSeen(['i1', 'i2']);
    window.removeEventListener(INVITES_SEEN_EVENT, on);
    expect(readSeenInvites()).toEqual(['i1', 'i2']);
    expect(heard).toEqual([['i1'], ['i1', 'i2']]);
  });
});

describe('vault icons', () => {
  it('keeps at most 8 image uploads, newest first, without repeats, and announces each change', () => {
    const heard = vi.fn();
    window.addEventListener(VAULT_ICON_EVENT, heard);
    for (let i = 1; i <= 9; i++) addRecentIconUpload(png(i * 4));
    addRecentIconUpload(png(12));
    addRecentIconUpload('preset:book:violet');
    window.removeEventListener(VAULT_ICON_EVENT, heard);
    expect(readRecentIconUploads()).toEqual([12, 36, 32, 28, 24, 20, 16, 8].map(png));
    expect(heard).toHaveBeenCalledTimes(10);
  });

  it('drops foreign and oversized entries on read', () => {
    localStorage.setItem(KEYS.vaultIconUploads, JSON.stringify([png(4), 'data:image/gif;base64,R0=', png(98_400), png(4), 7]));
    expect(readRecentIconUploads()).toEqual([png(4)]);
  });

  it('a preset with an unknown icon name is no icon, and the vault shows its derived preset', () => {
    writeVaultIconValue('/v/Notes', 'preset:unicorn:violet');
    const shown = parseVaultIcon(readVaultIconValue('/v/Notes')) ?? derivedVaultIcon('/v/Notes');
    expect(shown).toEqual(derivedVaultIcon('/v/Notes'));
  });
});

describe('appearance writes and migration', () => {
  it.each([
    [{ user: 'u1', keys: { 'context.automaticItemColors:u1': 'off' } }, { autoColors: false }],
    [{ user: 'u1', keys: { 'context.automaticItemColors:u2': 'off' } }, {}],
    [{ user: null, keys: { 'context.automaticItemColors:u2': 'off' } }, { autoColors: false }],
    [{ user: null, keys: { 'context.automaticItemColors:local': 'on', 'context.propertiesMode': 'source' } }, { properties: 'source' }],
  ])('migrates %o', ({ user, keys }, want) => {
    for (const [k, v] of Object.entries(keys)) localStorage.setItem(k, v);
    expect(readAppearanceOverrides(user)).toEqual(want);
  });

});
