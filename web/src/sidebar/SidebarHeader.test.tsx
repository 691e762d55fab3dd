import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SidebarHeader } from './SidebarHeader';
import { useAppStore } from '../store/appStore';
import { mountHost, unmountHost, installBridge } from '../testing/harness';
import { seamOf } from '../testSeam';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let calls: [string, unknown][];
const recents = ['Alpha', 'Bravo', 'Charlie', 'Delta', 'Echo'].map((name, i) => ({ path: `/home/u/${name}`, name, openedAt: 100 - i }));

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}
const press = (key: string, mods: KeyboardEventInit = {}) => {
  const e = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true, ...mods });
  act(() => {
    window.dispatchEvent(e);
  });
  return e;
};

beforeEach(async () => {
  seamOf('switcher').reset();
  calls = [];
  document.documentElement.dataset.platform = 'linux';
  installBridge((cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    if (cmd === 'get_recent_vaults') return Promise.resolve(recents);
    if (cmd === 'peek_vault_stamp') return Promise.resolve(null);
    if (cmd === 'clipboard_write') return Promise.resolve(null);
    return new Promise(() => {});
  });
  useAppStore.setState({ vault: { path: '/home/u/Alpha', name: 'Alpha', epoch: 1 }, switchingVault: null });
  ({ host, root } = mountHost());
  act(() => root.render(<SidebarHeader />));
  await settle();
});
afterEach(() => {
  unmountHost(root, host);
});

describe('sidebar header', () => {
  it('shows the name and the path without the home prefix', () => {
    expect(host.querySelector('.vault-name')?.textContent).toBe('Alpha');
    expect(host.querySelector('.vault-path')?.textContent).toBe('~/Alpha');
    expect(host.querySelector('.vault-path')?.getAttribute('title')).toBe('Copy /home/u/Alpha');
  });

  it('lists four vaults with their key hints, the open one ticked', () => {
    act(() => host.querySelector<HTMLButtonElement>('.vault-name-btn')!.click());
    const rows = [...host.querySelectorAll('[role="menuitemradio"]')];
    expect(rows.map((r) => r.querySelector('.vault-row-name')?.textContent)).toEqual(['Alpha', 'Bravo', 'Charlie', 'Delta']);
    expect(rows.map((r) => r.querySelector('kbd')?.textContent)).toEqual(['Ctrl+1', 'Ctrl+2', 'Ctrl+3', 'Ctrl+4']);
    expect(rows.map((r) => r.getAttribute('aria-checked'))).toEqual(['true', 'false', 'false', 'false']);
    press('Escape');
    expect(host.querySelector('[role="menu"]')).toBeNull();
  });

  it.each([
    ['Ctrl+2 opens the second vault', { key: '2', ctrlKey: true }, true, '/home/u/Bravo'],
    ['Ctrl+1 on the open vault is taken but does nothing', { key: '1', ctrlKey: true }, true, null],
    ['Ctrl+5 with four rows lets the key through', { key: '5', ctrlKey: true }, false, null],
    ['Cmd+2 is not the shortcut on Linux', { key: '2', metaKey: true }, false, null],
  ])('%s', (_, init, prevented, opened) => {
    const e = press(init.key, init);
    expect(e.defaultPrevented).toBe(prevented);
    const open = calls.find(([c]) => c === 'open_vault');
    expect(open ? (open[1] as { path: string }).path : null).toBe(opened);
  });

  it('does nothing while a switch is under way', () => {
    act(() => useAppStore.setState({ switchingVault: { name: 'Bravo' } }));
    const e = press('3', { ctrlKey: true });
    expect(e.defaultPrevented).toBe(false);
    expect(calls.some(([c]) => c === 'open_vault')).toBe(false);
    expect(host.querySelector('.vault-path')?.textContent).toBe('Switching…');
    expect(host.querySelector('.vault-name')?.textContent).toBe('Bravo');
  });

  it('copies the full path through the back end and shows a tick', async () => {
    await act(async () => host.querySelector<HTMLButtonElement>('.vault-path')!.click());
    expect(calls.find(([c]) => c === 'clipboard_write')?.[1]).toMatchObject({ text: '/home/u/Alpha' });
    expect(host.querySelector('[aria-label="Path copied"]')).not.toBeNull();
  });
});
