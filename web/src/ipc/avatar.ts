// Avatar identity: who a face belongs to, which picture or character it
// shows, and a page-wide table of user images so every face re-renders when
// one changes.

export const CHARACTER_PREFIX = 'character:';
export const CHARACTER_SEEDS: readonly string[] = Array.from({ length: 24 }, (_, i) => `pelmar-${i + 1}`);
export const AVATAR_MAX_CHARS = 96 * 1024;
const OWN_IMAGE_MAX = 512;

export function characterSeed(image: string | null | undefined): string | null {
  if (typeof image !== 'string' || !image.startsWith(CHARACTER_PREFIX)) return null;
  const seed = image.slice(CHARACTER_PREFIX.length);
  return seed === '' ? null : seed;
}
export const isCharacterRef = (image: unknown): image is string => typeof image === 'string' && characterSeed(image) !== null;

export interface AvatarIdentity {
  seed: string;
  photo: string | null;
}
export function resolveAvatar(who: { userId?: string | null; name?: string | null; image?: string | null }): AvatarIdentity {
  const seed = characterSeed(who.image);
  if (seed !== null) return { seed, photo: null };
  const id = (who.userId ?? '').trim();
  const name = (who.name ?? '').trim();
  return { seed: id || name || '?', photo: who.image ? who.image : null };
}

// What a user may store as their own image: a character, an http(s) picture
// address, or an uploaded picture as a base64 data URL within the upload size.
const UPLOADED_IMAGE = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/]+=*$/;
export function isAcceptableOwnImage(v: unknown): v is string {
  if (typeof v !== 'string') return false;
  if (v.startsWith('data:')) return v.length <= AVATAR_MAX_CHARS && UPLOADED_IMAGE.test(v);
  if (v.length > OWN_IMAGE_MAX) return false;
  return isCharacterRef(v) || /^https?:\/\//i.test(v);
}

// The letter a face shows while its artwork loads.
export function avatarInitial(name: string | null | undefined): string {
  const first = Array.from((name ?? '').trim())[0];
  return first ? first.toLocaleUpperCase() : '?';
}

export const PRESENCE_COLORS = [
  '#6366f1', '#3b82f6', '#0ea5e9', '#06b6d4', '#14b8a6', '#10b981',
  '#22c55e', '#84cc16', '#a855f7', '#8b5cf6', '#d946ef', '#ec4899',
] as const;
export const NEUTRAL_PRESENCE_COLOR = '#94a3b8';

// Faces re-render when a user's image or the members' colours change.
const images = new Map<string, string | null>();
const listeners = new Set<(version: number) => void>();
let version = 0;

function fnv1a(id: string): number {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) {
    h ^= id.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

// Colours of the active vault's members: each starts at the colour its id
// hashes to and steps on to the first free one, members in the order they
// joined (ties by id), so every device that lists the same members paints
// them alike, a newcomer never takes an earlier member's colour, and two
// members share one only once the palette is used up. The step of 5 (prime
// to the 12 colours, so it visits them all) lands on another hue family
// rather than the near twin next to the taken colour.
export interface ColorMember {
  userId: string;
  joinedAt?: string | null;
}
const MEMBER_STEP = 5;
export function assignMemberColors(members: readonly ColorMember[]): Map<string, string> {
  const seen = new Set<string>();
  const list = members.filter((m) => m.userId && !seen.has(m.userId) && seen.add(m.userId));
  const at = (m: ColorMember) => {
    const t = m.joinedAt ? Date.parse(m.joinedAt) : NaN;
    return Number.isFinite(t) ? t : Infinity;
  };
  list.sort((a, b) => at(a) - at(b) || (a.userId < b.userId ? -1 : a.userId > b.userId ? 1 : 0));
  const out = new Map<string, string>();
  const used = new Set<number>();
  for (const m of list) {
    const start = fnv1a(m.userId) % PRESENCE_COLORS.length;
    let pick = start;
    for (let k = 0; k < PRESENCE_COLORS.length; k++) {
      const i = (start + k * MEMBER_STEP) % PRESENCE_COLORS.length;
      if (!used.has(i)) {
        pick = i;
        break;
      }
    }
    if (used.size >= PRESENCE_COLORS.length) used.clear();
    used.add(pick);
    out.set(m.userId, PRESENCE_COLORS[pick]);
  }
  return out;
}

let memberColors = new Map<string, string>();
/** The active vault's members changed: their faces are repainted with the colours they get together. */
export function setMemberColors(members: readonly ColorMember[]): void {
  const next = assignMemberColors(members);
  if (next.size === memberColors.size && [...next].every(([id, c]) => memberColors.get(id) === c)) return;
  memberColors = next;
  bump();
}

// A member of the active vault has the colour given with the others; anyone
// else the one their id hashes to, the same on every client.
export function presenceColor(id: string | null | undefined): string {
  if (!id) return PRESENCE_COLORS[0];
  return memberColors.get(id) ?? PRESENCE_COLORS[fnv1a(id) % PRESENCE_COLORS.length];
}

export function recordUserImage(userId: string | null | undefined, image: string | null | undefined): void {
  if (!userId || image === undefined) return;
  const prev = images.get(userId);
  if (images.has(userId) && prev === image) return;
  images.set(userId, image);
  bump();
}
function bump() {
  version++;
  for (const l of [...listeners]) l(version);
}
export const userImage = (userId: string): string | null | undefined => images.get(userId);
export const avatarCacheVersion = () => version;
export function subscribeAvatarCache(cb: (version: number) => void): () => void {
  listeners.add(cb);
  return () => void listeners.delete(cb);
}
