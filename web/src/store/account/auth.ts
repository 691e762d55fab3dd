// Signing in and out: the session, the server address, and what follows a
// sign-in (an invitation waiting for it, landing on a vault, a note link).
import * as cmd from '../../ipc';
import type { SessionRecord } from '../../server';
import { noteBridges, showNotice, bootMark } from '../../sync';
import { readOrgVaults, readLastVaultOrg } from '../preferences';
import { decideLanding, invitationErrorText, EXPIRED_INVITATION } from '../accountDecisions';
import { pendingNoteLink, rememberNoteLink, takeNoteLink } from '../noteLinks';
import {
  accountContext, type Get, type Json, type Set, inviteView, joiningWithCode, membershipChecked, messageOf, pendingInviteNow,
  releaseSyncWaiters, str, takeLandingOrg, takePendingInvite, undecideSync,
} from './context';

export interface AuthSlots {
  session: SessionRecord | null;
  serverUrl: string | null;
  authError: string | null;
  initAuth(): Promise<void>;
  signIn(email: string, password: string): Promise<void>;
  signInWithGoogle(): Promise<void>;
  signUp(name: string, email: string, password: string): Promise<void>;
  signOut(): Promise<void>;
  handleSessionExpired(): void;
  landAfterAuth(): Promise<void>;
  setServerUrl(url: string): Promise<void>;
  updateProfile(patch: { name?: string; image?: string | null }): Promise<void>;
  resendVerificationEmail(): Promise<void>;
  handleAccountLink(kind: 'verified' | 'signin' | string): Promise<void>;
  showAuthError(text: string | null): void;
  /** Asks for the sign-in dialog. */
  promptSignIn(): void;
}

export function authActions(set: Set, get: Get): AuthSlots {
  const ctx = accountContext(set, get);
  const { sm, api, stale, syncOff, syncReset, activeOrg, userEmail } = ctx;

  const takeSession = async (n: number) => {
    const session = await ctx.freshSession();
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
    const p = pendingInviteNow();
    if (!p) return false;
    try {
      const preview = await api().previewInvitation(p.invitationId);
      if (stale(n)) return true;
      if (str(preview.status) !== 'pending') throw new Error('gone');
      set({ invitePrompt: inviteView(p.invitationId, preview), authPrompt: 'invite' });
    } catch {
      if (stale(n)) return true;
      takePendingInvite();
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
    const decision = decideLanding({
      orgIds: st.organizations.map((o) => o.id),
      requestedOrgId: takeLandingOrg(),
      joining: joiningWithCode(),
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

  return {
    session: null,
    serverUrl: null,
    authError: null,

    async initAuth() {
      const n = ctx.current();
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
      const n = ctx.begin();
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
      const n = ctx.begin();
      await sm().signInWithGoogle();
      const session = await takeSession(n);
      if (session) await afterSignIn(n, { welcome: true });
    },

    async signUp(name, email, password) {
      set({ authError: null });
      const n = ctx.begin();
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
      ctx.begin();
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
      takePendingInvite();
      undecideSync();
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
      ctx.begin();
      syncOff();
      console.warn('[auth] server refused the session — signing out locally');
      set({ session: null, authStatus: 'signed-out', syncEnabled: false });
      releaseSyncWaiters();
    },

    async landAfterAuth() {
      const n = ctx.current();
      await land(n);
      if (stale(n)) return;
      await get().openWelcomeIfPresent();
      await openPendingNoteLink();
    },

    async setServerUrl(url) {
      set({ authError: null });
      const n = ctx.begin();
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
      const n = ctx.current();
      const session = await ctx.freshSession();
      if (!stale(n) && session) set({ session });
    },

    async resendVerificationEmail() {
      const email = userEmail();
      if (!email) throw new Error('Not signed in');
      await api().sendVerificationEmail(email);
    },

    showAuthError: (authError) => set({ authError }),
    promptSignIn: () => set({ authPrompt: 'sign-in' }),

    async handleAccountLink(kind) {
      const n = ctx.current();
      if (kind === 'verified') {
        const session = await ctx.freshSession();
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
      get().promptSignIn();
      showNotice('Password updated — sign in with your new password.', 'info');
    },
  };
}
