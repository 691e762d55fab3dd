// Invitations and joining: the user's open invitations, an invite link or a
// join code, and a link that names another server.
import { showNotice } from '../../sync';
import { invitationErrorText, sameServer, EXPIRED_INVITATION } from '../accountDecisions';
import {
  accountContext, type Get, type InvitePrompt, type Json, type Set, inviteView, messageOf, rememberInvite, setJoiningWithCode, str,
} from './context';

export interface InvitationSlots {
  invitePrompt: InvitePrompt | null;
  pendingServerLink: string | null;
  userInvitations: Json[];
  refreshUserInvitations(): Promise<void>;
  dropUserInvitation(id: string): void;
  acceptInvitation(id: string): Promise<void>;
  rejectInvitation(id: string): Promise<void>;
  joinVault(code: string): Promise<void>;
  openInviteLink(url: string): Promise<void>;
  promptServerLink(server: string): void;
  clearServerLink(): void;
  clearInvitePrompt(): void;
}

const INVITE_ID = /^[A-Za-z0-9._-]{1,128}$/;
const pending = (list: Json[]) => list.filter((i) => i.status === undefined || i.status === 'pending');

export function invitationActions(set: Set, get: Get): InvitationSlots {
  const ctx = accountContext(set, get);
  const { sm, api, stale, userEmail } = ctx;
  const celebrate = () => get().celebrateMemberJoined(str(get().session?.user?.name)?.trim() || 'You');
  return {
    invitePrompt: null,
    pendingServerLink: null,
    userInvitations: [],

    async refreshUserInvitations() {
      const n = ctx.current();
      const mine = await api().listUserInvitations().catch(() => null);
      if (mine && !stale(n)) set({ userInvitations: pending(mine) });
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
      celebrate();
    },

    async rejectInvitation(id) {
      await api().rejectInvitation(id);
      get().dropUserInvitation(id);
    },

    async joinVault(code) {
      setJoiningWithCode(true);
      try {
        const before = new Set(get().organizations.map((o) => o.id));
        const answer = await api().joinVault(code.trim());
        const orgId = str(answer.orgId);
        await get().refreshVault({ rosterInBackground: true });
        if (orgId) await get().setActiveOrganization(orgId);
        if (orgId && !before.has(orgId)) celebrate();
      } finally {
        setJoiningWithCode(false);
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
  };
}
