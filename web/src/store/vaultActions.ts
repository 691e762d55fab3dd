// The application store's actions on local vaults and the starter set.
import * as cmd from '../ipc';
import type { VaultInfo } from '../ipc';
import { vaultSync } from './syncStart';
import { noteBridges, isEmptyTree, WELCOME_PATH, writeStarterContent } from '../sync';
import { readOrgVaults, unbindOrgVault } from './preferences';
import type { AppState } from './appStore';

type Set = (partial: Partial<AppState> | ((s: AppState) => Partial<AppState>)) => void;
type Get = () => AppState;

// A deleted folder is no organisation's vault any more.
export function unbindVaultFolder(path: string): void {
  for (const [org, p] of Object.entries(readOrgVaults())) if (p === path) unbindOrgVault(org);
}

const folderName = (path: string) => path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;
const isCurrent = (get: Get, v: VaultInfo) => {
  const now = get().vault;
  return !!now && now.path === v.path && now.epoch === v.epoch;
};
let switchCounter = 0;

export function vaultActions(set: Set, get: Get) {
  const syncOff = () => vaultSync().stop();

  // A local vault whose tree is empty gets the starter set, then its welcome note.
  const seedIfEmpty = async (): Promise<'skipped' | 'seeded' | 'failed'> => {
    const v = get().vault;
    if (!v || get().openFolderIsSynced) return 'skipped';
    let children: unknown[];
    try {
      children = await cmd.listChildren('', v.epoch);
    } catch (err) {
      if (!cmd.isVaultMismatch(err)) console.warn('[seed] could not list the vault', cmd.errorText(err));
      return 'skipped';
    }
    if (!isCurrent(get, v) || !isEmptyTree(children)) return 'skipped';
    const welcome = await writeStarterContent(v.epoch);
    if (!isCurrent(get, v)) return 'failed';
    await get().refreshTree();
    await get().refreshTitles();
    if (welcome && isCurrent(get, v)) await get().openNoteByPath(welcome);
    return welcome ? 'seeded' : 'failed';
  };

  return {
    async openLocalVault(path: string): Promise<VaultInfo> {
      const token = ++switchCounter;
      set({ switchingVault: { name: folderName(path) } });
      try {
        syncOff();
        const info = await cmd.openVault(path);
        await get().adoptOpenedVault(info);
        return info;
      } finally {
        if (token === switchCounter) set({ switchingVault: null });
      }
    },

    async readOpenFolderStamp(info: VaultInfo): Promise<void> {
      const stamp = await cmd.peekVaultStamp(info.path);
      if (get().vault?.path === info.path) set({ openFolderIsSynced: !!stamp?.organizationId });
    },

    async adoptOpenedVault(info: VaultInfo, opts?: { resync?: boolean; seed?: boolean }): Promise<void> {
      syncOff();
      get().setVault(info);
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
      const stamp = await cmd.peekVaultStamp(info.path);
      if (!isCurrent(get, info)) return;
      const synced = !!stamp?.organizationId;
      set({ openFolderIsSynced: synced });
      await get().refreshTree();
      await get().refreshTitles();
      if (!isCurrent(get, info)) return;
      // A seeding that failed halfway opens nothing.
      if (opts?.seed && !synced && !opts.resync && (await seedIfEmpty()) !== 'skipped') return;
      if (isCurrent(get, info) && !get().openNotePath && !get().openingPath) await get().openWelcomeIfPresent();
    },

    seedLocalVaultIfEmpty: async () => (await seedIfEmpty()) === 'seeded',

    async openWelcomeIfPresent(): Promise<void> {
      const v = get().vault;
      if (!v || get().openNotePath) return;
      const present = await cmd.noteExists(WELCOME_PATH, v.epoch).catch(() => false);
      if (present && isCurrent(get, v) && !get().openNotePath && !get().openingPath) await get().openNoteByPath(WELCOME_PATH);
    },

    async closeLocalVault(): Promise<void> {
      await noteBridges().flush();
      syncOff();
      get().setVault(null);
      await cmd.clearLastVault();
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
    },

    async removeLocalVault(path: string): Promise<void> {
      await cmd.removeRecentVault(path).catch(() => null);
      if (get().vault?.path === path && !get().openFolderIsSynced) await get().closeLocalVault();
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
    },

    async deleteLocalVault(path: string): Promise<void> {
      if (get().vault?.path === path) await get().closeLocalVault();
      await cmd.deleteVault(path);
      unbindVaultFolder(path);
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
    },
  };
}
