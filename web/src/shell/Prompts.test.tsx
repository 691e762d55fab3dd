import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BannerSlot } from '../ui/Banners';
import { UpdateGate, VaultFolderPrompt } from './Prompts';
import { banners, FADE_MS, useBanner } from '../ui/banners';
import { useAppStore } from '../store/appStore';
import * as up from '../ui/updater';
import { relaunchApp, reloadAfterFlush } from './relaunch';
import { provideNoteBridges } from '../bridge';
import { useSidebarCollapse } from './sidebarCollapse';
import { mountHost, unmountHost, installBridge } from '../testing/harness';
import { seamOf } from '../testSeam';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let calls: { cmd: string; args: unknown }[];

const render = (el: React.ReactElement) => act(() => root.render(el));
const text = () => host.textContent ?? '';
const button = (name: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === name);
const vault = { path: '/v/Lab', name: 'Lab', epoch: 1 };

beforeEach(() => {
  calls = [];
  installBridge(async (cmd: string, args: unknown) => {
    calls.push({ cmd, args });
    if (cmd === 'get_server_url') return 'https://team.example.org/';
    return null;
  });
  banners.reset();
  seamOf('updater').reset();
  useAppStore.getState().setVault(vault as never);
  ({ host, root } = mountHost());
});
afterEach(() => {
  unmountHost(root, host);
  useAppStore.setState({ pendingVaultFolder: null, removedNote: null, openFolderIsSynced: false });
  vi.useRealTimers();
});

describe('banner slot', () => {
  it('shows the highest wished banner; closing the folder banner reveals the next one', () => {
    useAppStore.setState({ removedNote: { path: 'Notes/Plan.md', hadDocId: true } });
    render(<BannerSlot />);
    expect(text()).toContain('Plan.md was deleted on disk.');
    act(() => useAppStore.getState().applyStructureNotice({ rootMissing: true }));
    expect(text()).toContain("This vault's folder is missing.");
    expect(text()).not.toContain('deleted on disk');
    // A local vault cannot be restored from anywhere: only "Locate folder…".
    expect(button('Restore here')).toBeUndefined();
    expect(button('Locate folder…')).toBeDefined();
    act(() => useAppStore.getState().applyStructureNotice({ rootMissing: false }));
    expect(text()).toContain('Plan.md was deleted on disk.');
  });

  it('the closed-app notice fades 20 s after it shows', () => {
    vi.useFakeTimers();
    useAppStore.getState().applyStructureNotice({ closedAppChanges: true });
    render(<BannerSlot />);
    expect(text()).toContain('Files changed while ORLA Quill was closed.');
    act(() => vi.advanceTimersByTime(FADE_MS));
    expect(text()).toBe('');
    expect(useAppStore.getState().structureNotice.closedAppChanges).toBe(false);
  });

  it('a banner re-rendered with a new fade action keeps its clock and runs the latest action', () => {
    vi.useFakeTimers();
    const ran: number[] = [];
    function Paused({ n }: { n: number }) {
      return useBanner('sync-paused', true, { action: () => ran.push(n) }) ? <span>paused {n}</span> : null;
    }
    render(<Paused n={1} />);
    act(() => vi.advanceTimersByTime(15_000));
    render(<Paused n={2} />);
    act(() => vi.advanceTimersByTime(FADE_MS - 15_000));
    expect(ran).toEqual([2]);
  });

  it('a synced folder open while signed out asks to sign in', () => {
    useAppStore.setState({ openFolderIsSynced: true, authStatus: 'signed-out' });
    render(<BannerSlot />);
    expect(text()).toContain('Signed out — your changes are not syncing.');
    act(() => button('Sign in')!.click());
    expect(useAppStore.getState().authPrompt).toBe('sign-in');
  });
});

