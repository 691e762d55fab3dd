import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { VaultsPage } from './VaultsPage';
import { useAppStore } from '../store/appStore';
import { installBridge, mountHost, unmountHost } from '../testing/harness';

let root: Root;
let host: HTMLDivElement;
let resetFails: boolean;

beforeEach(() => {
  resetFails = false;
  installBridge(async (cmd: string, a: { path?: string }) => {
    if (cmd === 'get_recent_vaults') return ['mine', 'theirs-1', 'theirs-2', 'team'].map((n) => ({ path: `/h/${n}`, name: n, openedAt: 0 }));
    if (cmd === 'peek_vault_stamp') return a.path?.includes('theirs') ? { organizationId: 'o9' } : a.path?.includes('team') ? { organizationId: 'o1' } : null;
    if (cmd === 'get_vaults_root') return '/h/Vaults';
    if (cmd === 'reset_vaults_root') {
      if (resetFails) throw new Error('disk is read-only');
      return '/h/Default';
    }
    return null;
  });
  useAppStore.setState({ authStatus: 'signed-in', organizations: [{ id: 'o1', name: 'Team' }] as never, vault: null, userInvitations: [] });
  ({ host, root } = mountHost());
});
afterEach(() => unmountHost(root, host));

const render = async () => {
  await act(async () => root.render(<VaultsPage />));
  await act(async () => {});
};
const click = (text: string) => act(async () => [...host.querySelectorAll('button')].find((b) => b.textContent === text)!.click());

describe('Vaults page', () => {
  it('lists only unstamped folders as local and counts the other accounts', async () => {
    await render();
    expect(host.textContent).toContain('Local folders on this computer (1)');
    expect([...host.querySelectorAll('.vault-grid .vault-card .name')].map((e) => e.textContent)).toEqual(['Team', 'mine']);
    expect(host.textContent).toContain('2 more belong to other accounts.');
  });

  it.each([
    [false, '/h/Default', null],
    [true, '/h/Vaults', 'disk is read-only'],
  ])('resetting the vaults root (fails: %s)', async (fails, shown, error) => {
    resetFails = fails;
    await render();
    expect(host.querySelector('.vault-root code')?.textContent).toBe('/h/Vaults');
    await click('Reset to default');
    expect(host.querySelector('.vault-root code')?.textContent).toBe(shown);
    expect(host.querySelector('[role="alert"]')?.textContent ?? null).toBe(error);
  });

  it('Escape closes the new-vault form and the join code is upper-cased', async () => {
    await render();
    await click('Join with code');
    const input = host.querySelector<HTMLInputElement>('input[placeholder^="Join code"]')!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, 'k7mp');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(input.value).toBe('K7MP');
    await click('New vault');
    const name = host.querySelector<HTMLInputElement>('input[placeholder="Vault name"]')!;
    await act(async () => name.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(host.querySelector('form.vault-inline-form')).toBeNull();
  });
});
