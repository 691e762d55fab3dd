import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SearchModal } from './SearchModal';
import { useAppStore } from '../store/appStore';
import { mountHost, unmountHost, installBridge } from '../testing/harness';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let answers: Map<string, (hits: unknown[]) => void>;
let sent: string[];

const hit = (path: string, snippet: string) => ({ id: path, path, title: path, snippet, kind: 'note' });

function type(text: string) {
  const input = host.querySelector('input')!;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  answers = new Map();
  sent = [];
  installBridge((cmd: string, args: { query?: string }) => {
    if (cmd !== 'search_notes') return Promise.resolve(null);
    sent.push(args.query!);
    return new Promise((ok) => answers.set(args.query!, ok));
  });
  useAppStore.setState({ vault: { path: '/v', name: 'v', epoch: 1 } });
  ({ host, root } = mountHost());
  act(() => root.render(<SearchModal onClose={() => {}} />));
});
afterEach(() => {
  unmountHost(root, host);
  vi.useRealTimers();
});

describe('search modal', () => {
  it('sends one search 180 ms after the last keystroke', () => {
    type('z');
    type('ze');
    type('zeb');
    act(() => vi.advanceTimersByTime(179));
    expect(sent).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(sent).toEqual(['zeb']);
  });

  it("drops an older query's answer and another vault's answer", async () => {
    type('old');
    act(() => vi.advanceTimersByTime(180));
    type('new');
    act(() => vi.advanceTimersByTime(180));
    await act(async () => answers.get('old')!([hit('stale.md', 'stale')]));
    expect(host.textContent).not.toContain('stale');
    await act(async () => answers.get('new')!([hit('fresh.md', 'a <mark>new</mark> &lt;b&gt;')]));
    expect(host.querySelector('.search-hit-title')!.textContent).toBe('fresh');
    expect(host.querySelector('.search-snippet')!.textContent).toBe('a new <b>');
    expect(host.querySelector('.search-snippet mark')!.textContent).toBe('new');

    type('again');
    act(() => vi.advanceTimersByTime(180));
    act(() => useAppStore.setState({ vault: { path: '/other', name: 'o', epoch: 2 } }));
    await act(async () => answers.get('again')!([hit('wrong-vault.md', 'x')]));
    expect(host.textContent).not.toContain('wrong-vault');
  });

  it('says it is searching until the answer for the current text is in, never "No matches" before', async () => {
    type('q');
    const status = () => host.querySelector('.search-status')?.textContent;
    expect(status()).toBe('Searching…');
    expect(host.querySelector('.search-empty')).toBeNull();
    act(() => vi.advanceTimersByTime(180));
    expect(status()).toBe('Searching…');
    await act(async () => answers.get('q')!([]));
    expect(status()).toBeUndefined();
    expect(host.querySelector('.search-empty')!.textContent).toBe('No matches');
    // A new text searches again; the list keeps the last answer meanwhile.
    type('qu');
    expect(status()).toBe('Searching…');
    expect(host.querySelector('.search-empty')).toBeNull();
  });

  it('runs one search at a time; while it runs only the newest text waits, and older answers never show', async () => {
    type('a');
    act(() => vi.advanceTimersByTime(180));
    type('ab');
    act(() => vi.advanceTimersByTime(180));
    type('abc');
    act(() => vi.advanceTimersByTime(180));
    expect(sent).toEqual(['a']);
    await act(async () => answers.get('a')!([hit('stale-a.md', 'x')]));
    expect(sent).toEqual(['a', 'abc']);
    expect(host.textContent).not.toContain('stale-a');
    expect(host.querySelector('.search-status')!.textContent).toBe('Searching…');
    await act(async () => answers.get('abc')!([hit('fresh.md', '<mark>abc</mark>')]));
    expect(host.querySelector('.search-status')).toBeNull();
    expect(host.querySelector('.search-hit-title')!.textContent).toBe('fresh');
  });

  it('clearing the input hides the list without a request; no hits shows "No matches"', async () => {
    type('q');
    act(() => vi.advanceTimersByTime(180));
    await act(async () => answers.get('q')!([]));
    expect(host.querySelector('.search-empty')!.textContent).toBe('No matches');
    type('  ');
    act(() => vi.advanceTimersByTime(500));
    expect(sent).toEqual(['q']);
    expect(host.querySelector('.search-results')).toBeNull();
  });
});
