// Members and invitations: who may act on whom, e-mail chips, invitation links.
import { shortAge } from '../ui';

export type Role = 'owner' | 'admin' | 'member';
export const ROLE_LABELS: Record<Role, string> = { owner: 'Owner', admin: 'Admin', member: 'Member' };
export const readRole = (v: unknown): Role | null => (v === 'owner' || v === 'admin' || v === 'member' ? v : null);

export interface Actor {
  userId: string;
  role: Role;
  canManage: boolean;
}
/** Role changes and removal. */
export function mayActOn(me: Actor, person: { userId: string; role: Role }): boolean {
  if (!me.canManage || person.userId === me.userId || person.role === 'owner') return false;
  return me.role === 'owner' || person.role === 'member';
}
/** Vault-wide access of a person (the user's own included). */
export function maySetAccess(me: Actor, person: { userId: string; role: Role }): boolean {
  if (!me.canManage) return false;
  if (me.role === 'owner') return true;
  return me.role === 'admin' && (person.role === 'member' || person.role === 'admin');
}

export const isEmailAddress = (s: string) => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(s);

/** Adds the entries of a typed or pasted text to the chips, skipping repeats regardless of case. */
export function addChips(chips: string[], text: string): string[] {
  const out = [...chips];
  const seen = new Set(out.map((c) => c.toLowerCase()));
  for (const part of text.split(/[\s,;]+/)) {
    const e = part.trim();
    if (!e || seen.has(e.toLowerCase())) continue;
    seen.add(e.toLowerCase());
    out.push(e);
  }
  return out;
}
export function chipProblem(chips: string[]): string | null {
  const bad = chips.filter((c) => !isEmailAddress(c));
  if (!bad.length) return null;
  return bad.length === 1 ? `“${bad[0]}” isn't an email address.` : `${bad.length} entries aren't email addresses.`;
}

export function invitationLink(serverAddress: string, invitationId: unknown): string | null {
  if (typeof invitationId !== 'string' || !/^[A-Za-z0-9._-]{1,128}$/.test(invitationId)) return null;
  const base = serverAddress.trim().replace(/\/+$/, '');
  if (!/^https?:\/\/[^/\s]+/i.test(base)) return null;
  return `${base}/invite/${invitationId}`;
}

export const peopleCount = (people: number, pending: number, searching: boolean) =>
  searching
    ? `${people} people found`
    : `${people} ${people === 1 ? 'person' : 'people'}${pending ? ` · ${pending} invite${pending === 1 ? '' : 's'} pending` : ''}`;

export function matchesSearch(m: { name?: string | null; email?: string | null }, q: string): boolean {
  const t = q.trim().toLowerCase();
  if (!t) return true;
  return (m.name ?? '').toLowerCase().includes(t) || (m.email ?? '').toLowerCase().includes(t);
}

export interface InviteAnswer {
  email: string;
  invitationId?: string | null;
  emailed?: boolean;
  error?: string | null;
}
export interface InviteNotice {
  email: string;
  text: string;
  link: string | null;
  failed: boolean;
}
export function inviteNotice(a: InviteAnswer, serverAddress: string): InviteNotice {
  const link = invitationLink(serverAddress, a.invitationId);
  if (!a.invitationId) return { email: a.email, text: `Couldn't invite ${a.email} (${a.error || 'unknown error'}).`, link: null, failed: true };
  if (a.emailed) return { email: a.email, text: `Invitation emailed to ${a.email}.`, link: null, failed: false };
  if (a.error) return { email: a.email, text: `Invitation created, but the email to ${a.email} couldn't be sent (${a.error}). Share this link instead:`, link, failed: false };
  return { email: a.email, text: `Invitation created — this server doesn't send email, so share this link with ${a.email}:`, link, failed: false };
}

/** The question before a person's vault-wide level becomes No access. */
export function vaultRemovalAsk(name: string, self: boolean): { title: string; text: string } {
  return self
    ? {
      title: 'Remove your access to this vault?',
      text: 'This replaces your own settings across the vault. Your setting wins over the default setting, and owners and admins are not exempt. Content you can no longer read is removed from your devices on the next sync. The server copy is kept and can be restored by granting access again.',
    }
    : {
      title: `Remove ${name}'s access to this vault?`,
      text: `This replaces ${name}'s own settings across the vault. Their setting wins over the default setting. Content they can no longer read is removed from their devices on the next sync. The server copy is kept and can be restored by granting access again.`,
    };
}

/** "Now" for someone in the vault (the user too while the vault syncs), else the age of the last activity. */
export function lastActiveText(o: { at: string | null; present: boolean; self: boolean; vaultLive: boolean; now?: number }): string {
  if (o.present || (o.self && o.vaultLive)) return 'Now';
  const t = o.at ? Date.parse(o.at) : NaN;
  if (!Number.isFinite(t)) return '—';
  const age = shortAge(t, o.now);
  return age.charAt(0).toUpperCase() + age.slice(1);
}
