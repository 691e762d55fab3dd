import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from './appStore';
import { compactTitles, installBridge } from '../testing/harness';
import { ApiClient, SessionManager, type SessionCommands } from '../server';
import { insideVaultsRoot } from './account/context';
import { rememberNoteLink } from './noteLinks';
import { decideLanding, decideMissingFolder, decideTurnOnSync, freeFolderName, invitationErrorText, EXPIRED_INVITATION } from './accountDecisions';
import { provideNoteBridges } from '../bridge';
import { REVIEW_RECORD_PREFIX } from '../sync/review';
import { subscribeNotices, type Notice } from '../sync/notices';
import { seamOf } from '../testSeam';

type Answer = (path: string, init: RequestInit) => Response | Promise<Response>;
const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
let calls: [string, Record<string, unknown>][];
let notices: Notice[];

function serveWith(answer: Answer, keychain = new Map<string, string>(), stored = 'http://s') {
  const cmds: SessionCommands = {
    getServerUrl: async () => stored,
    setServerUrl: async (u) => void (stored = u),
    keychainGet: async (k) => keychain.get(k) ?? null,
    keychainSet: async (k, v) => void keychain.set(k, v),
    keychainDelete: async (k) => void keychain.delete(k),
    googleOauthListen: async () => ({ port: 1, state: 's' }),
    googleOauthAwait: async () => 'c',
    googleOauthReturnToApp: async () => null,
    openUrl: async () => null,
  };
  const api = new ApiClient({ baseUrl: 'http://d', fetchImpl: async (url, init = {}) => answer(new URL(url).pathname, init) });
  seamOf('session manager').standIn(new SessionManager({ api, commands: cmds, defaultUrl: 'http://d' }));
  return { api, keychain };
}

/** Signed in, with no organisation listed, and the team's vault folder open. */
async function signedInOnTeamVault() {
  serveWith(async (path) => {
    if (path === '/api/auth/get-session') return json(200, { user: { id: 'u' }, session: { activeOrganizationId: null } });
    if (path === '/api/auth/organization/list') return json(200, []);
    return json(200, {});
  }, new Map([['session-v2:http://s', 't']]));
  await useAppStore.getState().initAuth();
  useAppStore.getState().setVault({ path: '/vaults/team', name: 'team', epoch: 1 });
}

beforeEach(() => {
  calls = [];
  localStorage.clear();
  seamOf('account').reset();
  seamOf('notices').reset();
  subscribeNotices((l) => (notices = l));
  installBridge(async (cmd: string, a: Record<string, unknown> = {}) => {
    calls.push([cmd, a]);
    if (cmd === 'list_note_titles_compact') return compactTitles([]);
    if (cmd === 'list_children' || cmd === 'list_vaults_root_dirs') return [];
    return null;
  });
  useAppStore.getState().setVault(null);
  useAppStore.setState({ session: null, authStatus: 'unknown', organizations: [], authError: null, authPrompt: null });
});

