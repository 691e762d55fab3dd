// Pure decisions behind the account actions: where to land after sign-in,
// what turning sync on means for a folder, folder names and invitation texts.

export type Landing =
  | { kind: 'nothing' }
  | { kind: 'switch'; orgId: string }
  | { kind: 'enable-sync' }
  | { kind: 'stay-local' };

export interface LandingInput {
  orgIds: string[];
  requestedOrgId: string | null;
  joining: boolean;
  openVaultPath: string | null;
  bindings: Record<string, string>;
  activeOrgId: string | null;
  rememberedOrgId: string | null;
  stampedOrgId: string | null;
}

export function decideLanding(i: LandingInput): Landing {
  if (i.joining) return { kind: 'nothing' };
  const mine = (id: string | null): id is string => !!id && i.orgIds.includes(id);
  if (mine(i.requestedOrgId)) return { kind: 'switch', orgId: i.requestedOrgId };
  if (i.openVaultPath) {
    const bound = Object.entries(i.bindings).find(([, p]) => p === i.openVaultPath)?.[0] ?? null;
    const target = mine(bound) ? bound : mine(i.stampedOrgId) ? i.stampedOrgId : null;
    if (!target) return { kind: 'stay-local' };
    return target === i.activeOrgId ? { kind: 'enable-sync' } : { kind: 'switch', orgId: target };
  }
  const next = [i.activeOrgId, i.rememberedOrgId].find(mine) ?? i.orgIds[0];
  return next ? { kind: 'switch', orgId: next } : { kind: 'nothing' };
}

export type TurnOn =
  | { kind: 'blocked-foreign'; orgId: string }
  | { kind: 'retry-active'; orgId: string }
  | { kind: 'switch'; orgId: string }
  | { kind: 'create-vault' };

export function decideTurnOnSync(i: {
  stampedOrgId: string | null;
  boundOrgId: string | null;
  orgIds: string[];
  activeOrgId: string | null;
  stoppedOrgIds: string[];
}): TurnOn {
  const mine = (id: string | null): id is string => !!id && i.orgIds.includes(id);
  const s = i.stampedOrgId;
  if (s && !mine(s) && !i.stoppedOrgIds.includes(s) && s !== i.boundOrgId) return { kind: 'blocked-foreign', orgId: s };
  const target = mine(i.boundOrgId) ? i.boundOrgId : mine(s) ? s : null;
  if (target) return target === i.activeOrgId ? { kind: 'retry-active', orgId: target } : { kind: 'switch', orgId: target };
  if (s && !i.stoppedOrgIds.includes(s)) return { kind: 'blocked-foreign', orgId: s };
  return { kind: 'create-vault' };
}

export const foreignStampText = (id: string) =>
  `This folder is already synced to a vault on another server or account (vault id ${id}). Switch the server URL in Settings → Connection to the one it was synced with, sign in with the account it was synced with, or open a different folder.`;

export function folderSlug(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'vault';
}

/** The first free folder name for an organisation: slug, slug-2 … slug-999. */
export function freeFolderName(name: string, taken: Iterable<string>): string | null {
  const used = new Set([...taken].map((t) => t.toLowerCase()));
  const base = folderSlug(name);
  if (!used.has(base)) return base;
  for (let n = 2; n <= 999; n++) if (!used.has(`${base}-${n}`)) return `${base}-${n}`;
  return null;
}

export const EXPIRED_INVITATION = 'This invitation has expired or was already used. Ask your admin to send a new one.';

export function invitationErrorText(message: string, invited: string | null, signedIn: string | null): string {
  const m = message.toLowerCase();
  if (m.includes('not the recipient of the invitation')) {
    if (invited && signedIn)
      return `This invitation was sent to ${invited}, but you're signed in as ${signedIn}. Sign out and sign in with ${invited}, or ask your admin to invite ${signedIn} instead.`;
    return "This invitation was sent to a different email address than the one you're signed in with. Sign out and sign in with the invited address, or ask your admin to invite this one instead.";
  }
  if (!message.trim() || m.includes('invitation not found')) return EXPIRED_INVITATION;
  return message;
}

export function membershipLostText(reason: 'left' | 'removed', name: string): string {
  return reason === 'left'
    ? `You left ${name}. Its files were moved to the Trash on this device.`
    : `You were removed from ${name}. Its files were moved to the Trash on this device.`;
}

/** Origin plus path without trailing slashes, for comparing server addresses. */
export function sameServer(a: string, b: string): boolean {
  const norm = (u: string) => {
    try {
      const x = new URL(u.trim());
      return (x.origin + x.pathname).replace(/\/+$/, '').toLowerCase();
    } catch {
      return u.trim().replace(/\/+$/, '').toLowerCase();
    }
  };
  return norm(a) === norm(b);
}

/** What to do about a bound folder that went missing. */
export type MissingFolder = { kind: 'rebind'; path: string } | { kind: 'recreate'; path: string } | { kind: 'ask' };

/** Back where it was or found by its stamp: rebind; gone from inside the vaults root: recreate there; else ask. */
export function decideMissingFolder(i: { bound: string; back: boolean; moved: string | null; root: string; inside: (path: string, root: string) => boolean }): MissingFolder {
  if (i.back) return { kind: 'rebind', path: i.bound };
  if (i.moved) return { kind: 'rebind', path: i.moved };
  if (i.root && i.inside(i.bound, i.root)) return { kind: 'recreate', path: i.bound };
  return { kind: 'ask' };
}
