// Shared set-up of the component tests: a mounted React root and a fake bridge.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { vi } from 'vitest';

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
