import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountHost, unmountHost, installBridge } from '../testing/harness';
import { seamOf } from '../testSeam';

let published: string | null = null;
let copyFails = false;
const copies: string[] = [];
vi.mock('../sidebar/copyPath', () => ({
  copyText: async (t: string) => {
    if (copyFails) throw new Error('no clipboard');
    copies.push(t);
  },
}));
vi.mock('../server', async (orig) => ({
  ...(await orig<typeof import('../server')>()),
  sessionManager: () => ({
    api: {
      getPublicLink: async () => (published ? { link: { url: published } } : {}),
      createPublicLink: async () => ((published = 'https://s.test/p/abc'), { url: published }),
      revokePublicLink: async () => void (published = null),
    },
  }),
}));
const { ShareDialog } = await import('./ShareDialog');
const { useAppStore } = await import('../store/appStore');
const { subscribeNotices } = await import('../sync/notices');

let root: Root;
let host: HTMLDivElement;
let toasts: string[];
let stop: () => void;
const mount = async () => {
  ({ host, root } = mountHost());
  act(() => root.render(<ShareDialog docId="d 1" orgId="o1" fileName="a.md" onClose={() => {}} />));
  await vi.waitFor(() => expect(sw().disabled).toBe(false));
};
const sw = () => document.querySelector<HTMLInputElement>('input[aria-label="Publish to the web"]')!;
const click = async (el: HTMLElement) => { await act(async () => el.click()); };

beforeEach(() => {
  installBridge(async () => null);
  published = null;
  copyFails = false;
  copies.length = 0;
  seamOf('notices').reset();
  toasts = [];
  stop = subscribeNotices((l) => l.forEach((n) => toasts.includes(n.text) || toasts.push(n.text)));
  useAppStore.setState({ serverUrl: 'https://s.test/' });
});
afterEach(() => {
  stop();
  unmountHost(root, host);
});

describe('share dialog', () => {
  it('copies the team link without a double slash', async () => {
    await mount();
    await click([...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Copy link')!);
    expect(copies).toEqual(['https://s.test/open/note/o1/d%201']);
  });

  it('publishes even when the clipboard refuses, then turns it off; reopening shows the state', async () => {
    copyFails = true;
    await mount();
    await click(sw());
    await vi.waitFor(() => expect(document.querySelector<HTMLInputElement>('input[aria-label="Public link"]')?.value).toBe('https://s.test/p/abc'));
    expect(sw().checked).toBe(true);
    expect(toasts).not.toContain('Public link created and copied');
    unmountHost(root, host);
    await mount();
    expect(sw().checked).toBe(true);
    await click(sw());
    await vi.waitFor(() => expect(sw().checked).toBe(false));
    expect(published).toBeNull();
    expect(toasts).toContain('Public link turned off — the old link no longer works');
  });
});
