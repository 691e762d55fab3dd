// URLs of vault files on the shell's asset protocol. The desktop shell serves
// them on asset://localhost; the headless host on its own loopback port,
// which the page learns from its media-src policy.
let headlessOrigin: Promise<string> | null = null;

async function findHeadlessOrigin(): Promise<string> {
  const res = await fetch('/', { method: 'HEAD', credentials: 'same-origin', cache: 'no-store' });
  const csp = res.headers.get('content-security-policy') ?? '';
  const m = /media-src 'self' (\S+)/.exec(csp);
  if (!m) throw new Error('no asset origin in the page policy');
  return m[1];
}

export async function assetOrigin(): Promise<string> {
  const given = (window.__QUILL__ as { assetOrigin?: string } | undefined)?.assetOrigin;
  if (given) return given.replace(/\/$/, '');
  if (window.__QUILL__?.host !== 'headless') return 'asset://localhost';
  headlessOrigin ??= findHeadlessOrigin().catch((e) => {
    headlessOrigin = null;
    throw e;
  });
  return headlessOrigin;
}

export const absPath = (vaultRoot: string, rel: string) => `${vaultRoot.replace(/\/+$/, '')}/${rel}`;
export const assetUrlWith = (origin: string, abs: string) => `${origin}/${encodeURIComponent(abs)}`;
export async function assetUrl(abs: string): Promise<string> {
  return assetUrlWith(await assetOrigin(), abs);
}
