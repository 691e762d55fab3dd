// Shared set-up of the component tests: a mounted React root and a fake bridge.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { vi } from 'vitest';
import { titleStem, type CompactTitles } from '../ipc';
import type { NoteTitle } from '../ipc';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export function mountHost(): { host: HTMLDivElement; root: Root } {
  const host = document.createElement('div');
  document.body.append(host);
  return { host, root: createRoot(host) };
}

export function unmountHost(root: Root, host: HTMLElement) {
  act(() => root.unmount());
  host.remove();
}

// Installs a bridge whose commands all go to `invoke`; events never fire.
export function installBridge(invoke: (cmd: string, args: never) => unknown, host: 'gtk' | 'headless' = 'headless') {
  const fn = vi.fn(invoke);
  window.__QUILL__ = {
    invoke: fn as never,
    listen: vi.fn(async () => () => {}),
    Channel: class {} as never,
    host,
  };
  return fn;
}

// The back end's compact titles answer for a plain list (see ipc/titles).
export function compactTitles(list: NoteTitle[]): CompactTitles {
  const folders: string[] = [];
  const index = new Map<string, number>();
  const notes: (string | number | null)[] = [];
  for (const t of list) {
    const slash = t.path.lastIndexOf('/');
    const folder = slash < 0 ? '' : t.path.slice(0, slash);
    const name = t.path.slice(slash + 1);
    let f = index.get(folder);
    if (f === undefined) {
      f = folders.push(folder) - 1;
      index.set(folder, f);
    }
    notes.push(f, name, t.id, t.title === titleStem(name) ? null : t.title);
  }
  return { folders, notes };
}
