// Who is in the open note, built from awareness states. Everything a peer
// sends is checked before it reaches a style, an image or the page text.
import { isAcceptableOwnImage } from '../ipc';
import { NEUTRAL_COLOR, presenceColor } from '../sync';

export const MAX_AVATARS = 4;
export const NAME_MAX = 64;
export const PING_WINDOW_MS = 10_000;

export interface Peer {
  id: string;
  name: string;
  color: string;
  image?: string;
  status?: string;
  line?: number;
  lastActive?: number;
}

type State = Record<string, unknown> | null | undefined;
const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

export const safeColor = (v: unknown, id: string): string =>
  typeof v === 'string' && /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(v) ? v : presenceColor(id);
export function safeName(v: unknown, fallback = 'Someone'): string {
  if (typeof v !== 'string') return fallback;
  // eslint-disable-next-line no-control-regex
  const t = v.replace(/[\u0000-\u001f\u007f]/g, '').trim();
  return t ? Array.from(t).slice(0, NAME_MAX).join('') : fallback;
}
export const safeImage = (v: unknown): string | undefined => (isAcceptableOwnImage(v) ? v : undefined);
const safeStatus = (v: unknown) => (typeof v === 'string' && /^[a-z]{1,16}$/.test(v) ? v : undefined);
const finite = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

/** One record per user id, in client-id order: the first state names and colours it, later ones fill gaps. */
export function buildPeers(states: Map<number, State>): Peer[] {
  const out = new Map<string, Peer>();
  for (const [, st] of [...states.entries()].sort((a, b) => a[0] - b[0])) {
    const user = obj(st?.user);
    const id = user && typeof user.id === 'string' && user.id ? user.id : null;
    if (!id) continue;
    const activity = obj(st?.activity);
    const line = finite(activity?.line);
    const at = finite(activity?.at);
    let p = out.get(id);
    if (!p) {
      p = { id, name: safeName(user!.name), color: safeColor(user!.color, id) };
      out.set(id, p);
    }
    if (p.line === undefined && line !== undefined && line >= 1) p.line = Math.floor(line);
    if (p.status === undefined) p.status = safeStatus(user!.status);
    if (p.image === undefined) p.image = safeImage(user!.image);
    if (at !== undefined && (p.lastActive === undefined || at > p.lastActive)) p.lastActive = at;
  }
  for (const p of out.values()) for (const k of ['line', 'status', 'image', 'lastActive'] as const) if (p[k] === undefined) delete p[k];
  return [...out.values()];
}

export interface AvatarBar {
  shown: Peer[];
  overflow: number;
  label: string;
}
export function avatarBar(peers: Peer[]): AvatarBar {
  const shown = peers.length > MAX_AVATARS ? peers.slice(0, MAX_AVATARS - 1) : peers;
  return { shown, overflow: peers.length - shown.length, label: `${peers.length} here: ${peers.map((p) => p.name).join(', ')}` };
}

export const appOnline = (syncEnabled: boolean, status: string) =>
  syncEnabled && (status === 'synced' || status === 'read-only' || status === 'connecting');
export function avatarTone(peer: Peer, online: boolean): { dimmed: boolean; color: string } {
  const available = peer.status === undefined || peer.status === 'online' || peer.status === 'busy';
  const dimmed = !(available && online);
  return { dimmed, color: dimmed ? NEUTRAL_COLOR : peer.color };
}

export function peerActivityText(p: { status?: string; line?: number }): string {
  if (p.status === 'away' || p.status === 'offline') return 'Away';
  if (p.status === 'busy') return 'Busy';
  if (p.line !== undefined) return `Editing line ${p.line}`;
  return 'Viewing';
}
export const rosterTitle = (n: number) => `${n} ${n === 1 ? 'person' : 'people'} here`;

export interface Ping {
  from: string;
  name: string;
  at: number;
}
/** Accepts a ping only when it is for us, fresh (not ahead of now), unseen, and the sender's first in the window. */
export class PingGate {
  private seen = new Set<string>();
  private lastBySender = new Map<string, number>();
  accept(clientId: number, state: State, me: string, now: number): Ping | null {
    const ping = obj(state?.ping);
    if (!ping || ping.to !== me) return null;
    const at = finite(ping.at);
    if (at === undefined || at > now || now - at > PING_WINDOW_MS) return null;
    const key = `${clientId}:${at}`;
    if (this.seen.has(key)) return null;
    this.seen.add(key);
    const user = obj(state?.user);
    const from = user && typeof user.id === 'string' && user.id ? user.id : `client:${clientId}`;
    const last = this.lastBySender.get(from);
    if (last !== undefined && now - last < PING_WINDOW_MS) return null;
    this.lastBySender.set(from, now);
    return { from, name: safeName(ping.name), at };
  }
  reset() {
    this.seen.clear();
    this.lastBySender.clear();
  }
}
export const pingToast = (name: string) => `🔔 ${name} pinged you`;
