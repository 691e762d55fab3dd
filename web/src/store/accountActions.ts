// The store's account actions: sign-in state, the server address, the
// user's organisations and invitations, and binding organisations to folders.
// Every action that awaits checks the sign-in counter afterwards, so only
// the latest account action changes the store.
import * as cmd from '../ipc';
import type { VaultInfo } from '../ipc';
import { sessionManager, ApiError, type SessionRecord } from '../server';
import { vaultSync } from './syncStart';
import { noteBridges, showNotice, forgetReviewRecord, bootMark } from '../sync';
import {
  KEYS, writeKey, readOrgVaults, bindOrgVault, unbindOrgVault, readLastVaultOrg, writeLastVaultOrg, forgetLastVaultOrg,
  writeKnownVaults, readKnownVaults, addKnownMemberships, readKnownMemberships, readActivityStatus, readMentionSound,
  type ActivityStatus,
} from './preferences';
import {
  decideLanding, decideMissingFolder, decideTurnOnSync, foreignStampText, freeFolderName, invitationErrorText, membershipLostText, sameServer,
  EXPIRED_INVITATION,
} from './accountDecisions';
import type { AppState } from './appStore';
import { pendingNoteLink, rememberNoteLink, takeNoteLink } from './noteLinks';
import { testSeam } from '../testSeam';

type Set = (partial: Partial<AppState> | ((s: AppState) => Partial<AppState>)) => void;
type Get = () => AppState;
type Json = Record<string, unknown>;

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
export type SettingsRequest = { which: 'account' | 'vault'; tab: string } | null;

export interface AccountSlots {
  session: SessionRecord | null;
  serverUrl: string | null;
  authError: string | null;
  invitePrompt: InvitePrompt | null;
  pendingServerLink: string | null;
  members: Json[];
  pendingInvitations: Json[];
  userInvitations: Json[];
  syncEnabled: boolean;
  activityStatus: ActivityStatus;
  mentionSound: boolean;
  membershipLost: { text: string; at: number } | null;
  memberJoined: { name: string; at: number } | null;
  settingsRequest: SettingsRequest;
  bugReportOpen: boolean;
  vaultUnsynced: { organizationId: string; path: string } | null;
  folderAutoRestored: { orgId: string; name: string; path: string } | null;
  checkUnsyncedVaultStamp(): Promise<'ok' | 'foreign' | 'local-only' | 'unknown'>;
  keepUnsyncedVaultLocal(): Promise<void>;
  resyncUnsyncedVault(): Promise<void>;
  dismissFolderAutoRestored(): void;
  initAuth(): Promise<void>;
  signIn(email: string, password: string): Promise<void>;
  signInWithGoogle(): Promise<void>;
  signUp(name: string, email: string, password: string): Promise<void>;
  signOut(): Promise<void>;
  handleSessionExpired(): void;
  landAfterAuth(): Promise<void>;
  setServerUrl(url: string): Promise<void>;
  updateProfile(patch: { name?: string; image?: string | null }): Promise<void>;
  setActivityStatus(status: ActivityStatus): void;
  setMentionSound(on: boolean): void;
  refreshVault(opts?: { rosterInBackground?: boolean }): Promise<void>;
  createOrganization(name: string): Promise<void>;
  resendVerificationEmail(): Promise<void>;
  handleAccountLink(kind: 'verified' | 'signin' | string): Promise<void>;
  refreshUserInvitations(): Promise<void>;
  dropUserInvitation(id: string): void;
  acceptInvitation(id: string): Promise<void>;
  rejectInvitation(id: string): Promise<void>;
  joinVault(code: string): Promise<void>;
  openInviteLink(url: string): Promise<void>;
  promptServerLink(server: string): void;
  clearServerLink(): void;
  clearInvitePrompt(): void;
  setAuthPrompt(prompt: string | null): void;
  requestSettings(tab: string): void;
  requestAccountSettings(tab: string): void;
  dismissSettings(): void;
  setBugReportOpen(open: boolean): void;
  enableSyncForVault(opts?: { seedIfEmpty?: boolean; background?: boolean }): Promise<void>;
  setActiveOrganization(orgId: string, opts?: { seedIfEmpty?: boolean }): Promise<void>;
  turnOnSyncForCurrentVault(name?: string): Promise<void>;
  leaveVault(orgId: string): Promise<void>;
  handleMembershipLost(orgId: string, reason: 'left' | 'removed', folder?: string | null): Promise<void>;
  checkLostMemberships(): Promise<void>;
  dismissMembershipLost(): void;
  deleteRemoteVault(orgId: string): Promise<void>;
  removeVaultLocally(orgId: string): Promise<void>;
  unsyncVault(orgId: string, confirmName: string): Promise<void>;
  resetLocalVaultCopy(): Promise<void>;
  activeOrganizationId(): string | null;
}

// ---- module state beside the store

