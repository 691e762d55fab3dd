// Presence colours and tones of users, shared by live sessions and voice.
import { presenceColor } from '../ipc';

export { PRESENCE_COLORS, presenceColor, NEUTRAL_PRESENCE_COLOR as NEUTRAL_COLOR } from '../ipc';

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
