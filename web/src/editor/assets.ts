// Turns a URL written in a note into one the web view can load.

const PASS_THROUGH = /^(?:https?|data|blob|asset|mailto|quill):/i;

/** Vault-relative path of `url` as seen from `notePath` ("/x" is vault-rooted). */
export function resolveNotePath(notePath: string, url: string): string {
  const dir = notePath.includes('/') ? notePath.slice(0, notePath.lastIndexOf('/')).split('/') : [];
  const parts = url.startsWith('/') ? [] : dir;
  for (const seg of url.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') parts.pop();
    else parts.push(seg);
  }
  return parts.join('/');
}

/** The web view's URL for a local file (the shell's asset protocol). */
export function assetUrl(absPath: string): string {
  const base = (globalThis as { __QUILL__?: { assetOrigin?: string } }).__QUILL__?.assetOrigin ?? 'asset://localhost';
  return `${base.replace(/\/$/, '')}/${encodeURIComponent(absPath)}`;
}

/** The resolver for one open note; `vaultPath` null while no vault is open. */
export function assetResolver(notePath: string, vaultPath: string | null) {
  return (url: string): string => {
    if (!vaultPath || PASS_THROUGH.test(url)) return url;
    let rel = url;
    try {
      rel = decodeURI(url);
    } catch {
      /* keep a malformed escape as written */
    }
    const path = resolveNotePath(notePath, rel.split(/[?#]/)[0]);
    return assetUrl(`${vaultPath.replace(/\/+$/, '')}/${path}`);
  };
}
