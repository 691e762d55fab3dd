// Build settings of the collaboration client and the address policy.
import { DEFAULT_SERVER_URL } from './serverNotice';

export { DEFAULT_SERVER_URL };

const env = import.meta.env as Record<string, string | undefined>;
const hostList = (v: string | undefined) =>
  String(v ?? '').split(',').map((h) => h.trim().toLowerCase().replace(/\.$/, '')).filter(Boolean);

/** Retired API hosts of the maker; an address on one of them means the default. */
export const RETIRED_API_HOSTS: readonly string[] = hostList(env.VITE_QUILL_RETIRED_API_HOSTS);

export const CLIENT_VERSION = '0.2.2';

export const stripSlashes = (url: string) => url.trim().replace(/\/+$/, '');

export function hostOf(url: string): string | null {
  try {
    return new URL(url).hostname.toLowerCase().replace(/\.$/, '');
  } catch {
    return null;
  }
}

export function normalizeServerUrl(text: string | null | undefined, opts: { defaultUrl?: string; retired?: readonly string[] } = {}): string {
  const defaultUrl = opts.defaultUrl ?? DEFAULT_SERVER_URL;
  const retired = opts.retired ?? RETIRED_API_HOSTS;
  const url = stripSlashes(text ?? '');
  if (!url) return defaultUrl;
  const host = hostOf(url);
  if (host && retired.includes(host)) return defaultUrl;
  return url;
}
