// What the vault-folder prompt and the missing-folder banner do while signed
// in: folders are bound to the pending organisation, and a missing folder is
// recreated only inside the vaults root.
import * as cmd from '../ipc';
import {
  useAppStore, readOrgVaults, decideMissingFolder, freeFolderName, type MissingFolder,
  findStampedFolder, insideVaultsRoot as insideRoot,
} from '../store';
import { showNotice } from '../sync';
import { localVaultFolderActions, NOTHING_TO_RESTORE, type VaultFolderActions } from '../ui';

const strip = (p: string) => p.replace(/[\\/]+$/, '');

export { insideVaultsRoot as insideRoot } from '../store';

const openFor = (orgId: string, path: string) => useAppStore.getState().adoptVaultFolder(orgId, path);

function pendingOrg(): { orgId: string; name: string; path: string | null } | null {
  const st = useAppStore.getState();
  const p = st.pendingVaultFolder;
  if (p) return { orgId: p.orgId, name: p.orgName, path: p.reason?.path ?? readOrgVaults()[p.orgId] ?? null };
  const v = st.vault;
  if (!v || !st.openFolderIsSynced) return null;
  const orgId = Object.entries(readOrgVaults()).find(([, path]) => path === v.path)?.[0];
  return orgId ? { orgId, name: v.name, path: v.path } : null;
}

export const syncedVaultFolderActions: VaultFolderActions = {
  async chooseVaultFolder() {
    const target = pendingOrg();
    if (!target) return localVaultFolderActions.chooseVaultFolder();
    const path = await cmd.pickFolder();
    if (path) await openFor(target.orgId, path);
  },
  async locateVaultFolder() {
    return syncedVaultFolderActions.chooseVaultFolder();
  },
  async startEmptyVault() {
    const target = pendingOrg();
    if (!target) throw new Error(NOTHING_TO_RESTORE);
    const root = strip(await cmd.getVaultsRoot());
    const taken = (await cmd.listVaultsRootDirs()).map((p) => strip(p).split('/').pop() ?? '');
    const name = freeFolderName(target.name, taken);
    if (!name) throw new Error('Could not find a free folder name');
    const info = await cmd.openVaultInRoot(`${root}/${name}`, true);
    await openFor(target.orgId, info.path);
  },
  async restoreVaultFolder() {
    const target = pendingOrg();
    if (!target) throw new Error(NOTHING_TO_RESTORE);
    const root = strip(await cmd.getVaultsRoot());
    if (!target.path || !insideRoot(target.path, root)) return syncedVaultFolderActions.startEmptyVault();
    const info = await cmd.openVaultInRoot(target.path, true);
    await openFor(target.orgId, info.path);
  },
  cancelVaultFolder: () => useAppStore.getState().cancelPendingVaultFolder(),
  openPrivacySettings: localVaultFolderActions.openPrivacySettings,
};

/** Picks where the auto-restored vault really lives and binds that folder instead. */
export async function locateOriginalVaultFolder(): Promise<void> {
  const restored = useAppStore.getState().folderAutoRestored;
  if (!restored) return syncedVaultFolderActions.locateVaultFolder();
  const path = await cmd.pickFolder();
  if (!path) return;
  useAppStore.getState().dismissFolderAutoRestored();
  await openFor(restored.orgId, path);
}

/** The open synced vault's folder went missing: rebind, recreate inside the
 *  vaults root (with the notice), or leave the banner to the user. */
export async function autoRecoverMissingRoot(): Promise<MissingFolder['kind'] | null> {
  const target = pendingOrg();
  if (!target?.path) return null;
  const back = await cmd.folderExists(target.path);
  const moved = back ? null : await findStampedFolder(target.orgId);
  const root = strip(await cmd.getVaultsRoot().catch(() => ''));
  const decided = decideMissingFolder({ bound: target.path, back, moved, root, inside: insideRoot });
  if (decided.kind === 'ask') return decided.kind;
  if (decided.kind === 'recreate') await cmd.openVaultInRoot(decided.path, true);
  await openFor(target.orgId, decided.path);
  if (decided.kind === 'recreate') useAppStore.getState().announceFolderAutoRestored({ orgId: target.orgId, name: target.name, path: decided.path });
  else if (moved) showNotice(`${target.name} moved to ${strip(moved).split('/').pop()}.`, 'info');
  return decided.kind;
}

/** The synced actions while signed in, the local ones otherwise. */
export const vaultFolderActionsNow = () => (useAppStore.getState().authStatus === 'signed-in' ? syncedVaultFolderActions : localVaultFolderActions);

/** A vault folder reported missing while signed in is recovered where it can be. */
export function followSignIn(): () => void {
  return useAppStore.subscribe((s, prev) => {
    if (s.structureNotice.rootMissing && !prev.structureNotice.rootMissing && s.authStatus === 'signed-in') {
      autoRecoverMissingRoot().catch((err) => console.warn('[vault] missing folder not recovered', err instanceof Error ? err.message : err));
    }
  });
}
