// Shared note links: the app's own scheme, or a server address whose path
// holds open/note/<organisation>/<document>.
export const NOTE_SCHEME = 'roverazer';

const decode = (s: string) => {
  try { return decodeURIComponent(s); } catch { return null; }
};
export function parseNoteLink(url: string): { orgId: string; docId: string } | null {
  let u: URL;
  try { u = new URL(url); } catch { return null; }
  let segs: (string | null)[];
  if (u.protocol === `${NOTE_SCHEME}:`) {
    segs = [u.host, ...u.pathname.split('/')].filter(Boolean).map(decode);
    if (segs[0] !== 'note') return null;
    segs = segs.slice(1);
  } else if (u.protocol === 'http:' || u.protocol === 'https:') {
    const parts = u.pathname.split('/').filter(Boolean);
    const at = parts.findIndex((p, i) => p === 'open' && parts[i + 1] === 'note');
    if (at < 0) return null;
    segs = parts.slice(at + 2).map(decode);
  } else return null;
  const [orgId, docId] = segs;
  return orgId && docId ? { orgId, docId } : null;
}
export function noteLinkFor(serverAddress: string | null, orgId: string, docId: string): string {
  const e = encodeURIComponent;
  const base = (serverAddress ?? '').trim().replace(/\/+$/, '');
  if (/^https?:\/\/[^/\s]+/i.test(base)) return `${base}/open/note/${e(orgId)}/${e(docId)}`;
  return `${NOTE_SCHEME}://note/${e(orgId)}/${e(docId)}`;
}

// A shared note's link that waits for sign-in; it opens right after.
let pending: string | null = null;
export const rememberNoteLink = (url: string | null) => void (pending = url);
export const pendingNoteLink = () => pending;
export function takeNoteLink() {
  const link = pending;
  pending = null;
  return link;
}