describe('account decisions', () => {
  const base = { orgIds: ['a', 'b'], requestedOrgId: null, joining: false, openVaultPath: null, bindings: {}, activeOrgId: null, rememberedOrgId: null, stampedOrgId: null };
  it.each([
    ['joining with a code', { joining: true, activeOrgId: 'a' }, { kind: 'nothing' }],
    ['a requested organisation', { requestedOrgId: 'b', activeOrgId: 'a' }, { kind: 'switch', orgId: 'b' }],
    ['an open vault bound to the active one', { openVaultPath: '/v', bindings: { a: '/v' }, activeOrgId: 'a' }, { kind: 'enable-sync' }],
    ['an open vault stamped for another', { openVaultPath: '/v', stampedOrgId: 'b', activeOrgId: 'a' }, { kind: 'switch', orgId: 'b' }],
    ['an open vault of nobody', { openVaultPath: '/v', activeOrgId: 'a' }, { kind: 'stay-local' }],
    ['the remembered one without an active', { rememberedOrgId: 'b' }, { kind: 'switch', orgId: 'b' }],
    ['the first one', {}, { kind: 'switch', orgId: 'a' }],
    ['no organisations', { orgIds: [] }, { kind: 'nothing' }],
  ])('landing: %s', (_n, patch, out) => {
    expect(decideLanding({ ...base, ...patch })).toEqual(out);
  });

  it.each([
    ['a foreign stamp', { stampedOrgId: 'x' }, { kind: 'blocked-foreign', orgId: 'x' }],
    ['a stamp of a stopped vault', { stampedOrgId: 'x', stoppedOrgIds: ['x'] }, { kind: 'create-vault' }],
    ['bound and active', { boundOrgId: 'a', activeOrgId: 'a' }, { kind: 'retry-active', orgId: 'a' }],
    ['stamped and mine', { stampedOrgId: 'b', activeOrgId: 'a' }, { kind: 'switch', orgId: 'b' }],
    ['nothing at all', {}, { kind: 'create-vault' }],
  ])('turning sync on: %s', (_n, patch, out) => {
    expect(decideTurnOnSync({ stampedOrgId: null, boundOrgId: null, orgIds: ['a', 'b'], activeOrgId: null, stoppedOrgIds: [], ...patch })).toEqual(out);
  });

  it.each([
    ['Team Notes!', [], 'team-notes'],
    ['Team Notes!', ['team-notes'], 'team-notes-2'],
    ['!!!', [], 'vault'],
    ['Ünï', ['n', 'N-2'], 'n-3'],
  ])('folder name of %j taken %j', (name, taken, out) => {
    expect(freeFolderName(name, taken)).toBe(out);
  });

  it.each([
    ['You are not the recipient of the invitation', 'a@x', 'b@x', 'This invitation was sent to a@x, but you\'re signed in as b@x. Sign out and sign in with a@x, or ask your admin to invite b@x instead.'],
    ['not the recipient of the invitation', null, 'b@x', "This invitation was sent to a different email address than the one you're signed in with. Sign out and sign in with the invited address, or ask your admin to invite this one instead."],
    ['Invitation not found', null, null, EXPIRED_INVITATION],
    ['', null, null, EXPIRED_INVITATION],
    ['Server sad', null, null, 'Server sad'],
  ])('invitation error %j', (msg, invited, me, out) => {
    expect(invitationErrorText(msg, invited, me)).toBe(out);
  });
});

