// Whether the configured collaboration server is older than this client needs.
// The health answer is polled; an unreachable server or an odd answer simply
// yields no notice.
import { useSyncExternalStore } from 'react';
import { testSeam } from '../testSeam';

export const REQUIRED_FEATURES = ['notes-with-state'];
export const HEALTH_POLL_MS = 600_000;
const HEALTH_TIMEOUT_MS = 6_000;

// The maker's hosted server; a build setting, empty when the build has none.
export const DEFAULT_SERVER_URL = String(import.meta.env.VITE_QUILL_DEFAULT_SERVER_URL ?? '').trim().replace(/\/+$/, '');

export interface HealthRecord {
  ok: true;
  features: string[];
  version?: string;
  minDesktopVersion?: string;
}

export interface ServerCompatibility {
  outdated: boolean;
  missing: string[];
  managed: boolean;
  serverVersion?: string;
}

export function parseHealth(body: unknown): HealthRecord | null {
  if (!body || typeof body !== 'object') return null;
  const b = body as Record<string, unknown>;
  if (b.ok !== true) return null;
  const rec: HealthRecord = {
    ok: true,
    features: Array.isArray(b.features) ? b.features.filter((f): f is string => typeof f === 'string') : [],
  };
  if (typeof b.version === 'string' && b.version) rec.version = b.version;
  if (typeof b.minDesktopVersion === 'string' && b.minDesktopVersion) rec.minDesktopVersion = b.minDesktopVersion;
  return rec;
}

const base = (url: string) => url.trim().replace(/\/+$/, '');

// Never throws: any failure reads as "no health record".
export async function getHealth(url: string, fetchImpl: typeof fetch = fetch, clientId = 'desktop'): Promise<HealthRecord | null> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), HEALTH_TIMEOUT_MS);
  try {
    const res = await fetchImpl(base(url) + '/health', {
      headers: { Accept: 'application/json', 'x-pelmar-origin': clientId },
      signal: ctl.signal,
    });
    if (!res.ok) return null;
    return parseHealth(JSON.parse(await res.text()));
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

function hostOf(url: string): string | null {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return null;
  }
}

export function assessServerCompatibility(
  health: HealthRecord | null, url: string, required = REQUIRED_FEATURES, defaultUrl = DEFAULT_SERVER_URL,
): ServerCompatibility {
  const h = hostOf(url);
  const managed = !!h && h === hostOf(defaultUrl);
  if (!health) return { outdated: false, missing: [], managed };
  const missing = required.filter((f) => !health.features.includes(f));
  const out: ServerCompatibility = { outdated: missing.length > 0, missing, managed };
  if (health.version) out.serverVersion = health.version;
  return out;
}

export interface ServerNotice {
  text: string;
  tooltip: string;
}

export function serverNoticeFor(c: ServerCompatibility): ServerNotice | null {
  if (!c.outdated) return null;
  const text = c.managed
    ? 'The ORLA Quill team server is being updated. Some sync features are paused until it finishes.'
    : 'Your team server is behind this app. Ask its administrator to update the server to keep sync working.';
  const tooltip = `${text}\nMissing: ${c.missing.join(', ')}\nServer version: ${c.serverVersion ?? 'unknown (older than feature reporting)'}`;
  return { text, tooltip };
}

// The current notice, for the account menu.
let notice: ServerNotice | null = null;
const listeners = new Set<() => void>();
const setNotice = (n: ServerNotice | null) => {
  if (n?.tooltip === notice?.tooltip) return;
  notice = n;
  listeners.forEach((l) => l());
};
export const currentServerNotice = () => notice;
export const useServerNotice = () =>
  useSyncExternalStore((l) => (listeners.add(l), () => listeners.delete(l)), currentServerNotice);

// Polls now and every ten minutes; `stop` ends it and drops late answers.
export function watchServerVersion(
  url: string | null, opts: { fetchImpl?: typeof fetch; remember?: (url: string, h: HealthRecord) => void } = {},
): () => void {
  if (!url) {
    setNotice(null);
    return () => {};
  }
  let live = true;
  const poll = async () => {
    const h = await getHealth(url, opts.fetchImpl);
    if (!live) return;
    if (h) opts.remember?.(url, h);
    setNotice(serverNoticeFor(assessServerCompatibility(h, url)));
  };
  void poll();
  const t = setInterval(() => void poll(), HEALTH_POLL_MS);
  return () => {
    live = false;
    clearInterval(t);
  };
}

declare module '../testSeam' {
  interface TestSeams {
    'server notice': { reset(): void };
  }
}
testSeam('server notice', {
  reset: () => {
    notice = null;
    listeners.clear();
  },
});
