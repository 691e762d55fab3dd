// Shared formatting helpers: sizes, ages, times, paths and menu placement.

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  if (n < 1024) return `${Math.round(n)} B`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024).toLocaleString()} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(1)} GB`;
}

const plural = (v: number, unit: string) => `${v} ${unit}${v === 1 ? '' : 's'} ago`;

// Months run 1..11; from 12 months (360 days) on, years count at least one,
// so 360..364 days read "1 year ago", never "0 years ago".
export function timeAgo(time: number, now: number = Date.now()): string {
  if (!Number.isFinite(time) || !Number.isFinite(now)) return '—';
  const s = Math.floor((now - time) / 1000);
  if (s < 45) return 'just now';
  const m = Math.floor(s / 60);
  if (m < 60) return `${Math.max(1, m)} min ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return plural(h, 'hour');
  const d = Math.floor(h / 24);
  if (d < 30) return plural(d, 'day');
  const mo = Math.floor(d / 30);
  if (mo < 12) return plural(mo, 'month');
  return plural(Math.max(1, Math.floor(d / 365)), 'year');
}

const pad = (v: number) => String(v).padStart(2, '0');
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function clockTime(time: number | Date): string {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return '--:--';
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function dateLabel(time: number | Date): string {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return '—';
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

export function dateTimeLabel(time: number | Date): string {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return '—';
  return `${clockTime(d)}, ${dateLabel(d)}`;
}

export function splitPath(path: string): { dir: string; name: string } {
  const i = path.lastIndexOf('/');
  return i < 0 ? { dir: '', name: path } : { dir: path.slice(0, i + 1), name: path.slice(i + 1) };
}

export function middleEllipsis(text: string, max: number): string {
  if (max <= 1) return '…';
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  const front = Math.ceil((max - 1) / 2);
  const back = max - 1 - front;
  return chars.slice(0, front).join('') + '…' + (back > 0 ? chars.slice(chars.length - back).join('') : '');
}

export interface Placement {
  left: number;
  top: number;
  maxHeight: number;
}

export function placePopover(
  anchor: { x: number; y: number; flipY?: number },
  size: { width: number; height: number },
  viewport: { width: number; height: number },
  margin = 8,
): Placement {
  const maxHeight = Math.max(0, viewport.height - 2 * margin);
  const h = Math.min(size.height, maxHeight);
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi));
  let top: number;
  const flip = (anchor.flipY ?? anchor.y) - h;
  if (anchor.y >= 0 && anchor.y + h <= viewport.height - margin) top = anchor.y;
  else if (flip >= margin) top = flip;
  else top = Math.max(margin, Math.min(anchor.y, viewport.height - margin - h));
  const w = Math.min(size.width, Math.max(0, viewport.width - 2 * margin));
  let left: number;
  // An anchor left of the window does not count as fitting: the menu would start off-screen.
  if (anchor.x >= 0 && anchor.x + w <= viewport.width - margin) left = anchor.x;
  else if (anchor.x - w >= margin) left = anchor.x - w;
  else left = Math.max(margin, clamp(anchor.x, margin, viewport.width - margin - w));
  return { left, top, maxHeight };
}

// The home folder as "~": one user's folder right under /Users, /home or C:\Users.
export function tildePath(path: string): string {
  const m = /^(\/Users\/[^/]+|\/home\/[^/]+|[A-Za-z]:\\Users\\[^\\]+)(?=$|[/\\])/.exec(path);
  return m ? '~' + path.slice(m[1].length) : path;
}

// Short age of a recent vault card: "just now", "5m ago", "2h ago", "3d ago", "4mo ago", "1y ago".
export function shortAge(openedAt: number, now: number = Date.now()): string {
  const s = Math.max(0, Math.floor((now - openedAt) / 1000));
  if (s < 45) return 'just now';
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.floor(h / 24);
  if (d < 30) return `${d}d ago`;
  const mo = Math.floor(d / 30);
  if (mo < 12) return `${mo}mo ago`;
  return `${Math.floor(mo / 12)}y ago`;
}

/** "just now", "5m ago", "3h ago", "2d ago". */
export function ageText(at: number, now: number): string {
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 45) return 'just now';
  const m = Math.floor(s / 60);
  if (m < 60) return `${Math.max(1, m)}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}
