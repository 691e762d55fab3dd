// The user's organisations and the vault each is bound to: the roster,
// creating one, switching to one (finding, restoring or making its folder)
// and turning sync on for the open folder.
import * as cmd from '../../ipc';
import { ApiError } from '../../server';
import { vaultSync } from '../syncStart';
import { showNotice, bootMark } from '../../sync';
import { readOrgVaults, bindOrgVault, writeKnownVaults, readKnownVaults } from '../preferences';
import { decideMissingFolder, decideTurnOnSync, foreignStampText, freeFolderName } from '../accountDecisions';
import {
  accountContext, type Get, type Json, type Org, type Set, findStampedFolder, folderName, insideVaultsRoot, messageOf, orgNames,
  releaseSyncWaiters, str,
} from './context';

export interface OrgVaultSlots {
  members: Json[];
  pendingInvitations: Json[];
  syncEnabled: boolean;
  folderAutoRestored: { orgId: string; name: string; path: string } | null;
  announceFolderAutoRestored(restored: { orgId: string; name: string; path: string }): void;
  dismissFolderAutoRestored(): void;
  /** Binds the folder to the organisation and switches to it; the folder prompt closes. */
  adoptVaultFolder(orgId: string, path: string): Promise<void>;
  /** The folder prompt closes without a folder; the organisation before it is active again. */
  cancelPendingVaultFolder(): void;
  /** The folder prompt is answered without a change of organisation. */
  dropPendingVaultFolder(): void;
  setOrganizationLogo(orgId: string, logo: string | null): Promise<void>;
  refreshVault(opts?: { rosterInBackground?: boolean }): Promise<void>;
  createOrganization(name: string): Promise<void>;
  enableSyncForVault(opts?: { seedIfEmpty?: boolean; background?: boolean }): Promise<void>;
  setActiveOrganization(orgId: string, opts?: { seedIfEmpty?: boolean }): Promise<void>;
  turnOnSyncForCurrentVault(name?: string): Promise<void>;
  activeOrganizationId(): string | null;
}

export const MISSING_RECHECK_MS = 2000;

function orgOf(raw: Json): Org {
  return { id: String(raw.id), name: str(raw.name) ?? 'vault', slug: str(raw.slug) ?? undefined, logo: str(raw.logo), role: str(raw.role) ?? undefined, createdAt: str(raw.createdAt) ?? undefined };
}

export function orgVaultActions(set: Set, get: Get): OrgVaultSlots {
  const ctx = accountContext(set, get);
  const { sm, api, stale, syncOff, syncReset, activeOrg, applyVaultFolder } = ctx;
  return {
    members: [],
    pendingInvitations: [],
    syncEnabled: false,
    folderAutoRestored: null,

    activeOrganizationId: activeOrg,
    announceFolderAutoRestored: (restored) => set({ folderAutoRestored: restored }),
    dismissFolderAutoRestored: () => set({ folderAutoRestored: null }),

    async adoptVaultFolder(orgId, path) {
      bindOrgVault(orgId, path);
      set({ pendingVaultFolder: null });
      await get().setActiveOrganization(orgId);
    },

    dropPendingVaultFolder: () => set({ pendingVaultFolder: null }),

    cancelPendingVaultFolder() {
      const p = get().pendingVaultFolder;
      set({ pendingVaultFolder: null });
      if (p?.previousOrgId) void get().setActiveOrganization(p.previousOrgId);
    },

    async setOrganizationLogo(orgId, logo) {
      await api().updateOrganizationLogo(orgId, logo);
      set((s) => ({ organizations: s.organizations.map((o) => (o.id === orgId ? { ...o, logo } : o)) }));
    },

    async refreshVault(opts = {}) {
      const n = ctx.current();
      try {
        let orgs = (await api().listOrganizations()).map(orgOf);
        if (stale(n)) return;
        if (orgs.length === 1 && !activeOrg()) {
          await api().setActiveOrganization(orgs[0].id);
          const session = await ctx.freshSession();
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
      const n = ctx.current();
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
        const session = await ctx.freshSession();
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
  };
}
