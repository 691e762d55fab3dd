// The vault-wide entries of the tree's Pin and Home submenus.
import { useAppStore, activeRole, pinKey, type Pin } from '../store';
import { showNotice } from '../sync';
import type { MenuItem } from './Menu';

export function canManageVault(s = useAppStore.getState()): boolean {
  const id = s.session?.activeOrganizationId;
  if (!id || !s.syncEnabled) return false;
  const role = activeRole(s);
  return role === 'owner' || role === 'admin';
}

const run = (op: () => Promise<void>) => () => {
  op().catch((err) => showNotice(err instanceof Error ? err.message : String(err), 'error'));
};

/** "For everyone", for managers of a synced vault. */
export function vaultPinItems(pin: Pin): MenuItem[] {
  const s = useAppStore.getState();
  if (!canManageVault(s)) return [];
  const pinned = (s.vaultAppearance?.pinnedItems ?? []).some((p) => pinKey(p) === pinKey(pin));
  return [{ label: 'For everyone', checked: pinned, onSelect: run(() => s.toggleVaultPin(pin)) }];
}

/** The Home submenu of a note: the personal entry, then the vault's for managers. */
export function homeItems(path: string, docId: string, personalHome: string | null, setHome: (id: string | null) => void): MenuItem[] {
  const s = useAppStore.getState();
  const vaultHome = s.vaultAppearance?.homeDocId ?? null;
  const items: MenuItem[] = [personalHome === docId
    ? { label: vaultHome ? 'Use vault Home instead' : 'Unset my Home', onSelect: () => setHome(null) }
    : { label: 'Set as my home', onSelect: () => setHome(docId) }];
  if (canManageVault(s)) {
    items.push(vaultHome === docId
      ? { label: 'Unset vault Home for everyone', onSelect: run(() => s.setVaultHome(null)) }
      : { label: 'Set as vault home', onSelect: run(() => s.setVaultHome(path)) });
  }
  return items;
}