describe('account actions', () => {
  it('two quick server changes: only the second lands', async () => {
    let releaseFirst!: () => void;
    const gate = new Promise<void>((r) => (releaseFirst = r));
    const keychain = new Map([['session-v2:http://one', 't1'], ['session-v2:http://two', 't2']]);
    const { api } = serveWith(async (path, init) => {
      const auth = (init.headers as Record<string, string>).Authorization;
      if (path === '/api/auth/get-session') {
        if (auth === 'Bearer t1') await gate;
        return json(200, { user: { id: auth === 'Bearer t1' ? 'u1' : 'u2' }, session: {} });
      }
      return json(200, []);
    }, keychain);
    const first = useAppStore.getState().setServerUrl('http://one');
    const second = useAppStore.getState().setServerUrl('http://two');
    await second;
    releaseFirst();
    await first;
    expect(useAppStore.getState().session?.user.id).toBe('u2');
    expect(api.getBaseUrl()).toBe('http://two');
  });

  it('a failed flush before sign-out keeps a recovery copy and still signs out', async () => {
    const { keychain } = serveWith(async () => json(200, {}), new Map([['session-v2:http://d', 't']]));
    provideNoteBridges({ flush: async () => Promise.reject(new Error('disk full')), flushBeforeReload: async () => {}, closeDoc: async () => false, editingDoc: () => null, fileChanged: () => {}, loadAhead: () => null });
    useAppStore.getState().setVault({ path: '/v', name: 'v', epoch: 2 });
    useAppStore.setState({ openNotePath: 'a.md', openNoteText: 'unsaved words', session: { user: { id: 'u' }, activeOrganizationId: null }, authStatus: 'signed-in' });
    await useAppStore.getState().signOut();
    provideNoteBridges(null);
    const copy = calls.find(([c]) => c === 'write_trash_copy');
    expect(copy?.[1]).toMatchObject({ path: 'a.md', content: 'unsaved words', expectedEpoch: 2 });
    expect(notices.at(-1)?.tone).toBe('error');
    expect(notices.at(-1)?.text).toContain('a.md');
    expect(keychain.size).toBe(0);
    expect(useAppStore.getState().authStatus).toBe('signed-out');
  });

  it('a refused session while signed out changes nothing', () => {
    useAppStore.setState({ authStatus: 'signed-out', authError: 'x' });
    useAppStore.getState().handleSessionExpired();
    expect(useAppStore.getState()).toMatchObject({ authStatus: 'signed-out', authError: 'x' });
  });

  it('a signed-out start with a note link asks to sign in and says why', async () => {
    serveWith(async () => json(401, {}));
    rememberNoteLink('roverazer://note/o/d');
    await useAppStore.getState().initAuth();
    expect(useAppStore.getState()).toMatchObject({ authStatus: 'signed-out', authPrompt: 'note-link' });
    expect(notices.at(-1)?.text).toBe('Sign in to open this shared note — it will open right after you sign in');
  });

  it('a connect link never switches by itself', () => {
    serveWith(async () => json(200, {}));
    useAppStore.getState().promptServerLink('http://other');
    expect(useAppStore.getState()).toMatchObject({ pendingServerLink: 'http://other', authPrompt: 'server-link' });
    expect(calls.some(([c]) => c === 'set_server_url')).toBe(false);
  });

  it('removal from the open vault moves its folder to the trash and says so', async () => {
    localStorage.setItem('context.orgVaults', JSON.stringify({ o1: '/vaults/team' }));
    await signedInOnTeamVault();
    useAppStore.setState({ organizations: [{ id: 'o1', name: 'Team' }] });
    await useAppStore.getState().handleMembershipLost('o1', 'removed');
    expect(calls.find(([c]) => c === 'delete_departed_vault')?.[1]).toEqual({ path: '/vaults/team', organizationId: 'o1' });
    expect(useAppStore.getState().vault).toBeNull();
    expect(notices.at(-1)?.text).toBe('You were removed from Team. Its files were moved to the Trash on this device.');
    expect(JSON.parse(localStorage.getItem('context.orgVaults')!)).toEqual({});
  });

  it.each([
    ['left', (o: string) => useAppStore.getState().leaveVault(o)],
    ['removed', (o: string) => useAppStore.getState().handleMembershipLost(o, 'removed')],
    ['deleted', (o: string) => useAppStore.getState().deleteRemoteVault(o)],
    ['reset', () => useAppStore.getState().resetLocalVaultCopy()],
  ])('the review record goes when the vault is %s', async (_n, act) => {
    localStorage.setItem('context.orgVaults', JSON.stringify({ o1: '/vaults/team' }));
    localStorage.setItem(REVIEW_RECORD_PREFIX + '/vaults/team', JSON.stringify({ items: [{ kind: 'keptLocally', path: 'a.md', at: 1 }], resolved: [] }));
    localStorage.setItem(REVIEW_RECORD_PREFIX + '/vaults/other', '{}');
    await signedInOnTeamVault();
    useAppStore.setState({ organizations: [{ id: 'o1', name: 'Team' }], openFolderIsSynced: true });
    await act('o1').catch(() => {});
    expect(localStorage.getItem(REVIEW_RECORD_PREFIX + '/vaults/team')).toBeNull();
    expect(localStorage.getItem(REVIEW_RECORD_PREFIX + '/vaults/other')).toBe('{}');
  });
});

