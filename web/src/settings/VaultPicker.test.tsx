import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import VaultPicker from './VaultPicker';
import { useAppStore } from '../store/appStore';
import { mountHost, unmountHost, installBridge } from '../testing/harness';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let recents: { path: string; name: string; openedAt: number }[];
let calls: string[];

async function render() {
  await act(async () => root.render(<VaultPicker />));
  await act(async () => {});
}
const buttons = () => [...host.querySelectorAll('button')].map((b) => b.textContent ?? '');

function bridgeOn(on: 'gtk' | 'headless') {
  installBridge(async (cmd: string, a: { path?: string }) => {
    calls.push(cmd);
    if (cmd === 'get_recent_vaults') return recents;
    if (cmd === 'peek_vault_stamp') return a.path?.includes('team') ? { path: a.path, organizationId: 'o1' } : null;
    if (cmd === 'pick_vault') return null;
    return null;
  }, on);
}
const click = (text: string) => act(async () => [...host.querySelectorAll('button')].find((b) => b.textContent?.includes(text))!.click());
const dialogCalls = () => calls.filter((c) => c !== 'get_recent_vaults' && c !== 'peek_vault_stamp');

beforeEach(() => {
  calls = [];
  bridgeOn('headless');
  useAppStore.setState({ landingVault: false, authStatus: 'signed-out' });
  ({ host, root } = mountHost());
});
afterEach(() => {
  unmountHost(root, host);
});

const many = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `/home/u/V${i}`, name: `V${i}`, openedAt: Date.now() - 90 * 60_000 }));

describe('vault picker', () => {
  it.each([[3, null], [4, 'Show all (4)']])('%i local cards: show-all button %s', async (n, label) => {
    recents = many(n);
    await render();
    expect(host.querySelectorAll('.recents .vault-card')).toHaveLength(3);
    expect(buttons().find((b) => b.startsWith('Show all')) ?? null).toBe(label);
    expect(host.querySelector('.vault-card-age')?.textContent).toBe('1h ago');
    expect(host.querySelector('.vault-card-path')?.textContent).toBe('~/V0');
  });

  it('lists no stamped folder while signed out', async () => {
    recents = [{ path: '/home/u/team', name: 'team', openedAt: 0 }, { path: '/home/u/mine', name: 'mine', openedAt: 0 }];
    await render();
    expect([...host.querySelectorAll('.vault-card-name')].map((e) => e.textContent)).toEqual(['mineLocal']);
  });

  it('replaces actions and cards with the landing state', async () => {
    recents = many(2);
    useAppStore.setState({ landingVault: true });
    await render();
    expect(host.querySelector('.picker-landing')?.textContent).toBe('Opening your vault…');
    expect(host.querySelectorAll('.vault-card')).toHaveLength(0);
    expect(buttons().some((b) => b.includes('New vault'))).toBe(false);
  });

  it('changes nothing when the folder dialog is cancelled', async () => {
    bridgeOn('gtk');
    recents = [];
    await render();
    await click('Open existing');
    expect(dialogCalls()).toEqual(['pick_vault']);
    expect(useAppStore.getState().vault).toBeNull();
    expect(host.querySelector('.picker-error')).toBeNull();
    expect(host.querySelector('[role="dialog"]')).toBeNull();
  });

  it('opens a synced card through its organisation, in the recent list and in Show all', async () => {
    const switched: string[] = [];
    recents = [{ path: '/home/u/team', name: 'team', openedAt: 0 }];
    useAppStore.setState({
      authStatus: 'signed-in', organizations: [{ id: 'o1', name: 'Team' }, { id: 'o2', name: 'Alpha' }, { id: 'o3', name: 'Beta' }, { id: 'o4', name: 'Gamma' }],
      setActiveOrganization: async (id: string) => void switched.push(id),
    } as never);
    await render();
    expect([...host.querySelectorAll('.recents .vault-card-path')].map((e) => e.textContent)).toEqual(['~/team', 'Not on this device yet', 'Not on this device yet']);
    await click('Alpha');
    await click('Show all (4)');
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>('.recents-all .vault-card-main')].find((b) => b.textContent?.includes('Team'))!.click());
    expect(switched).toEqual(['o2', 'o1']);
    expect(dialogCalls()).toEqual([]);
  });

  it('offers opening by path where the browser has no folder dialog', async () => {
    recents = [];
    await render();
    await click('Open existing');
    expect(dialogCalls()).toEqual([]);
    const dialog = host.querySelector('[role="dialog"][aria-label="Open by path"]');
    expect(dialog?.querySelector('[role="status"]')?.textContent).toBe("There's no folder dialog in the browser.");
    expect(document.activeElement?.id).toBe('by-path');
    expect(useAppStore.getState().vault).toBeNull();
  });
});
