// Presence colours and tones of users, shared by live sessions and voice.
import { fnv1a } from './appearance';

export const PRESENCE_COLORS = ['#6366f1', '#3b82f6', '#0ea5e9', '#06b6d4', '#14b8a6', '#10b981', '#22c55e', '#84cc16', '#a855f7', '#8b5cf6', '#d946ef', '#ec4899'];
export const NEUTRAL_COLOR = '#94a3b8';
export const presenceColor = (id: string | null | undefined) => (id ? PRESENCE_COLORS[fnv1a(id) % 12] : PRESENCE_COLORS[0]);
export function presenceTone(status: string | null | undefined): 'online' | 'away' | 'busy' | 'offline' {
  return status === 'away' ? 'away' : status === 'busy' ? 'busy' : status === 'invisible' ? 'offline' : 'online';
}
export const toneAvailable = (t: string) => t === 'online' || t === 'busy';

export interface PresenceIdentity {
  id: string;
  name: string;
  color: string;
  status?: string;
  image?: string;
}

/** The awareness field `user` of the local client. */
export function presenceIdentity(u: { id: string; name: string; status?: string | null; image?: string | null }): PresenceIdentity {
  const out: PresenceIdentity = { id: u.id, name: u.name, color: presenceColor(u.id) };
  if (u.status) out.status = u.status;
  if (u.image) out.image = u.image;
  return out;
}
