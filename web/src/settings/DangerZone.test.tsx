import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountHost, unmountHost, installBridge } from '../testing/harness';

const preview = { notes: 3, files: 1, members: 2, publicLinks: 0, mcpTokens: 1 };
vi.mock('../server', async (orig) => ({
  ...(await orig<typeof import('../server')>()),
  apiClient: () => ({ getUnsyncPreview: async () => preview }),
}));
const { DangerZone, unsentSummary } = await import('./DangerZone');
const { useAppStore } = await import('../store/appStore');

let root: Root;
let host: HTMLDivElement;
const button = (name: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === name);
const setRole = (role: string) => useAppStore.setState({
  session: { user: { id: 'me' }, activeOrganizationId: 'o1' } as never,
  organizations: [{ id: 'o1', name: 'Lab Team', role }] as never,
  serverUrl: 'https://team.example.org/',
  vault: { path: '/home/me/Lab', name: 'Lab', epoch: 1 } as never,
  syncEnabled: true,
});
beforeEach(() => {
  installBridge(async () => null);
  ({ host, root } = mountHost());
});
afterEach(() => unmountHost(root, host));

describe('danger zone', () => {
  it('only the owner sees it', () => {
    setRole('admin');
    act(() => root.render(<DangerZone />));
    expect(host.textContent).toBe('');
  });

  it('summarises the server copy, and "Make local only" waits for the exact name', async () => {
    setRole('owner');
    await act(async () => root.render(<DangerZone />));
    const t = host.textContent!;
    expect(t).toContain('Keep the Lab folder on this device and remove its synced copy from team.example.org.');
    expect(t).toContain('The server copy of 3 notes and 1 file, version history, and sharing will be deleted.');
    expect(t).toContain('2 teammates lose access.');
    await act(async () => button('Make local only')!.click());
    await vi.waitFor(() => expect(host.textContent).toContain('Deleted from team.example.org, permanently:'));
    const confirm = () => [...host.querySelectorAll<HTMLButtonElement>('button')].filter((b) => b.textContent === 'Make local only').pop()!;
    const input = host.querySelector<HTMLInputElement>('label.field input')!;
    const type = (v: string) => act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    for (const [typed, enabled] of [['', false], ['lab team', false], ['Lab Tea', false], ['Lab Team', true]] as const) {
      type(typed);
      expect(confirm().disabled, typed).toBe(!enabled);
    }
  });

  it('resets the local copy, naming the unsent notes first', async () => {
    setRole('owner');
    const reset = vi.fn(async () => {});
    const paths = ['a.md', 'b.md', 'c.md', 'd.md', 'e.md', 'f.md', 'g.md'];
    useAppStore.setState({ unsyncedNotePaths: () => paths, resetLocalVaultCopy: reset } as never);
    await act(async () => root.render(<DangerZone />));
    expect(host.textContent).toContain('Delete the Lab folder on this device and download a fresh copy from team.example.org. Nothing changes for your team.');
    await act(async () => button('Reset')!.click());
    const dialog = host.querySelector('[role="alertdialog"]')!;
    expect(dialog.textContent).toContain("7 notes have changes that haven't reached the server. They will be lost.");
    expect([...dialog.querySelectorAll('li')].map((l) => l.textContent)).toEqual(paths.slice(0, 5));
    expect(dialog.textContent).toContain('and 2 more');
    await act(async () => button('Delete and reset')!.click());
    expect(reset).toHaveBeenCalledTimes(1);
    expect(host.querySelector('[role="alertdialog"]')).toBeNull();
  });

  it.each([
    [[], null],
    [['x.md'], "1 note has changes that haven't reached the server. They will be lost."],
  ])('unsent summary of %j', (paths, first) => expect(unsentSummary(paths)?.lines[0] ?? null).toBe(first));

  it("finds the owner in the roster when the organisation list leaves the role out", async () => {
    setRole(undefined as never);
    useAppStore.setState({ members: [{ userId: 'me', role: 'owner' }] as never });
    await act(async () => root.render(<DangerZone />));
    expect(button('Make local only')).toBeDefined();
    useAppStore.setState({ members: [] as never });
  });

  it('hides the reset while the vault folder is missing', async () => {
    setRole('owner');
    useAppStore.setState({ structureNotice: { rootMissing: true, closedAppChanges: false } } as never);
    await act(async () => root.render(<DangerZone />));
    expect(button('Reset')).toBeUndefined();
    useAppStore.setState({ structureNotice: { rootMissing: false, closedAppChanges: false } } as never);
  });
});
