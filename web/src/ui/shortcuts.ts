// Global shortcuts of the notes workspace, as a pure key → action mapping.
export type ShortcutAction =
  | 'home' | 'new-note' | 'close-tab' | 'next-tab' | 'prev-tab' | 'save' | 'graph' | 'search' | 'reload';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function shortcutFor(e: KeyLike): ShortcutAction | null {
  const k = e.key.toLowerCase();
  if (k === 'tab' && e.ctrlKey && !e.metaKey && !e.altKey) return e.shiftKey ? 'prev-tab' : 'next-tab';
  const mod = e.ctrlKey || e.metaKey;
  if (!mod || e.altKey) return null;
  if (e.shiftKey) return k === 'h' ? 'home' : null;
  switch (k) {
    case 'n': return 'new-note';
    case 'w': return 'close-tab';
    case 's': return 'save';
    case 'g': return 'graph';
    case 'f': case 'k': case 'p': return 'search';
    case 'r': return 'reload';
    default: return null;
  }
}

// Ctrl+1..9 (Cmd on macOS), no other modifier: the switcher row of that
// number, counted from 0; null for any other key.
export function vaultDigitFor(e: KeyLike & { code?: string }, platform: string): number | null {
  const mac = platform === 'macos';
  if ((mac ? !e.metaKey || e.ctrlKey : !e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return null;
  const m = /^[1-9]$/.exec(e.key) ?? /^Digit([1-9])$/.exec(e.code ?? '');
  if (!m) return null;
  return Number(m[1] ?? m[0]) - 1;
}

// "R" twice within 500 ms, no modifier, outside text entry.
export function makeDoubleR(now: () => number = Date.now) {
  let last = -Infinity;
  return (e: KeyLike, typing: boolean): boolean => {
    if (e.key.toLowerCase() !== 'r' || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || typing) {
      last = -Infinity;
      return false;
    }
    const t = now();
    if (t - last <= 500) {
      last = -Infinity;
      return true;
    }
    last = t;
    return false;
  };
}

export function nextTab(tabs: string[], active: string | null, step: 1 | -1): string | null {
  if (tabs.length < 2) return null;
  const i = active ? tabs.indexOf(active) : -1;
  return tabs[(i + step + tabs.length) % tabs.length];
}

export const modLabel = (platform: string) => (platform === 'macos' ? '⌘' : 'Ctrl+');

// connect?server= addresses: https always, plain http only for loopback.
export function normaliseServerAddress(raw: string): string | null {
  let text = raw.trim();
  if (!text) return null;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) text = 'https://' + text;
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  if (!u.hostname) return null;
  if (u.protocol === 'http:') {
    const h = u.hostname.replace(/^\[|\]$/g, '');
    const loopback = h === 'localhost' || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
    if (!loopback) return null;
  } else if (u.protocol !== 'https:') return null;
  const path = u.pathname.replace(/\/+$/, '');
  return `${u.protocol}//${u.host}${path}`;
}

const SCHEMES = ['roverazer:', 'pelmar:', 'pelmar-staging:', 'pelmar-dev:'];
export type DeepLink =
  | { kind: 'connect'; server: string }
  | { kind: 'invite'; id: string }
  | { kind: 'account'; which: 'verified' | 'signin' }
  | { kind: 'note'; orgId: string; docId: string };

function parseOne(raw: string): DeepLink[] {
  let u: URL;
  try {
    u = new URL(raw);
  } catch {
    return [];
  }
  const out: DeepLink[] = [];
  if (SCHEMES.includes(u.protocol)) {
    const segs = [u.host, ...u.pathname.split('/')].filter(Boolean);
    if (segs[0] === 'connect') {
      const s = normaliseServerAddress(u.searchParams.get('server') ?? '');
      if (s) out.push({ kind: 'connect', server: s });
    } else if (segs[0] === 'invite' && segs[1]) out.push({ kind: 'invite', id: segs[1] });
    else if (segs.length === 1 && (segs[0] === 'verified' || segs[0] === 'signin')) out.push({ kind: 'account', which: segs[0] });
    else if (segs[0] === 'note' && segs[1] && segs[2]) out.push({ kind: 'note', orgId: segs[1], docId: segs[2] });
  } else if (u.protocol === 'http:' || u.protocol === 'https:') {
    const m = /open\/note\/([^/]+)\/([^/?#]+)/.exec(u.pathname);
    if (m) out.push({ kind: 'note', orgId: m[1], docId: m[2] });
  }
  return out;
}

// The first rule that any link of the list matches wins.
export function pickDeepLink(urls: string[]): DeepLink | null {
  const all = urls.flatMap(parseOne);
  for (const kind of ['connect', 'invite', 'account', 'note'] as const) {
    const hit = all.find((l) => l.kind === kind);
    if (hit) return hit;
  }
  return null;
}
