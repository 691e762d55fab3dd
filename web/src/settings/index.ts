// Account, vault and member settings: the hosts the shell mounts (their dialogs
// load on first use) and the links they answer.
export { AccountHost } from './AccountHost';
export { AccountMenu } from './AccountMenu';
export { ConfirmDialog } from './SettingsFrame';
export { VaultSettingsHost } from './VaultSettingsHost';
export { actOnAccountLink } from './deepLinks';
export { invitationLink } from './members';
export { vaultFolderActionsNow } from './syncedVaultFolder';
