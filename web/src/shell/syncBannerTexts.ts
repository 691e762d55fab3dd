// Texts of the not-syncing banner, by why the open vault or note does not sync.
import { SIGNED_OUT_TEXT } from '../sidebar/syncIndicator';

export { SIGNED_OUT_TEXT };
/** What the not-syncing banner says, or null while it stays away. */
export function notSyncingText(s: {
  vault: unknown; openFolderIsSynced: boolean | null | undefined; authStatus: string; vaultSyncStatus?: unknown; syncStatus: string; openNotePath: string | null;
}): string | null {
  if (!s.vault || !s.openFolderIsSynced || s.authStatus === 'unknown') return null;
  if (s.authStatus === 'signed-out') return SIGNED_OUT_TEXT;
  if (s.vaultSyncStatus === 'no-access') return 'You no longer have access to this vault — changes here are not syncing.';
  if (s.openNotePath && s.syncStatus === 'no-access') return 'You no longer have access to this note — changes here are not syncing.';
  return null;
}
