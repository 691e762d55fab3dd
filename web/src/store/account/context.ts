// What the account slices share: the sign-in counter every awaiting action
// checks afterwards (only the latest account action changes the store), the
// hand-overs between a sign-in and what asked for it (an invitation, a
// landing organisation, the join form), and the steps several slices take.
import * as cmd from '../../ipc';
import type { VaultInfo } from '../../ipc';
import { sessionManager, type SessionRecord } from '../../server';
import { vaultSync } from '../syncStart';
import { forgetReviewRecord } from '../../sync';
import { readOrgVaults, bindOrgVault, unbindOrgVault, writeLastVaultOrg, forgetLastVaultOrg } from '../preferences';
import type { AppState } from '../appStore';
import { rememberNoteLink } from '../noteLinks';
import { testSeam } from '../../testSeam';

export type Set = (partial: Partial<AppState> | ((s: AppState) => Partial<AppState>)) => void;
export type Get = () => AppState;
export type Json = Record<string, unknown>;

export interface Org {
  id: string;
  name: string;
  slug?: string;
  logo?: string | null;
  role?: string;
  createdAt?: string;
}
export interface InvitePrompt {
  id: string;
  email: string | null;
  inviterName: string | null;
  organizationName: string | null;
  status?: string;
  server?: string | null;
}

// ---- module state beside the store

let signInCounter = 0;
let pendingInvite: { invitationId: string; server: string | null } | null = null;
let joining = false;
let requestedOrgId: string | null = null;
/** Names of organisations seen this page, kept after they leave the roster. */
export const orgNames = new Map<string, string>();
export const serversWithoutMembershipCheck = new Set<string>();
export const membershipChecked = new Set<string>();
let waiters: (() => void)[] = [];
let decided = false;

/** Views await this before they decide whether the open vault syncs. */
export function syncDecided(): Promise<void> {
  if (decided) return Promise.resolve();
  return new Promise((r) => waiters.push(r));
}
/** Waits at most `ms` for the sync decision; answers whether it came. */
export async function waitSyncDecided(ms: number): Promise<boolean> {
  if (decided) return true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<boolean>((ok) => (timer = setTimeout(() => ok(false), ms)));
  const r = await Promise.race([syncDecided().then(() => true), late]);
  clearTimeout(timer);
  return r;
}
export function releaseSyncWaiters() {
  decided = true;
  const w = waiters;
  waiters = [];
  w.forEach((r) => r());
}
/** After sign-out the next sign-in decides again. */
export const undecideSync = () => void (decided = false);

export const pendingInviteNow = () => pendingInvite;
export const takePendingInvite = () => {
  const p = pendingInvite;
  pendingInvite = null;
  return p;
};
export const rememberInvite = (invitationId: string, server: string | null = null) => void (pendingInvite = { invitationId, server });
/** The organisation the next landing switches to (a synced card opened while signed out). */
export const requestLandingOrg = (orgId: string | null) => void (requestedOrgId = orgId);
export const takeLandingOrg = () => {
  const r = requestedOrgId;
  requestedOrgId = null;
  return r;
};
/** While set, landing after sign-in leaves the choice to the join form. */
export const setJoiningWithCode = (on: boolean) => void (joining = on);
export const joiningWithCode = () => joining;

declare module '../../testSeam' {
  interface TestSeams {
    'account': { reset(): void };
  }
}
testSeam('account', { reset: resetAccountState });
function resetAccountState() {
  signInCounter = 0;
  pendingInvite = null;
  rememberNoteLink(null);
  joining = false;
  requestedOrgId = null;
  serversWithoutMembershipCheck.clear();
  membershipChecked.clear();
  orgNames.clear();
  waiters = [];
  decided = false;
}

export const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err ?? ''));
export const folderName = (path: string) => path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;
export const str = (v: unknown) => (typeof v === 'string' ? v : null);

export function inviteView(id: string, raw: Json): InvitePrompt {
  return {
    id, email: str(raw.email), inviterName: str(raw.inviterName), organizationName: str(raw.organizationName),
    status: str(raw.status) ?? undefined,
  };
}

/** A path strictly inside the vaults root, without empty, "." or ".." segments. */
export function insideVaultsRoot(path: string, root: string): boolean {
  const r = root.replace(/[\\/]+$/, '');
  if (!path.startsWith(r + '/')) return false;
  return path.slice(r.length + 1).split('/').every((seg) => seg !== '' && seg !== '.' && seg !== '..');
}

/** A recent or vaults-root folder, bound to no other organisation, stamped for this one. */
export async function findStampedFolder(orgId: string): Promise<string | null> {
  const bound = new Set(Object.entries(readOrgVaults()).filter(([id]) => id !== orgId).map(([, p]) => p));
  const recents = await cmd.getRecentVaults().then((r) => r.map((x) => x.path), () => [] as string[]);
  const candidates = [...new Set([...recents, ...(await cmd.listVaultsRootDirs())])].filter((p) => !bound.has(p));
  for (const path of candidates) {
    const stamp = await cmd.peekVaultStamp(path);
    if (stamp?.organizationId === orgId) return path;
  }
  return null;
}

/** The steps the account slices share, bound to the store; each slice binds its own. */
export function accountContext(set: Set, get: Get) {
  const sm = () => sessionManager();
  const syncOff = () => {
    vaultSync().stop();
    get().resetSyncState();
  };
  const activeOrg = () => get().session?.activeOrganizationId ?? null;
  const forgetOrg = (orgId: string) => {
    unbindOrgVault(orgId);
    forgetLastVaultOrg(orgId);
  };
  return {
    sm,
    api: () => sm().api,
    /** The current account action's number. */
    current: () => signInCounter,
    /** A new account action begins: the ones before become stale. */
    begin: () => ++signInCounter,
    stale: (n: number) => n !== signInCounter,
    syncOff,
    syncReset: { syncEnabled: false, syncStatus: 'offline' } as Partial<AppState>,
    activeOrg,
    userEmail: () => str(get().session?.user?.email),
    /** The session as the server has it now, or null. */
    freshSession: (): Promise<SessionRecord | null> => sm().currentSession().catch(() => null),

    // Opens (creating when asked) the folder bound to an organisation.
    async applyVaultFolder(orgId: string, path: string, opts: { create?: boolean } = {}) {
      syncOff();
      const info: VaultInfo = await cmd.openVaultInRoot(path, !!opts.create);
      get().setVault(info);
      set({ openFolderIsSynced: true });
      bindOrgVault(orgId, info.path);
      writeLastVaultOrg(orgId);
      await get().refreshTree();
      await get().refreshTitles();
      return info;
    },

    // a vault left, lost or reset has nothing left to review
    forgetReview(path: string | null | undefined) {
      if (path) forgetReviewRecord(localStorage, path);
    },

    forgetOrg,
  };
}
