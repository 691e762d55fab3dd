// Update state of the page. This build consults no update source: every
// check ends "uptodate".
import { useSyncExternalStore } from 'react';
import { appVersion } from '../ipc';
import { KEYS, readKey, writeKey } from '../store';
import { showNotice } from '../sync';
import { testSeam } from '../testSeam';

export type UpdateState =
  | { phase: 'idle' }
  | { phase: 'uptodate' }
  | { phase: 'checking' }
  | { phase: 'failed'; version: string; message: string };

let state: UpdateState = { phase: 'idle' };
let round = false;
let gate = false;
let outdatedHandled = false;
let pending: ReturnType<typeof setTimeout> | null = null;
const listeners = new Set<(s: UpdateState) => void>();

const publish = (s: UpdateState) => {
  state = s;
  if (s.phase === 'failed') gate = true;
  listeners.forEach((l) => l(s));
};
export const updateState = () => state;
export function subscribeUpdates(l: (s: UpdateState) => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
export const useUpdateState = () => useSyncExternalStore(subscribeUpdates, updateState);

// Once the server asked for a newer client the gate stays for the page's life,
// even when a later check publishes another phase.
export function useUpdateGate(): boolean {
  useUpdateState();
  return gate;
}

export async function checkForUpdate(): Promise<boolean> {
  publish({ phase: 'uptodate' });
  return false;
}
export async function checkAndInstall(): Promise<void> {
  if (round) return;
  round = true;
  try {
    await checkForUpdate();
  } finally {
    round = false;
  }
}
export const requestUpdateCheck = () => (round || state.phase === 'checking' ? Promise.resolve() : checkAndInstall());
export const startupUpdateCheck = () => checkAndInstall();

// Hints within the minute collapse into one delayed check.
export function noteUpdateHint(_version: string): void {
  if (pending) return;
  pending = setTimeout(() => {
    pending = null;
    void requestUpdateCheck().catch(() => console.warn('[updater] update hint handler failed'));
  }, Math.floor(Math.random() * 60_000));
}

export async function serverNeedsNewerClient(): Promise<void> {
  if (outdatedHandled || round) return;
  outdatedHandled = true;
  await checkAndInstall();
  publish({ phase: 'failed', version: '', message: 'this server needs a newer version of the app to sync' });
}

export const UPDATES_NOT_CONFIGURED = 'Updates are not configured in this build.';
/** The About line of an update state; an empty version shows the message alone. */
export function updateLine(s: UpdateState): { text: string; error: boolean } | null {
  if (s.phase === 'uptodate') return { text: UPDATES_NOT_CONFIGURED, error: false };
  if (s.phase !== 'failed') return null;
  if (!s.version) return { text: s.message, error: true };
  return { text: `Couldn't install version ${s.version}${s.message ? `: ${s.message}` : ''}`, error: true };
}

export async function checkFromMenu(): Promise<void> {
  if (state.phase === 'checking') return;
  const off = subscribeUpdates((s) => {
    if (s.phase === 'checking') return;
    off();
    if (s.phase === 'uptodate') showNotice("Updates are not configured in this build.", 'success');
  });
  await checkAndInstall();
}

export function readJustUpdated(running: string): { version: string; notes: string | null } | null {
  const raw = readKey(KEYS.justUpdated);
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw);
    if (v && typeof v.version === 'string' && v.version && v.version === running) {
      return { version: v.version, notes: typeof v.notes === 'string' ? v.notes : null };
    }
  } catch {
    /* removed below */
  }
  writeKey(KEYS.justUpdated, null);
  return null;
}
export const clearJustUpdated = () => writeKey(KEYS.justUpdated, null);

// The "Check for updates" hint: the version, read once per page.
let versionOnce: Promise<string> | null = null;
let versionText: string | null = null;
const versionListeners = new Set<() => void>();
export function useAppVersionHint(): string {
  versionOnce ??= appVersion().then((v) => {
    versionText = v;
    versionListeners.forEach((l) => l());
    return v;
  }, () => '');
  return useSyncExternalStore((l) => (versionListeners.add(l), () => versionListeners.delete(l)), () => versionText) || '…';
}
export { appVersion };

declare module '../testSeam' {
  interface TestSeams {
    'updater': { reset(): void; gateRaised(): boolean };
  }
}
testSeam('updater', {
  reset: () => {
    state = { phase: 'idle' };
    gate = false;
    round = false;
    outdatedHandled = false;
    if (pending) clearTimeout(pending);
    pending = null;
    listeners.clear();
  },
  gateRaised: () => gate,
});
