import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { TabStrip } from './TabStrip';
import { useAppStore } from '../store/appStore';
import { mountHost, unmountHost, installBridge } from '../testing/harness';

let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  installBridge(async () => null);
  useAppStore.setState({ vault: { path: '/v', name: 'v', epoch: 1 }, openTabs: ['a.md', 'b.md'], openNotePath: 'b.md', openingPath: null });
  ({ host, root } = mountHost());
  act(() => root.render(<TabStrip mod="Ctrl+" />));
});
afterEach(() => unmountHost(root, host));

describe('tab strip', () => {
  it('draws "+" as a line icon and keeps it out of the scrolling tab list', () => {
    const plus = host.querySelector<HTMLButtonElement>('button[aria-label="New note"]')!;
    expect(plus.title).toBe('New note (Ctrl+N)');
    expect(plus.querySelector('svg path')).not.toBeNull();
    expect(plus.textContent).toBe('');
    expect(host.querySelector('[role="tablist"]')!.contains(plus)).toBe(false);
    expect([...host.querySelectorAll('[role="tab"]')].map((t) => t.getAttribute('aria-selected'))).toEqual(['false', 'true']);
  });
});
