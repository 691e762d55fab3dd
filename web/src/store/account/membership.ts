// Leaving a vault and its folder: a membership that ended (left, removed,
// found gone at sign-in), deleting or unsyncing the remote vault, a folder
// stamped for a vault that is local only now, and resetting the local copy.
import * as cmd from '../../ipc';
import { ApiError } from '../../server';
import { showNotice } from '../../sync';
import { readOrgVaults, readKnownVaults, addKnownMemberships, readKnownMemberships, readLastVaultOrg } from '../preferences';
import { membershipLostText } from '../accountDecisions';
import { accountContext, type Get, type Json, type Set, folderName, orgNames, serversWithoutMembershipCheck } from './context';

export interface MembershipSlots {
  membershipLost: { text: string; at: number } | null;
  vaultUnsynced: { organizationId: string; path: string } | null;
  checkUnsyncedVaultStamp(): Promise<'ok' | 'foreign' | 'local-only' | 'unknown'>;
  keepUnsyncedVaultLocal(): Promise<void>;
  resyncUnsyncedVault(): Promise<void>;
  leaveVault(orgId: string): Promise<void>;
  handleMembershipLost(orgId: string, reason: 'left' | 'removed', folder?: string | null): Promise<void>;
  checkLostMemberships(): Promise<void>;
  dismissMembershipLost(): void;
  deleteRemoteVault(orgId: string): Promise<void>;
  removeVaultLocally(orgId: string): Promise<void>;
  unsyncVault(orgId: string, confirmName: string): Promise<void>;
  resetLocalVaultCopy(): Promise<void>;
}

export function membershipActions(set: Set, get: Get): MembershipSlots {
  const ctx = accountContext(set, get);
  const { sm, api, stale, syncOff, syncReset, activeOrg, applyVaultFolder, forgetOrg, forgetReview } = ctx;
  return {
    membershipLost: null,
    vaultUnsynced: null,

    async leaveVault(orgId) {
      await api().leaveVault(orgId);
      await get().handleMembershipLost(orgId, 'left');
    },

    async handleMembershipLost(orgId, reason, folder) {
      const n = ctx.current();
      const knownName = get().organizations.find((o) => o.id === orgId)?.name ??
        readKnownVaults(sm().getServerUrl()).find((o) => o.id === orgId)?.name ?? orgNames.get(orgId);
      const session = await ctx.freshSession();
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
      const session = await ctx.freshSession();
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
}
