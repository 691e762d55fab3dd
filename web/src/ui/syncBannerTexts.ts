// Texts of the not-syncing banner, by why the open vault or note does not sync.

/** Shared with the header pill's title. */
export const SIGNED_OUT_TEXT = 'Signed out — your changes are not syncing. Edits stay on this device until you sign in.';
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