describe('update gate', () => {
  it('appears once the server asks for a newer client and opens the server page to download', async () => {
    render(<UpdateGate />);
    expect(host.querySelector('[role="alertdialog"]')).toBeNull();
    await act(() => up.serverNeedsNewerClient());
    expect(text()).toContain('Update required');
    await act(async () => button('Try again')!.click());
    expect(text()).toContain('Update required');
    await act(async () => button('Download manually')!.click());
    expect(calls.find((c) => c.cmd === 'plugin:opener|open_url')?.args).toEqual({ url: 'https://team.example.org' });
  });
});

describe('vault-folder prompt', () => {
  it('a missing folder offers Locate first, Restore second, and shows a failure in place', async () => {
    useAppStore.setState({
      pendingVaultFolder: {
        orgId: 'o1', orgName: 'Lab', previousOrgId: null,
        reason: { text: "This vault's folder is missing. It was moved, renamed or deleted.", path: '/v/Lab', missing: true },
      },
    });
    render(<VaultFolderPrompt />);
    expect(host.querySelector('h2')?.textContent).toBe('Set up Lab');
    const actions = [...host.querySelectorAll('.prompt-actions button')].map((b) => b.textContent);
    expect(actions).toEqual(['Locate folder…', 'Restore here']);
    expect(button('Switch vault')).toBeDefined();
    await act(async () => button('Restore here')!.click());
    expect(host.querySelector('[role="alert"]')?.textContent).toBe("This vault isn't synced, so there is nothing to restore it from.");
    act(() => button('Switch vault')!.click());
    expect(useAppStore.getState().pendingVaultFolder).toBeNull();
    expect(host.textContent).toBe('');
  });
});

describe('reload and relaunch', () => {
  afterEach(() => provideNoteBridges(null));

  it.each<[string, boolean]>([['a flush that works', false], ['a flush that fails', true]])(
    'wait for the open note first, with %s', async (_name, fails) => {
      const order: string[] = [];
      provideNoteBridges({
        flush: async () => {},
        flushBeforeReload: async () => {
          await Promise.resolve();
          order.push('flushed');
          if (fails) throw new Error('disk full');
        },
        closeDoc: async () => false, editingDoc: () => null,
        fileChanged: () => {},
        loadAhead: () => null,
      });
      (window.__QUILL__!.invoke as ReturnType<typeof vi.fn>).mockImplementation(async (cmd: string) => {
        order.push(cmd);
        return null;
      });
      await relaunchApp();
      await reloadAfterFlush(() => order.push('reload'));
      expect(order).toEqual(['flushed', 'plugin:process|restart', 'flushed', 'reload']);
    });
});

describe('sidebar toggle', () => {
  function Toggle() {
    const { hidden, toggle } = useSidebarCollapse();
    return <button type="button" onClick={toggle}>{hidden ? 'hidden' : 'shown'}</button>;
  }
  afterEach(() => useAppStore.setState({ homeActivation: null, openNotePath: null } as never));

  it('an activated Home hides the sidebar until toggled; the stored choice is untouched', () => {
    localStorage.removeItem('context.sidebarHidden');
    useAppStore.setState({ openNotePath: 'Home.html', homeActivation: { vaultPath: '/v/Lab', path: 'Home.html', revision: 1 } } as never);
    render(<Toggle />);
    expect(text()).toBe('hidden');
    act(() => button('hidden')!.click());
    expect(text()).toBe('shown');
    expect(localStorage.getItem('context.sidebarHidden')).toBeNull();
    // A new activation of the same Home hides it again.
    act(() => useAppStore.setState({ homeActivation: { vaultPath: '/v/Lab', path: 'Home.html', revision: 2 } } as never));
    expect(text()).toBe('hidden');
    // Another note: the stored preference decides, and the toggle writes it.
    act(() => useAppStore.setState({ openNotePath: 'Plan.md' }));
    expect(text()).toBe('shown');
    act(() => button('shown')!.click());
    expect(localStorage.getItem('context.sidebarHidden')).toBe('hidden');
  });
});
