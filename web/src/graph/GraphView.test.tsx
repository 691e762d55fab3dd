import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import GraphView from './GraphView';
import { useAppStore } from '../store/appStore';
import { compactTitles, installBridge, mountHost, unmountHost } from '../testing/harness';
import { SETTINGS_KEY } from './settings';

// jsdom draws nothing: a 2D context that accepts every call, and no WebGL.
const noop = () => {};
const fake2d = new Proxy({}, {
  get: (_, key) => (key === 'createRadialGradient' ? () => ({ addColorStop: noop }) : key === 'canvas' ? null : noop),
  set: () => true,
});
const realGetContext = HTMLCanvasElement.prototype.getContext;

type Answer = (args: Record<string, unknown>) => unknown;
let root: Root;
let host: HTMLDivElement;
let answers: Record<string, Answer>;
let calls: { cmd: string; args: Record<string, unknown> }[];
let emitFilesChanged: (changes: unknown[]) => void;
let onClose: ReturnType<typeof vi.fn<() => void>>;

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});
const advance = (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
const text = () => host.textContent ?? '';
const titles = (...ids: string[]) => compactTitles(ids.map((id) => ({ id, path: `${id}.md`, title: id.toUpperCase() })));

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  HTMLCanvasElement.prototype.getContext = function (type: string) {
    return type === '2d' ? fake2d : null;
  } as never;
  vi.spyOn(console, 'warn').mockImplementation(noop);
  calls = [];
  answers = { list_note_titles_compact: () => compactTitles([]), graph_edges: () => [] };
  installBridge((cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    try {
      return Promise.resolve(answers[cmd]?.(args) ?? null);
    } catch (err) {
      return Promise.reject(err);
    }
  });
  window.__QUILL__!.listen = vi.fn(async (event: string, cb: (e: { event: string; payload: unknown }) => void) => {
    if (event === 'files-changed') emitFilesChanged = (changes) => cb({ event, payload: { changes } });
    return noop;
  }) as never;
  useAppStore.setState({ vault: { path: '/v', name: 'v', epoch: 3 }, titles: {}, openNotePath: null });
  onClose = vi.fn<() => void>();
  ({ host, root } = mountHost());
});
afterEach(() => {
  unmountHost(root, host);
  HTMLCanvasElement.prototype.getContext = realGetContext;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const mount = async () => {
  act(() => root.render(<GraphView onClose={onClose} />));
  await flush();
};

describe('GraphView', () => {
  it('retries an empty result three times, 400 ms apart, then says the graph is empty', async () => {
    await mount();
    expect(count('list_note_titles_compact')).toBe(1);
    expect(calls.find((c) => c.cmd === 'list_note_titles_compact')!.args).toEqual({ expectedEpoch: 3 });
    for (const n of [2, 3, 4]) {
      await advance(400);
      expect(count('list_note_titles_compact')).toBe(n);
    }
    await advance(2000);
    expect(count('list_note_titles_compact')).toBe(4);
    expect(text()).toContain('Your graph is empty');
    expect(host.querySelector('.graph-empty span')!.textContent)
      .toBe('Write a note, then link notes with [[wikilinks]] to grow a living map of your ideas.');
    expect(host.querySelector('.graph-empty code')!.textContent).toBe('[[wikilinks]]');
  });

  it('shows why the graph could not load', async () => {
    answers.graph_edges = () => {
      throw 'index not initialized';
    };
    await mount();
    expect(text()).toContain("Couldn't load the graph");
    expect(host.querySelector('.graph-state-detail')!.textContent).toBe('index not initialized');
  });

  it('patches modified notes after 250 ms and reloads for a removed one', async () => {
    answers.list_note_titles_compact = () => titles('a', 'b', 'c');
    answers.graph_edges = () => [{ source: 'a', target: 'b' }, { source: 'b', target: 'c' }];
    answers.get_note_meta = ({ path }) => ({ id: String(path).replace('.md', ''), path, title: 'A new' });
    answers.graph_edges_for = () => [{ source: 'a', target: 'c' }, { source: 'c', target: 'a' }];
    await mount();
    expect(host.querySelector('.graph-counts')!.textContent).toBe('3 notes · 2 links');

    emitFilesChanged([{ path: 'a.md', kind: 'modified', unchanged: false }, { path: 'x.md', kind: 'modified', unchanged: true }]);
    await advance(249);
    expect(count('get_note_meta')).toBe(0);
    emitFilesChanged([{ path: 'a.md', kind: 'modified', unchanged: false }]);
    await advance(250);
    expect(calls.filter((c) => c.cmd === 'get_note_meta').map((c) => c.args)).toEqual([{ path: 'a.md' }]);
    expect(calls.find((c) => c.cmd === 'graph_edges_for')!.args).toEqual({ noteIds: ['a'] });
    expect(count('list_note_titles_compact')).toBe(1);
    expect(host.querySelector('.graph-counts')!.textContent).toBe('3 notes · 3 links');

    emitFilesChanged([{ path: 'c.md', kind: 'removed', unchanged: false }]);
    await advance(250);
    expect(count('list_note_titles_compact')).toBe(2);
    expect(count('get_note_meta')).toBe(1);
  });

  it('writes every settings change, and closes on Escape and on its button', async () => {
    answers.list_note_titles_compact = () => titles('a', 'b', 'lonely');
    answers.graph_edges = () => [{ source: 'a', target: 'b' }];
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ minDegree: 0 }));
    await mount();
    expect(host.querySelector('.graph-counts')!.textContent).toBe('2 of 3 notes · 1 link');
    act(() => (host.querySelector('[aria-label="Graph settings"]') as HTMLButtonElement).click());
    act(() => (host.querySelector('.graph-check input') as HTMLInputElement).click());
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toMatchObject({ minDegree: 0, hideOrphans: false, scope: 'global' });
    expect(host.querySelector('.graph-counts')!.textContent).toBe('3 notes · 1 link');

    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    act(() => (host.querySelector('[aria-label="Close graph"]') as HTMLButtonElement).click());
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