describe('unsynced stamps and restore paths', () => {
  it.each([
    ['a known organisation', ['o1'], {}, null, 'ok'],
    ['bound to another known one', ['o2'], { o2: '/v' }, null, 'foreign'],
    ['gone from the server', [], {}, 404, 'local-only'],
    ['not a member', [], {}, 403, 'foreign'],
  ])('%s', async (_n, orgIds, bindings, status, verdict) => {
    localStorage.setItem('context.orgVaults', JSON.stringify(bindings));
    serveWith(async (path) => (path === '/api/orgs/o1/status' ? json(status ?? 200, { error: 'x' }) : json(200, {})));
    installBridge(async (cmd: string) => (cmd === 'peek_vault_stamp' ? { organizationId: 'o1', serverVaultId: null } : null));
    useAppStore.getState().setVault({ path: '/v', name: 'v', epoch: 1 });
    useAppStore.setState({ session: { user: { id: 'u' }, activeOrganizationId: null }, organizations: orgIds.map((id) => ({ id, name: id })) });
    expect(await useAppStore.getState().checkUnsyncedVaultStamp()).toBe(verdict);
    expect(!!useAppStore.getState().vaultUnsynced).toBe(verdict === 'local-only');
  });

  it.each([
    ['a chosen folder is bound and switched to', 'adopt', 'o1', '/r/picked'],
    ['a cancel goes back to the organisation before', 'cancel', 'o0', undefined],
    ['a cancel with none before stays', 'cancel-first', null, undefined],
  ])('the folder prompt: %s', async (_n, how, switchedTo, boundAfter) => {
    const switched = vi.fn(async () => {});
    const real = useAppStore.getState().setActiveOrganization;
    useAppStore.setState({
      setActiveOrganization: switched,
      pendingVaultFolder: { orgId: 'o1', orgName: 'Team', previousOrgId: how === 'cancel-first' ? null : 'o0', reason: null },
    });
    try {
      if (how === 'adopt') await useAppStore.getState().adoptVaultFolder('o1', '/r/picked');
      else useAppStore.getState().cancelPendingVaultFolder();
    } finally {
      useAppStore.setState({ setActiveOrganization: real });
    }
    expect(useAppStore.getState().pendingVaultFolder).toBeNull();
    expect(switched.mock.calls).toEqual(switchedTo ? [[switchedTo]] : []);
    expect(JSON.parse(localStorage.getItem('context.orgVaults') ?? '{}').o1).toBe(boundAfter);
  });

  it.each([
    ['/r/team', true], ['/r/a/b', true], ['/r', false], ['/r/../x', false], ['/r//x', false], ['/rx/y', false], ['/r/./x', false],
  ])('%s inside /r: %s', async (path, inside) => {
    const { insideRoot } = await import('../settings/syncedVaultFolder');
    expect(insideRoot(path, '/r/')).toBe(inside);
  });
});

