import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SyncPill } from './SyncPill';
import { useAppStore } from '../store/appStore';
import { localCoordinator, provideCoordinator, type SyncCoordinator } from '../sync';
import { mountHost, unmountHost } from '../testing/harness';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
const initial = useAppStore.getState();

beforeEach(() => {
  ({ host, root } = mountHost());
});
afterEach(() => {
  unmountHost(root, host);
  useAppStore.setState(initial, true);
  provideCoordinator(() => localCoordinator);
});

const render = (state: Record<string, unknown>) => {
  act(() => useAppStore.setState({ vault: { path: '/v', name: 'v', epoch: 1 }, ...state } as never));
  act(() => root.render(<SyncPill />));
  return host.querySelector('.sync-pill');
};

describe('sync pill in the header', () => {
  it('a local vault shows "Local only" while a note is open, nothing otherwise', () => {
    expect(render({ openNotePath: null })).toBeNull();
    const pill = render({ openNotePath: 'a.md' });
    expect([pill?.textContent, pill?.className, pill?.getAttribute('title')]).toEqual(['Local only', 'sync-pill offline', 'This vault is not synced']);
  });

  it('a failed run with refusals becomes a button that asks the coordinator to retry', () => {
    let retried = 0;
    provideCoordinator(() => ({ status: () => 'error', handleAttachmentChange() {}, handleLocalChanges() {}, handleFilesIndexed() {},
      checkVaultRoot() {}, stop() {}, retrySync: () => retried++ } as SyncCoordinator));
    const pill = render({ openNotePath: 'a.md', syncEnabled: true, syncStatus: 'synced', syncProgress: { phase: 'error', done: 1, total: 2, refused: 1 } });
    expect(pill?.tagName).toBe('BUTTON');
    expect(pill?.textContent).toBe('Sync incompleteSync now');
    act(() => (pill as HTMLButtonElement).click());
    expect(retried).toBe(1);
  });
});
