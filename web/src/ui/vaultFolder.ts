// What the vault-folder prompt and the missing-folder banner can do. Local
// vaults get the defaults here; the composition root hands in, at start-up,
// which actions answer (the synced vaults' binding while signed in).
import { openUrl, pickFolder } from '../ipc';
import { useAppStore } from '../store';

export interface VaultFolderActions {
  chooseVaultFolder(): Promise<void>;
  startEmptyVault(): Promise<void>;
  restoreVaultFolder(): Promise<void>;
  locateVaultFolder(): Promise<void>;
  cancelVaultFolder(): void;
  openPrivacySettings(): Promise<void>;
}

export const NOTHING_TO_RESTORE = "This vault isn't synced, so there is nothing to restore it from.";
const PRIVACY_URL = 'x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders';

async function pickAndOpen() {
  const path = await pickFolder();
  if (!path) return;
  const st = useAppStore.getState();
  await st.openLocalVault(path);
  st.dropPendingVaultFolder();
}

export const localVaultFolderActions: VaultFolderActions = {
  chooseVaultFolder: pickAndOpen,
  locateVaultFolder: pickAndOpen,
  startEmptyVault: async () => {
    throw new Error(NOTHING_TO_RESTORE);
  },
  restoreVaultFolder: async () => {
    throw new Error(NOTHING_TO_RESTORE);
  },
  cancelVaultFolder: () => useAppStore.getState().dropPendingVaultFolder(),
  openPrivacySettings: async () => {
    await openUrl(PRIVACY_URL);
  },
};

let actions: () => VaultFolderActions = () => localVaultFolderActions;
export const vaultFolderActions = () => actions();
export const provideVaultFolderActions = (source: () => VaultFolderActions) => void (actions = source);