describe('a missing vault folder while signed in', () => {
  it.each([
    ['back where it was', { back: true, moved: null, root: '/r' }, { kind: 'rebind', path: '/r/team' }],
    ['found by its stamp', { back: false, moved: '/x/t', root: '/r' }, { kind: 'rebind', path: '/x/t' }],
    ['gone from the vaults root', { back: false, moved: null, root: '/r' }, { kind: 'recreate', path: '/r/team' }],
    ['gone from elsewhere', { back: false, moved: null, root: '/other' }, { kind: 'ask' }],
    ['no vaults root', { back: false, moved: null, root: '' }, { kind: 'ask' }],
  ])('decides: %s', (_n, i, want) => {
    expect(decideMissingFolder({ bound: '/r/team', inside: insideVaultsRoot, ...i })).toEqual(want);
  });

  it.each([
    ['recreated in the vaults root', '/r/team', null, 'recreate', '/r/team', true, null],
    ['rebound where its stamp is', '/x/team', '/r/moved', 'rebind', '/r/moved', false, 'Team moved to moved.'],
    ['left to the banner', '/x/team', null, 'ask', '/x/team', false, null],
  ])('recovers the open vault: %s', async (_n, bound, stamped, kind, boundAfter, restored, notice) => {
    const { autoRecoverMissingRoot } = await import('../settings/syncedVaultFolder');
    localStorage.setItem('context.orgVaults', JSON.stringify({ o1: bound }));
    installBridge(async (cmd: string, a: Record<string, unknown> = {}) => {
      calls.push([cmd, a]);
      if (cmd === 'folder_exists') return false;
      if (cmd === 'get_vaults_root') return '/r';
      if (cmd === 'list_vaults_root_dirs') return stamped ? [stamped] : [];
      if (cmd === 'peek_vault_stamp') return a.path === stamped ? { organizationId: 'o1', serverVaultId: null } : null;
      if (cmd === 'open_vault_in_root') return { path: a.path, name: 'team', epoch: 2 };
      return [];
    });
    const switched = vi.fn(async () => {});
    const real = useAppStore.getState().setActiveOrganization;
    useAppStore.getState().setVault({ path: bound, name: 'Team', epoch: 1 });
    useAppStore.setState({ setActiveOrganization: switched, openFolderIsSynced: true, folderAutoRestored: null });
    try {
      expect(await autoRecoverMissingRoot()).toBe(kind);
    } finally {
      useAppStore.setState({ setActiveOrganization: real });
    }
    expect(JSON.parse(localStorage.getItem('context.orgVaults')!).o1).toBe(boundAfter);
    expect(switched).toHaveBeenCalledTimes(kind === 'ask' ? 0 : 1);
    expect(calls.some(([c, a]) => c === 'open_vault_in_root' && a.create === true)).toBe(restored);
    expect(useAppStore.getState().folderAutoRestored).toEqual(restored ? { orgId: 'o1', name: 'Team', path: '/r/team' } : null);
    expect(notices.map((n) => n.text)).toEqual(notice ? [notice] : []);
  });

  it('binds the original folder the user locates instead of the restored one', async () => {
    const { locateOriginalVaultFolder } = await import('../settings/syncedVaultFolder');
    installBridge(async (cmd: string) => (cmd === 'pick_folder' ? '/elsewhere/team' : null));
    const switched = vi.fn(async () => {});
    const real = useAppStore.getState().setActiveOrganization;
    useAppStore.setState({ setActiveOrganization: switched, folderAutoRestored: { orgId: 'o1', name: 'Team', path: '/r/team' } });
    try {
      await locateOriginalVaultFolder();
    } finally {
      useAppStore.setState({ setActiveOrganization: real });
    }
    expect(JSON.parse(localStorage.getItem('context.orgVaults')!).o1).toBe('/elsewhere/team');
    expect(switched).toHaveBeenCalledWith('o1');
    expect(useAppStore.getState().folderAutoRestored).toBeNull();
  });
});

