// Typed access to the host's command bridge (window.__QUILL__, provided by the
// shell before any module runs).

export interface BridgeChannel<T = unknown> {
  readonly id: string;
  onmessage: (message: T) => void;
  close(): void;
}

interface QuillBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, cb: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
  Channel: new <T>(onmessage?: (message: T) => void) => BridgeChannel<T>;
  host: 'gtk' | 'headless';
  // Origin of the vault-file server (asset protocol).
  assetOrigin?: string | null;
  // Base of the dashboard view scheme's URLs.
  viewOrigin?: string | null;
}

declare global {
  interface Window {
    __QUILL__?: QuillBridge;
  }
}

function bridge(): QuillBridge {
  const b = window.__QUILL__;
  if (!b) throw new Error('[bridge] the shell bridge is not available');
  return b;
}

// Which host serves the page; the headless one has no native dialogs.
export const bridgeHost = (): 'gtk' | 'headless' | null => window.__QUILL__?.host ?? null;

// A Blob goes out as it is, its type naming its encoding (JSON arguments encoded ahead).
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown> | Uint8Array | ArrayBuffer | Blob): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<() => void> {
  return bridge().listen(event, (e) => cb(e.payload as T));
}

export function createChannel<T = unknown>(onmessage: (message: T) => void): BridgeChannel<T> {
  return new (bridge().Channel)<T>(onmessage);
}