let signInCounter = 0;
let pendingInvite: { invitationId: string; server: string | null } | null = null;
let joining = false;
let requestedOrgId: string | null = null;
// Names of organisations seen this page, kept after they leave the roster.
const orgNames = new Map<string, string>();
const serversWithoutMembershipCheck = new Set<string>();
const membershipChecked = new Set<string>();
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
function releaseSyncWaiters() {
  decided = true;
  const w = waiters;
  waiters = [];
  w.forEach((r) => r());
}
export const takePendingInvite = () => {
  const p = pendingInvite;
  pendingInvite = null;
  return p;
};
/** The organisation the next landing switches to (a synced card opened while signed out). */
export const requestLandingOrg = (orgId: string | null) => void (requestedOrgId = orgId);
/** While set, landing after sign-in leaves the choice to the join form. */
export const setJoiningWithCode = (on: boolean) => void (joining = on);
export const rememberInvite = (invitationId: string, server: string | null = null) => void (pendingInvite = { invitationId, server });
declare module '../testSeam' {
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

const INVITE_ID = /^[A-Za-z0-9._-]{1,128}$/;
const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err ?? ''));
const folderName = (path: string) => path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;
const str = (v: unknown) => (typeof v === 'string' ? v : null);

function orgOf(raw: Json): Org {
  return { id: String(raw.id), name: str(raw.name) ?? 'vault', slug: str(raw.slug) ?? undefined, logo: str(raw.logo), role: str(raw.role) ?? undefined, createdAt: str(raw.createdAt) ?? undefined };
}

function inviteView(id: string, raw: Json): InvitePrompt {
  return {
    id, email: str(raw.email), inviterName: str(raw.inviterName), organizationName: str(raw.organizationName),
    status: str(raw.status) ?? undefined,
  };
}

export const MISSING_RECHECK_MS = 2000;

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