describe('finding and leaving folders', () => {
  it('finds a folder stamped for the organisation, skipping ones bound to another', async () => {
    const { findStampedFolder } = await import('./account/context');
    localStorage.setItem('context.orgVaults', JSON.stringify({ other: '/r/a' }));
    const stamps: Record<string, string> = { '/r/a': 'o1', '/r/b': 'o2', '/recent/c': 'o1' };
    installBridge(async (cmd: string, a: Record<string, unknown> = {}) => {
      if (cmd === 'get_recent_vaults') return [{ path: '/recent/c', name: 'c' }];
      if (cmd === 'list_vaults_root_dirs') return ['/r/a', '/r/b'];
      if (cmd === 'peek_vault_stamp') return stamps[a.path as string] ? { organizationId: stamps[a.path as string], serverVaultId: null } : null;
      return null;
    });
    expect(await findStampedFolder('o1')).toBe('/recent/c');
    expect(await findStampedFolder('o2')).toBe('/r/b');
    expect(await findStampedFolder('o3')).toBeNull();
  });

  it.each([
    ['the open folder', '/v', 'Team is local only now. Your files are still in v.'],
    ['a folder not open', '/w', 'Team is local only now. Your files are still in w. Open that folder to keep it local or turn sync back on.'],
    ['no folder', null, 'Team is local only now. Your files were not touched.'],
  ])('making a vault local only: %s', async (_n, bound, text) => {
    localStorage.setItem('context.orgVaults', JSON.stringify(bound ? { o1: bound } : {}));
    serveWith(async () => json(200, {}));
    useAppStore.getState().setVault({ path: '/v', name: 'v', epoch: 1 });
    useAppStore.setState({ organizations: [{ id: 'o1', name: 'Team' }] });
    await useAppStore.getState().unsyncVault('o1', 'Team');
    expect(notices.at(-1)?.text).toBe(text);
    expect(calls.some(([c]) => c === 'set_vault_config')).toBe(bound === '/v');
    expect(localStorage.getItem('context.orgVaults')).toBe('{}');
  });
});

describe('a bound folder gone missing', () => {
  it.each([
    ['inside the vaults root is restored there, with the notice', '/root/team', true],
    ['elsewhere asks the user', '/elsewhere/team', false],
  ])('%s', async (_n, bound, restored) => {
    vi.useFakeTimers();
    localStorage.setItem('context.orgVaults', JSON.stringify({ o1: bound }));
    serveWith(async (path) => (path === '/api/auth/get-session' ? json(200, { user: { id: 'u' }, session: { activeOrganizationId: 'o1' } }) : json(200, path.endsWith('/list') ? [{ id: 'o1', name: 'Team' }] : {})),
      new Map([['session-v2:http://d', 't']]));
    installBridge(async (cmd: string, a: Record<string, unknown> = {}) => {
      calls.push([cmd, a]);
      if (cmd === 'folder_exists') return false;
      if (cmd === 'get_vaults_root') return '/root';
      if (cmd === 'open_vault_in_root') return { path: a.path, name: 'team', epoch: 5 };
      if (cmd === 'list_note_titles_compact') return compactTitles([]);
      if (cmd === 'list_children' || cmd === 'list_vaults_root_dirs' || cmd === 'get_recent_vaults') return [];
      return null;
    });
    useAppStore.setState({ session: { user: { id: 'u' }, activeOrganizationId: null }, organizations: [{ id: 'o1', name: 'Team' }] });
    const done = useAppStore.getState().setActiveOrganization('o1');
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    vi.useRealTimers();
    const st = useAppStore.getState();
    expect(!!st.folderAutoRestored).toBe(restored);
    expect(calls.some(([c, a]) => c === 'open_vault_in_root' && a.create === true)).toBe(restored);
    expect(st.pendingVaultFolder?.reason?.missing ?? false).toBe(!restored);
    useAppStore.setState({ pendingVaultFolder: null, folderAutoRestored: null });
  });
});

describe('account deep links', () => {
  it.each([
    ['a connect link for another server asks first', 'roverazer://connect?server=https%3A%2F%2Fother.example', { pendingServerLink: 'https://other.example', authPrompt: 'server-link' }],
    ['a note link while signed out is kept for after sign-in', 'roverazer://note/o1/d1', { authPrompt: 'note-link' }],
  ])('%s', async (_n, url, patch) => {
    serveWith(async () => json(200, {}));
    useAppStore.setState({ authStatus: 'signed-out', serverUrl: 'http://s', pendingServerLink: null });
    const { actOnAccountLink } = await import('../settings/deepLinks');
    const { pickDeepLink } = await import('../ui/shortcuts');
    expect(actOnAccountLink(pickDeepLink([url])!, [url])).toBe(true);
    expect(useAppStore.getState()).toMatchObject(patch);
    expect(calls.some(([c]) => c === 'set_server_url')).toBe(false);
  });
});
