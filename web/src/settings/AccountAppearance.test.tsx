import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountHost, unmountHost, installBridge } from '../testing/harness';

const { default: AccountSettings } = await import('./AccountSettings');
const { useAppStore } = await import('../store/appStore');

let root: Root;
let host: HTMLDivElement;
const sourceOf = (label: string) =>
  [...host.querySelectorAll('.appearance-label')].find((l) => l.querySelector('strong')?.textContent === label)?.querySelector('.appearance-source') ?? null;
beforeEach(() => {
  installBridge(async () => null);
  ({ host, root } = mountHost());
});
afterEach(() => {
  unmountHost(root, host);
  useAppStore.setState({ session: null, syncEnabled: false, vaultAppearance: null, appearanceOverrides: {} } as never);
  localStorage.clear();
});

describe('personal appearance page', () => {
  it('names the vault default in force and offers to go back to it from a personal value', () => {
    useAppStore.setState({
      session: { user: { id: 'me', name: 'Me' }, activeOrganizationId: 'o1' } as never, syncEnabled: true,
      vaultAppearance: { textSize: 20, lineNumbers: true }, appearanceOverrides: { lineNumbers: false, contentWidth: 72 },
    } as never);
    act(() => root.render(<AccountSettings initialTab="appearance" onClose={() => {}} />));
    expect(sourceOf('Text size')?.textContent).toBe('Vault default');
    expect(sourceOf('Line numbers')?.textContent).toBe('Reset to vault default');
    // A personal value with no vault default to go back to, and a built-in default, show nothing.
    expect(sourceOf('Content width')).toBeNull();
    expect(sourceOf('Theme')).toBeNull();
    act(() => (sourceOf('Line numbers') as HTMLButtonElement).click());
    expect(useAppStore.getState().appearanceOverrides).toEqual({ contentWidth: 72 });
    expect(useAppStore.getState().lineNumbers).toBe(true);
    expect(sourceOf('Line numbers')?.textContent).toBe('Vault default');
  });

  it('shows no sources for a vault that does not sync', () => {
    useAppStore.setState({
      session: { user: { id: 'me', name: 'Me' }, activeOrganizationId: 'o1' } as never, syncEnabled: false,
      vaultAppearance: { textSize: 20 }, appearanceOverrides: { textSize: 14 },
    } as never);
    act(() => root.render(<AccountSettings initialTab="appearance" onClose={() => {}} />));
    expect(host.querySelectorAll('.appearance-source')).toHaveLength(0);
    expect(useAppStore.getState().editorFontSize).toBe(14);
  });
});