export function accountActions(set: Set, get: Get): AccountSlots {
  const sm = () => sessionManager();
  const api = () => sm().api;
  const stale = (n: number) => n !== signInCounter;
  const syncOff = () => {
    vaultSync().stop();
    get().resetSyncState();
  };
  const syncReset = { syncEnabled: false, syncStatus: 'offline' } as Partial<AppState>;
  const activeOrg = () => get().session?.activeOrganizationId ?? null;
  const userEmail = () => str(get().session?.user?.email);

  const takeSession = async (n: number) => {
    const session = await sm().currentSession().catch(() => null);
    if (stale(n)) return null;
    set({ session, authStatus: session ? 'signed-in' : 'signed-out' });
    return session;
  };

  const acceptPendingInvitation = async (n: number): Promise<boolean> => {
    const p = takePendingInvite();
    if (!p) return false;
    let invited = get().invitePrompt?.id === p.invitationId ? get().invitePrompt!.email : null;
    if (!invited) invited = await api().previewInvitation(p.invitationId).then((r) => str(r.email), () => null);
    if (stale(n)) return false;
    try {
      await get().acceptInvitation(p.invitationId);
      set({ invitePrompt: null });
      return true;
    } catch (err) {
      set({ invitePrompt: null });
      showNotice(invitationErrorText(messageOf(err), invited, userEmail()), 'error');
      return false;
    }
  };

  const showPendingInvitePrompt = async (n: number) => {
    const p = pendingInvite;
    if (!p) return false;
    try {
      const preview = await api().previewInvitation(p.invitationId);
      if (stale(n)) return true;
      if (str(preview.status) !== 'pending') throw new Error('gone');
      set({ invitePrompt: inviteView(p.invitationId, preview), authPrompt: 'invite' });
    } catch {
      if (stale(n)) return true;
      pendingInvite = null;
      set({ invitePrompt: null });
      showNotice(EXPIRED_INVITATION, 'error');
    }
    return true;
  };

  const openPendingNoteLink = async () => {
    const link = takeNoteLink();
    const open = (get() as { openNoteLink?: (url: string) => Promise<void> }).openNoteLink;
    if (link && open) await open(link).catch((err: unknown) => showNotice(messageOf(err), 'error'));
  };

  const land = async (n: number) => {
    const st = get();
    const v = st.vault;
    const stamp = v ? await cmd.peekVaultStamp(v.path) : null;
    if (stale(n)) return;
    const requested = requestedOrgId;
    requestedOrgId = null;
    const decision = decideLanding({
      orgIds: st.organizations.map((o) => o.id),
      requestedOrgId: requested,
      joining,
      openVaultPath: v?.path ?? null,
      bindings: readOrgVaults(),
      activeOrgId: activeOrg(),
      rememberedOrgId: readLastVaultOrg(),
      stampedOrgId: stamp?.organizationId ?? null,
    });
    if (decision.kind === 'nothing' || decision.kind === 'stay-local') {
      releaseSyncWaiters();
      return;
    }
    set({ landingVault: true });
    try {
      if (decision.kind === 'enable-sync') await get().enableSyncForVault({ background: true });
      else await get().setActiveOrganization(decision.orgId);
    } catch (err) {
      console.warn('[vault] landing failed', messageOf(err));
    } finally {
      set({ landingVault: false });
    }
  };

  const afterSignIn = async (n: number, opts: { welcome: boolean }) => {
    await get().refreshVault();
    if (stale(n)) return;
    const accepted = await acceptPendingInvitation(n);
    if (stale(n)) return;
    if (!accepted) {
      await land(n);
      if (stale(n)) return;
      if (opts.welcome) await get().openWelcomeIfPresent();
    }
    if (!stale(n)) await openPendingNoteLink();
    const who = `${sm().getServerUrl()}|${String(get().session?.user?.id ?? '')}`;
    if (!stale(n) && !membershipChecked.has(who)) {
      membershipChecked.add(who);
      void get().checkLostMemberships().catch((err) => console.warn('[vault] membership check failed', messageOf(err)));
    }
  };

  const signedOutFollowUp = async (n: number) => {
    releaseSyncWaiters();
    if (await showPendingInvitePrompt(n)) return;
    if (pendingNoteLink()) {
      set({ authPrompt: 'note-link' });
      showNotice('Sign in to open this shared note — it will open right after you sign in', 'info');
    }
  };

  // Opens (creating when asked) the folder bound to an organisation.
  const applyVaultFolder = async (orgId: string, path: string, opts: { create?: boolean } = {}) => {
    syncOff();
    const info: VaultInfo = await cmd.openVaultInRoot(path, !!opts.create);
    get().setVault(info);
    set({ openFolderIsSynced: true });
    bindOrgVault(orgId, info.path);
    writeLastVaultOrg(orgId);
    await get().refreshTree();
    await get().refreshTitles();
    return info;
  };

  // a vault left, lost or reset has nothing left to review
  const forgetReview = (path: string | null | undefined) => {
    if (path) forgetReviewRecord(localStorage, path);
  };

  const forgetOrg = (orgId: string) => {
    unbindOrgVault(orgId);
    forgetLastVaultOrg(orgId);
  };

  const slots: AccountSlots = {
    session: null,
    serverUrl: null,
    authError: null,
    invitePrompt: null,
    pendingServerLink: null,
    members: [],
    pendingInvitations: [],
    userInvitations: [],
    syncEnabled: false,
    activityStatus: readActivityStatus(),
    mentionSound: readMentionSound(),
    membershipLost: null,
    memberJoined: null,
    settingsRequest: null,
    bugReportOpen: false,
    vaultUnsynced: null,
    folderAutoRestored: null,

    activeOrganizationId: activeOrg,

    async initAuth() {
      const n = signInCounter;
      let session: SessionRecord | null = null;
      try {
        session = await sm().init();
      } catch (err) {
        bootMark('auth-resolved');
        if (stale(n)) return;
        set({ authStatus: 'signed-out', authError: messageOf(err), serverUrl: sm().getServerUrl() });
        await signedOutFollowUp(n);
        return;
      }
      bootMark('auth-resolved');
      if (stale(n)) return;
      set({ serverUrl: sm().getServerUrl() });
      if (session) {
        set({ session, authStatus: 'signed-in', authError: null });
        await afterSignIn(n, { welcome: false });
      } else {
        set({ session: null, authStatus: 'signed-out' });
        await signedOutFollowUp(n);
      }
    },

    async signIn(email, password) {
      set({ authError: null });
      const n = ++signInCounter;
      try {
        await sm().signIn({ email, password });
        const session = await takeSession(n);
        if (session) await afterSignIn(n, { welcome: true });
      } catch (err) {
        if (!stale(n)) set({ authError: messageOf(err) });
        throw err;
      }
    },

    async signInWithGoogle() {
      set({ authError: null });
      const n = ++signInCounter;
      await sm().signInWithGoogle();
      const session = await takeSession(n);
      if (session) await afterSignIn(n, { welcome: true });
    },

    async signUp(name, email, password) {
      set({ authError: null });
      const n = ++signInCounter;
      try {
        await sm().signUp({ name, email, password });
        const session = await takeSession(n);
        if (!session) return;
        await afterSignIn(n, { welcome: true });
        const methods = await api().getAuthMethods();
        if (methods.passwordReset && session.user.emailVerified !== true)
          showNotice(`Account created. We sent a confirmation email to ${email} — click its link to confirm your address.`, 'info');
      } catch (err) {
        if (!stale(n)) set({ authError: messageOf(err) });
        throw err;
      }
    },

    async signOut() {
      ++signInCounter;
      try {
        await noteBridges().flush();
      } catch (err) {
        console.warn('flush before sign-out failed', messageOf(err));
        // The unsaved text survives as a recovery copy before the session goes.
        const st = get();
        const path = st.openNotePath;
        const text = st.openNoteText;
        if (path && text !== null && st.vault) {
          const stamp = cmd.trashStamp();
          try {
            await cmd.writeTrashCopy(path, stamp, text, st.vault.epoch);
            showNotice(`Couldn't save ${path} before signing out. Its text was kept as a recovery copy (${stamp}).`, 'error');
          } catch (copyErr) {
            showNotice(`Couldn't save ${path} before signing out: ${messageOf(copyErr)}`, 'error');
          }
        }
      }
      syncOff();
      await sm().signOut();
      rememberNoteLink(null);
      pendingInvite = null;
      decided = false;
      set({
        session: null, authStatus: 'signed-out', authPrompt: null, invitePrompt: null, pendingServerLink: null, landingVault: false,
        organizations: [], members: [], pendingInvitations: [], userInvitations: [], ...syncReset, pendingVaultFolder: null,
        settingsRequest: null,
      });
      get().setVault(null);
      await cmd.clearLastVault();
    },

    handleSessionExpired() {
      const st = get();
      if (st.authStatus !== 'signed-in' && !st.session) return;
      ++signInCounter;
      syncOff();
      console.warn('[auth] server refused the session — signing out locally');
      set({ session: null, authStatus: 'signed-out', syncEnabled: false });
      releaseSyncWaiters();
    },

    async landAfterAuth() {
      const n = signInCounter;
      await land(n);
      if (stale(n)) return;
      await get().openWelcomeIfPresent();
      await openPendingNoteLink();
    },

    async setServerUrl(url) {
      set({ authError: null });
      const n = ++signInCounter;
      const session = await sm().setServerUrl(url);
      if (stale(n)) return;
      set({ serverUrl: sm().getServerUrl(), session, authStatus: session ? 'signed-in' : 'signed-out' });
      if (session) {
        await get().refreshVault();
        if (stale(n)) return;
        await get().enableSyncForVault({ background: true });
        if (!stale(n)) await acceptPendingInvitation(n);
      } else {
        syncOff();
        set({ syncEnabled: false, organizations: [], members: [], pendingInvitations: [], userInvitations: [] });
        await showPendingInvitePrompt(n);
      }
    },

    async updateProfile(patch) {
      const body: Json = {};
      if (patch.name !== undefined) body.name = patch.name;
      if (patch.image !== undefined) body.image = patch.image || null;
      await api().updateUser(body);
      const n = signInCounter;
      const session = await sm().currentSession().catch(() => null);
      if (!stale(n) && session) set({ session });
    },

    setActivityStatus(status) {
      writeKey(KEYS.activityStatus, status);
      set({ activityStatus: status });
    },

    setMentionSound(on) {
      writeKey(KEYS.mentionSound, on ? 'on' : 'off');
      set({ mentionSound: on });
    },

    async refreshVault(opts = {}) {
      const n = signInCounter;
      try {
        let orgs = (await api().listOrganizations()).map(orgOf);
        if (stale(n)) return;
        if (orgs.length === 1 && !activeOrg()) {
          await api().setActiveOrganization(orgs[0].id);
          const session = await sm().currentSession().catch(() => null);
          if (stale(n)) return;
          if (session) set({ session });
        }
        orgs = orgs.filter((o, i) => orgs.findIndex((x) => x.id === o.id) === i);
        for (const k of readKnownVaults(sm().getServerUrl())) orgNames.set(k.id, k.name);
        for (const o of orgs) orgNames.set(o.id, o.name);
        set({ organizations: orgs });
        writeKnownVaults(sm().getServerUrl(), orgs);
        const roster = async () => {
          const org = activeOrg();
          const [members, invitations, mine] = await Promise.all([
            org ? api().listMembers(org).catch(() => []) : [],
            org ? api().listInvitations(org).catch(() => []) : [],
            api().listUserInvitations().catch(() => []),
          ]);
          if (stale(n)) return;
          set({
            members, pendingInvitations: invitations.filter((i) => i.status === undefined || i.status === 'pending'),
            userInvitations: mine.filter((i) => i.status === undefined || i.status === 'pending'),
          });
        };
        if (opts.rosterInBackground) void roster();
        else await roster();
      } catch (err) {
        if (!stale(n)) set({ authError: messageOf(err) });
      }
    },

    async createOrganization(name) {
      const trimmed = name.trim() || 'New vault';
      let slug = freeFolderName(trimmed, []) ?? 'vault';
      let org: Json | null = null;
      for (let i = 0; i < 6 && !org; i++) {
        try {
          org = await api().createOrganization({ name: trimmed, slug });
        } catch (err) {
          const clash = err instanceof ApiError && [400, 409, 422].includes(err.status) &&
            /slug|exist|taken|unique|duplicate/i.test(`${err.message} ${JSON.stringify(err.body ?? '')}`);
          if (!clash) throw err;
          slug = `${freeFolderName(trimmed, []) ?? 'vault'}-${Math.random().toString(36).slice(2, 6)}`;
        }
      }
      if (!org) throw new Error('Could not find an available vault URL');
      await get().refreshVault({ rosterInBackground: true });
      await get().setActiveOrganization(String(org.id), { seedIfEmpty: true });
    },

    async resendVerificationEmail() {
      const email = userEmail();
      if (!email) throw new Error('Not signed in');
      await api().sendVerificationEmail(email);
    },

    async handleAccountLink(kind) {
      const n = signInCounter;
      if (kind === 'verified') {
        const session = await sm().currentSession().catch(() => null);
        if (stale(n)) return;
        if (session) {
          set({ session, authStatus: 'signed-in' });
          showNotice('Email confirmed — thanks!', 'success');
        } else showNotice('Email confirmed. Sign in to continue.', 'info');
        return;
      }
      if (get().session) {
        showNotice('Password updated.', 'success');
        return;
      }
      await get().signOut();
      set({ authPrompt: 'sign-in' });
      showNotice('Password updated — sign in with your new password.', 'info');
    },

    async refreshUserInvitations() {
      const n = signInCounter;
      const mine = await api().listUserInvitations().catch(() => null);
      if (mine && !stale(n)) set({ userInvitations: mine.filter((i) => i.status === undefined || i.status === 'pending') });
    },

    dropUserInvitation(id) {
      set((s) => ({ userInvitations: s.userInvitations.filter((i) => i.id !== id) }));
    },

    async acceptInvitation(id) {
      const answer = (await api().acceptInvitation(id)) as Json | null;
      get().dropUserInvitation(id);
      const member = answer && typeof answer.member === 'object' ? (answer.member as Json) : null;
      const invitation = answer && typeof answer.invitation === 'object' ? (answer.invitation as Json) : null;
      const orgId = str(member?.organizationId) ?? str(invitation?.organizationId);
      await get().refreshVault({ rosterInBackground: true });
      if (orgId) await get().setActiveOrganization(orgId);
      const name = str(get().session?.user?.name)?.trim();
      get().celebrateMemberJoined(name || 'You');
    },

    async rejectInvitation(id) {
      await api().rejectInvitation(id);
      get().dropUserInvitation(id);
    },

    async joinVault(code) {
      joining = true;
      try {
        const before = new Set(get().organizations.map((o) => o.id));
        const answer = await api().joinVault(code.trim());
        const orgId = str(answer.orgId);
        await get().refreshVault({ rosterInBackground: true });
        if (orgId) await get().setActiveOrganization(orgId);
        if (orgId && !before.has(orgId)) get().celebrateMemberJoined(str(get().session?.user?.name)?.trim() || 'You');
      } finally {
        joining = false;
      }
    },

    async openInviteLink(url) {
      let id: string | null = null;
      let server: string | null = null;
      try {
        const u = new URL(url);
        const segs = [u.hostname, ...u.pathname.split('/')].filter(Boolean).map(decodeURIComponent);
        if (segs[0] === 'invite' && segs[1] && INVITE_ID.test(segs[1])) id = segs[1];
        server = u.searchParams.get('server');
      } catch {
        id = null;
      }
      if (!id) return;
      if (server && !sameServer(server, sm().getServerUrl())) {
        rememberInvite(id, server);
        get().promptServerLink(server);
        return;
      }
      let preview: Json;
      try {
        preview = await api().previewInvitation(id);
        if (str(preview.status) !== 'pending') throw new Error('gone');
      } catch {
        showNotice(EXPIRED_INVITATION, 'error');
        return;
      }
      if (get().authStatus === 'signed-in') {
        try {
          await get().acceptInvitation(id);
        } catch (err) {
          showNotice(invitationErrorText(messageOf(err), str(preview.email), userEmail()), 'error');
        }
        return;
      }
      rememberInvite(id);
      if (get().authStatus === 'signed-out') set({ invitePrompt: inviteView(id, preview), authPrompt: 'invite' });
    },

    // A server change asked from outside always passes the confirm view.
    promptServerLink: (server) => set({ pendingServerLink: server, authPrompt: 'server-link' }),
    clearServerLink: () => set((s) => ({ pendingServerLink: null, authPrompt: s.authPrompt === 'server-link' ? null : s.authPrompt })),
    clearInvitePrompt: () => set({ invitePrompt: null }),
    setAuthPrompt: (authPrompt) => set({ authPrompt }),
    requestSettings: (tab) => set({ settingsRequest: { which: 'vault', tab } }),
    requestAccountSettings: (tab) => set({ settingsRequest: { which: 'account', tab } }),
    dismissSettings: () => set({ settingsRequest: null }),
    setBugReportOpen: (bugReportOpen) => set({ bugReportOpen }),

    async enableSyncForVault(opts) {
      const st = get();
      const v = st.vault;
      const org = activeOrg();
      if (!st.session || !v || !org) {
        set({ syncEnabled: false });
        releaseSyncWaiters();
        return;
      }
      const stamp = await cmd.peekVaultStamp(v.path);
      if (stamp?.organizationId && stamp.organizationId !== org) {
        set({ syncEnabled: false });
        console.warn(`[sync] not enabled: folder is stamped for vault ${stamp.organizationId}, not active vault ${org}`);
        releaseSyncWaiters();
        return;
      }
      const r = await vaultSync().start({ orgId: org, userId: String(st.session.user?.id ?? ''), vault: { path: v.path, epoch: v.epoch, name: v.name }, seedIfEmpty: opts?.seedIfEmpty });
      if (get().vault?.epoch !== v.epoch) return;
      set({ syncEnabled: r.ok });
      releaseSyncWaiters();
      if (r.ok) bootMark('sync-enabled');
      if (!r.ok) {
        set({ locks: [], denies: [], lifts: [] });
        console.warn(`[sync] not enabled: ${r.reason}`);
        return;
      }
      void get().refreshTree();
      void get().refreshTitles();
      void get().refreshLocks().catch(() => {});
    },

    async setActiveOrganization(orgId, opts = {}) {
      const n = signInCounter;
      const org = get().organizations.find((o) => o.id === orgId) ??
        readKnownVaults(sm().getServerUrl()).find((o) => o.id === orgId) ?? { id: orgId, name: 'vault' };
      set({ switchingVault: { orgId, name: org.name } });
      try {
        syncOff();
        set(syncReset);
        const bound = readOrgVaults()[orgId];
        let opened = false;
        let openError: string | null = null;
        if (bound && (await cmd.folderExists(bound))) {
          try {
            await applyVaultFolder(orgId, bound);
            opened = true;
            set({ switchingVault: null });
          } catch (err) {
            console.warn('[vault] bound folder failed to open', messageOf(err));
            openError = cmd.errorText(err) || 'open failed';
          }
        }
        if (stale(n)) return;
        await api().setActiveOrganization(orgId);
        const session = await sm().currentSession().catch(() => null);
        if (stale(n)) return;
        if (session) set({ session });
        if (opened) {
          await get().refreshVault({ rosterInBackground: true });
          void get().enableSyncForVault({ background: true }).catch(() => console.warn('[sync] enable after switch failed'));
          return;
        }
        await get().refreshVault();
        if (stale(n)) return;
        if (openError !== null) {
          set({ pendingVaultFolder: { orgId, orgName: org.name, previousOrgId: null, seedIfEmpty: opts.seedIfEmpty,
            reason: { text: `This vault's folder couldn't be opened: ${openError}`, path: bound } }, syncEnabled: false });
          return;
        }
        // A bound folder that went missing: asked once more, then restored
        // inside the vaults root, or the user is asked.
        if (bound) {
          await new Promise((r) => setTimeout(r, MISSING_RECHECK_MS));
          if (stale(n)) return;
          const back = await cmd.folderExists(bound);
          const root = (await cmd.getVaultsRoot().catch(() => '')).replace(/[\\/]+$/, '');
          const moved = back ? null : await findStampedFolder(orgId);
          if (stale(n)) return;
          const decided = decideMissingFolder({ bound, back, moved, root, inside: insideVaultsRoot });
          try {
            if (decided.kind === 'rebind') {
              await applyVaultFolder(orgId, decided.path);
              if (moved) showNotice(`${org.name} moved to ${folderName(moved)}.`, 'info');
            } else if (decided.kind === 'recreate') {
              await applyVaultFolder(orgId, bound, { create: true });
              set({ folderAutoRestored: { orgId, name: org.name, path: bound } });
            } else {
              set({ pendingVaultFolder: { orgId, orgName: org.name, previousOrgId: null, seedIfEmpty: opts.seedIfEmpty,
                reason: { text: "This vault's folder is missing. It was moved, renamed or deleted.", path: bound, missing: true } }, syncEnabled: false });
              return;
            }
            void get().enableSyncForVault({ background: true });
          } catch (err) {
            set({ pendingVaultFolder: { orgId, orgName: org.name, previousOrgId: null, seedIfEmpty: opts.seedIfEmpty,
              reason: { text: `This vault's folder couldn't be opened: ${cmd.errorText(err) || 'open failed'}`, path: bound } } });
          }
          return;
        }
        // A folder synced with this organisation before, found by its stamp.
        const found = await findStampedFolder(orgId);
        if (stale(n)) return;
        if (found) {
          try {
            await applyVaultFolder(orgId, found);
            void get().enableSyncForVault({ background: true });
            return;
          } catch (err) {
            set({ pendingVaultFolder: { orgId, orgName: org.name, previousOrgId: null, seedIfEmpty: opts.seedIfEmpty,
              reason: { text: `This vault's folder couldn't be opened: ${cmd.errorText(err) || 'open failed'}`, path: found } } });
            return;
          }
        }
        // No folder yet: one in the vaults root named after the organisation.
        const taken = [...(await cmd.listVaultsRootDirs()), ...Object.values(readOrgVaults()).map(folderName)];
        const name = freeFolderName(org.name || 'New vault', taken);
        if (!name) {
          set({ pendingVaultFolder: { orgId, orgName: org.name, previousOrgId: null, reason: null, seedIfEmpty: opts.seedIfEmpty }, syncEnabled: false });
          return;
        }
        try {
          const root = await cmd.getVaultsRoot();
          await applyVaultFolder(orgId, `${root.replace(/[\\/]+$/, '')}/${name}`, { create: true });
          void get().enableSyncForVault({ background: true, seedIfEmpty: opts.seedIfEmpty });
        } catch (err) {
          const text = cmd.errorText(err);
          set({
            pendingVaultFolder: {
              orgId, orgName: org.name, previousOrgId: null, seedIfEmpty: opts.seedIfEmpty,
              reason: /documents/i.test(text) ? { text, path: name, documentsDenied: true } : null,
            },
            syncEnabled: false,
          });
        }
      } finally {
        if (!stale(n) || get().switchingVault?.orgId === orgId) set({ switchingVault: null });
      }
    },

    async turnOnSyncForCurrentVault(name) {
      const st = get();
      const v = st.vault;
      if (!v) throw new Error('Open a vault first.');
      const stamp = await cmd.peekVaultStamp(v.path);
      const boundOrgId = Object.entries(readOrgVaults()).find(([, p]) => p === v.path)?.[0] ?? null;
      const d = decideTurnOnSync({
        stampedOrgId: stamp?.organizationId ?? null, boundOrgId, orgIds: st.organizations.map((o) => o.id),
        activeOrgId: activeOrg(), stoppedOrgIds: [],
      });
      if (d.kind === 'blocked-foreign') throw new Error(foreignStampText(d.orgId));
      if (d.kind === 'retry-active') {
        await get().enableSyncForVault();
        if (!get().syncEnabled) throw new Error('sync is not available yet');
        return;
      }
      if (d.kind === 'switch') return get().setActiveOrganization(d.orgId);
      const org = await api().createOrganization({ name: (name ?? '').trim() || folderName(v.path), slug: freeFolderName(name || folderName(v.path), []) });
      bindOrgVault(String(org.id), v.path);
      await get().refreshVault({ rosterInBackground: true });
      await get().setActiveOrganization(String(org.id));
    },

    async leaveVault(orgId) {
      await api().leaveVault(orgId);
      await get().handleMembershipLost(orgId, 'left');
    },

    async handleMembershipLost(orgId, reason, folder) {
      const n = signInCounter;
      const knownName = get().organizations.find((o) => o.id === orgId)?.name ??
        readKnownVaults(sm().getServerUrl()).find((o) => o.id === orgId)?.name ?? orgNames.get(orgId);
      const session = await sm().currentSession().catch(() => null);
      if (stale(n)) return;
      if (session) set({ session });
      await get().refreshVault({ rosterInBackground: true });
      if (stale(n)) return;
      if (get().organizations.some((o) => o.id === orgId)) return;
      const path = folder ?? readOrgVaults()[orgId] ?? null;
      const name = knownName ?? (path ? folderName(path) : 'this vault');
      const st = get();
      const open = !!st.vault && (st.vault.path === path || activeOrg() === orgId);
      if (open) {
        syncOff();
        set({ ...syncReset });
        st.closeAllTabs();
        st.setVault(null);
        await cmd.clearLastVault();
      }
      forgetOrg(orgId);
      forgetReview(path);
      let removed = false;
      if (path) {
        try {
          await cmd.deleteDepartedVault(path, orgId);
          removed = true;
        } catch (err) {
          console.warn('[vault] membership ended but the folder could not be moved to the Trash', cmd.errorText(err));
        }
      }
      const next = get().organizations[0];
      if (next && activeOrg() === orgId) await api().setActiveOrganization(next.id).catch(() => {});
      const text = removed || !path ? membershipLostText(reason, name) :
        reason === 'left' ? `You left ${name}.` : `You were removed from ${name}.`;
      if (get().vault) set({ membershipLost: { text, at: Date.now() } });
      else showNotice(text, 'info');
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
    },

    async checkLostMemberships() {
      const st = get();
      const user = st.session?.user;
      const server = sm().getServerUrl();
      if (!user || serversWithoutMembershipCheck.has(server)) return;
      const userId = String(user.id ?? '');
      const listed = st.organizations.map((o) => o.id);
      addKnownMemberships(server, userId, listed);
      const bindings = readOrgVaults();
      const known = new Set([...readKnownMemberships(server, userId), readLastVaultOrg() ?? '']);
      const ask = Object.keys(bindings).filter((id) => known.has(id) && !listed.includes(id));
      for (let i = 0; i < ask.length; i += 200) {
        let answer: Json;
        try {
          answer = await api().membershipCheck(ask.slice(i, i + 200));
        } catch (err) {
          if (err instanceof ApiError && err.status === 404) serversWithoutMembershipCheck.add(server);
          return;
        }
        const list = (k: string) => (Array.isArray(answer[k]) ? (answer[k] as unknown[]).filter((x): x is string => typeof x === 'string') : []);
        // Older servers name the lists `members` and `removed`.
        const keep = new Set([...list('member'), ...list('members'), ...list('unknown')]);
        const gone = [...list('notMember'), ...list('removed')];
        for (const id of gone) if (!keep.has(id)) await get().handleMembershipLost(id, 'removed', bindings[id]);
      }
    },

    dismissMembershipLost: () => set({ membershipLost: null }),
    dismissFolderAutoRestored: () => set({ folderAutoRestored: null }),

    async checkUnsyncedVaultStamp() {
      const st = get();
      const v = st.vault;
      if (!v || !st.session) return 'unknown';
      const stamp = await cmd.peekVaultStamp(v.path);
      const orgId = stamp?.organizationId;
      if (!orgId || get().vault?.path !== v.path) return 'unknown';
      const known = get().organizations.map((o) => o.id);
      const bindings = readOrgVaults();
      const bound = Object.entries(bindings).find(([, p]) => p === v.path)?.[0] ?? null;
      let verdict: 'ok' | 'foreign' | 'local-only' | 'unknown';
      if (known.includes(orgId)) verdict = 'ok';
      else if (bound && bound !== orgId && known.includes(bound)) verdict = 'foreign';
      else {
        const status = await api().getOrgStatus(orgId);
        verdict = status.kind === 'vault-not-found' ? 'local-only' : status.kind === 'not-a-member' ? 'foreign' : status.kind === 'member' ? 'ok' : 'unknown';
      }
      if (get().vault?.path !== v.path) return 'unknown';
      set({ vaultUnsynced: verdict === 'local-only' ? { organizationId: orgId, path: v.path } : null });
      return verdict;
    },

    async keepUnsyncedVaultLocal() {
      const u = get().vaultUnsynced;
      if (!u) return;
      await cmd.setVaultConfig(JSON.stringify({ unsyncedAt: new Date().toISOString(), unsyncedFrom: u.organizationId }), get().vault?.epoch);
      forgetOrg(u.organizationId);
      set({ vaultUnsynced: null, openFolderIsSynced: false });
      showNotice('This vault is a local folder now. Your files were not touched.', 'info');
    },

    async resyncUnsyncedVault() {
      const u = get().vaultUnsynced;
      if (!u) return;
      await cmd.setVaultConfig(JSON.stringify({}), get().vault?.epoch);
      forgetOrg(u.organizationId);
      set({ vaultUnsynced: null, openFolderIsSynced: false });
      await get().turnOnSyncForCurrentVault();
    },

    async deleteRemoteVault(orgId) {
      await api().deleteRemoteVault(orgId);
      const path = readOrgVaults()[orgId];
      forgetOrg(orgId);
      forgetReview(path);
      if (path) {
        if (get().vault?.path === path) {
          syncOff();
          get().setVault(null);
        }
        try {
          await cmd.deleteVault(path);
        } catch (err) {
          showNotice(cmd.errorText(err), 'error');
        }
      }
      await get().refreshVault({ rosterInBackground: true });
    },

    async removeVaultLocally(orgId) {
      const path = readOrgVaults()[orgId];
      forgetOrg(orgId);
      if (activeOrg() !== orgId) return;
      const next = get().organizations.find((o) => o.id !== orgId);
      if (next) return get().setActiveOrganization(next.id);
      syncOff();
      if (get().vault?.path === path) get().setVault(null);
      await cmd.clearLastVault();
    },

    async unsyncVault(orgId, confirmName) {
      await api().unsyncVault(orgId, confirmName);
      const path = readOrgVaults()[orgId] ?? null;
      const name = get().organizations.find((o) => o.id === orgId)?.name ?? confirmName;
      const open = !!path && get().vault?.path === path;
      if (open) {
        syncOff();
        const config = JSON.stringify({ unsyncedAt: new Date().toISOString(), unsyncedFrom: orgId });
        const written = await cmd.setVaultConfig(config, get().vault?.epoch).then(() => true, () =>
          cmd.setVaultConfig(config, get().vault?.epoch).then(() => true, () => false));
        if (!written) console.warn("[vault] couldn't clear the sync stamp after unsync");
      }
      forgetOrg(orgId);
      const session = await sm().currentSession().catch(() => null);
      if (session) set({ session });
      await get().refreshVault({ rosterInBackground: true });
      if (open) {
        set({ ...syncReset, openFolderIsSynced: false, members: [], pendingInvitations: [] });
        await get().refreshTree();
        await get().refreshTitles();
      }
      const folder = path ? folderName(path) : null;
      showNotice(!folder ? `${name} is local only now. Your files were not touched.`
        : open ? `${name} is local only now. Your files are still in ${folder}.`
        : `${name} is local only now. Your files are still in ${folder}. Open that folder to keep it local or turn sync back on.`, 'info');
    },

    async resetLocalVaultCopy() {
      const st = get();
      const v = st.vault;
      const orgId = v ? Object.entries(readOrgVaults()).find(([, p]) => p === v.path)?.[0] : undefined;
      if (!v || !orgId || !st.openFolderIsSynced) throw new Error('Only a synced vault can be reset — a local vault has no other copy.');
      st.closeAllTabs();
      syncOff();
      forgetReview(v.path);
      await cmd.resetVaultLocalCopy(v.path, v.epoch);
      await applyVaultFolder(orgId, v.path, { create: true });
      await get().enableSyncForVault();
    },
  };
  return slots;
}
