import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountHost, unmountHost, installBridge } from '../testing/harness';

const calls: unknown[][] = [];
vi.mock('../sidebar/copyPath', () => ({ copyText: async () => {} }));
vi.mock('../server', async (orig) => ({
  ...(await orig<typeof import('../server')>()),
  sessionManager: () => ({
    api: {
      getMembersOverview: async () => ({
        canManage: true,
        members: [
          { userId: 'me', name: 'Ada', email: 'ada@x.io', role: 'admin', access: { level: 'edit' } },
          { userId: 'own', name: 'Olu', email: 'olu@x.io', role: 'owner', access: { level: 'edit' } },
          { userId: 'mem', name: 'Mo', email: 'mo@x.io', role: 'member', access: { level: 'view' } },
          { userId: 42, role: 'member' },
        ],
        invitations: [{ id: 'inv1', email: 'new@x.io', role: 'member', status: 'pending' }],
      }),
      getTeamAccess: async () => ({ mode: 'open', posture: 'edit' }),
      getAccessDefault: async () => ({ mode: 'readonly' }),
      getJoinCode: async () => ({ code: null }),
      setBulkAccess: async (...a: unknown[]) => void calls.push(['bulk', ...a]),
      inviteMany: async (_o: string, body: { emails: string[] }) => {
        calls.push(['invite', body]);
        return { results: body.emails.map((email) => ({ email, invitationId: `i-${email.split('@')[0]}`, emailed: false })) };
      },
    },
  }),
}));
const { MembersPage } = await import('./MembersPage');
const { useAppStore } = await import('../store/appStore');

let root: Root;
let host: HTMLDivElement;
beforeEach(async () => {
  calls.length = 0;
  installBridge(async () => null);
  useAppStore.setState({
    session: { user: { id: 'me' }, activeOrganizationId: 'o1' } as never, serverUrl: 'https://s.test/',
    organizations: [{ id: 'o1', name: 'Team', role: 'admin' }], refreshLocks: async () => {}, refreshVault: async () => {},
  });
  ({ host, root } = mountHost());
  act(() => root.render(<MembersPage />));
  await vi.waitFor(() => expect(host.querySelectorAll('.member-row')).toHaveLength(3));
});
afterEach(() => unmountHost(root, host));

const row = (name: string) => [...host.querySelectorAll<HTMLElement>('.member-row')].find((r) => r.textContent!.includes(name))!;

describe('members page', () => {
  it('lets an admin act on members only, says a bad record could not load, and asks before No access', async () => {
    expect(host.querySelector('[role="alert"]')?.textContent).toContain("Couldn't load everything on this page.");
    expect(row('Olu').querySelector('.member-actions')).toBeNull();
    expect(row('Mo').querySelector('.member-actions')?.textContent).toContain('Make admin');
    expect(row('Olu').querySelector('select')).toBeNull();
    const select = row('Mo').querySelector<HTMLSelectElement>('select')!;
    act(() => { select.value = 'none'; select.dispatchEvent(new Event('change', { bubbles: true })); });
    expect(document.querySelector('.confirm-dialog h2')?.textContent).toBe("Remove Mo's access to this vault?");
    expect(calls).toEqual([]);
    await act(async () => [...document.querySelectorAll<HTMLButtonElement>('.confirm-dialog button')].find((b) => b.textContent === 'Remove access')!.click());
    await vi.waitFor(() => expect(calls[0]).toMatchObject(['bulk', 'o1', { audience: { type: 'users', userIds: ['mem'] }, mode: 'private' }]));
  });

  it('turns pasted addresses into chips and shows each invitation link when no mail is sent', async () => {
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Invite people')!.click());
    const input = document.querySelector<HTMLInputElement>('input[aria-label="Email addresses"]')!;
    const paste = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
    paste.clipboardData = { getData: () => 'a@x.io; b@x.io; c@x.io' };
    act(() => void input.dispatchEvent(paste));
    expect([...document.querySelectorAll('.chip')].map((c) => c.firstChild?.textContent)).toEqual(['a@x.io', 'b@x.io', 'c@x.io']);
    await act(async () => [...document.querySelectorAll<HTMLButtonElement>('.invite-dialog button')].find((b) => b.textContent === 'Send invites')!.click());
    await vi.waitFor(() => expect(document.querySelectorAll('.invite-notices li')).toHaveLength(3));
    expect(document.querySelector('.invite-notices li code')?.textContent).toBe('https://s.test/invite/i-a');
    expect(calls[0]).toEqual(['invite', { emails: ['a@x.io', 'b@x.io', 'c@x.io'], role: 'member' }]);
  });
});

describe('member profile', () => {
  it('opens the Access tab from the access menu and lists what the person can open', async () => {
    localStorage.setItem('context.memberAccess.view', 'list');
    useAppStore.setState({
      loadAccessBoard: async () => ({ folders: [{ id: 'f', path: 'Plans' }], notes: [{ id: 'n', relPath: 'Plans/q3.md' }, { id: 'm', relPath: 'x.md' }], files: [], modes: new Map([['folder:f', 'readonly'], ['note:n', 'readonly']]), complete: true }),
    });
    const select = row('Mo').querySelector<HTMLSelectElement>('select')!;
    act(() => { select.value = 'manage'; select.dispatchEvent(new Event('change', { bubbles: true })); });
    await vi.waitFor(() => expect(host.querySelectorAll('.access-row')).toHaveLength(3));
    const boxes = [...host.querySelectorAll<HTMLInputElement>('.access-row input[type="checkbox"]')];
    expect(boxes.map((b) => [b.getAttribute('aria-label'), b.checked, b.disabled])).toEqual([
      ['Plans: can open', true, false], ['q3.md: can open', true, false], ['x.md: can open', false, true],
    ]);
    await vi.waitFor(() => expect(host.querySelector('.access-row:last-child')?.textContent).toContain('—'));
  });

  it.each([
    ['Can edit everything applies at once', 'open', null],
    ['No access asks first', 'private', "Remove Mo's access to this vault?"],
  ])('the list\'s "Across the vault" row: %s', async (_, mode, asks) => {
    localStorage.setItem('context.memberAccess.view', 'list');
    useAppStore.setState({ loadAccessBoard: async () => ({ folders: [], notes: [{ id: 'n', relPath: 'a.md' }], files: [], modes: new Map([['note:n', 'readonly']]), complete: true }) });
    const menu = row('Mo').querySelector<HTMLSelectElement>('select')!;
    act(() => { menu.value = 'manage'; menu.dispatchEvent(new Event('change', { bubbles: true })); });
    const across = await vi.waitFor(() => {
      const el = host.querySelector<HTMLSelectElement>('select[aria-label="Access across the vault"]');
      if (!el) throw new Error('the access tab is not there yet');
      return el;
    });
    expect(host.querySelector('.access-vault-row')?.textContent).toContain('Across the vaultTheir setting wins over the default setting');
    expect(across.value).toBe('readonly');
    act(() => { across.value = mode; across.dispatchEvent(new Event('change', { bubbles: true })); });
    expect(document.querySelector('.confirm-dialog h2')?.textContent ?? null).toBe(asks);
    if (asks) await act(async () => [...document.querySelectorAll<HTMLButtonElement>('.confirm-dialog button')].find((b) => b.textContent === 'Remove access')!.click());
    await vi.waitFor(() => expect(calls.at(-1)).toMatchObject(['bulk', 'o1', { resources: [{ resourceType: 'vault', resourceId: 'o1' }], audience: { userIds: ['mem'] }, mode }, { timeoutMs: 30_000 }]));
  });
});
