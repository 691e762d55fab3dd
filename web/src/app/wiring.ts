// The composition root's wiring: what a lower layer needs from a higher one
// is handed down here once, before the first render.
import { provideTreeHooks, provideVaultSync, storeSyncListeners, useAppStore } from '../store';
import { makeInvitationListener, provideSyncListeners, setCreateRefusal } from '../sync';
import { startVaultSync, syncedReadOnlyEdits, type VaultSyncPorts } from './vaultSync';
import { activateCoordinator, wireSyncSession } from './syncSession';
import { wireNoteBridges } from './bridges';
import { provideReadOnlyEdits } from '../bridge';
import { useTreeStore, renamePathExact } from '../tree';
import { provideClientOutdated } from '../server';
import { provideVaultFolderActions, serverNeedsNewerClient } from '../ui';
import { vaultFolderActionsNow } from '../settings';

export function wireApp() {
  wireNoteBridges();
  provideReadOnlyEdits(syncedReadOnlyEdits);
  wireSyncSession();
  const store = useAppStore.getState;
  // the vault channel's word on invitations reaches the list without a reopen
  const invitations = makeInvitationListener({
    dropUserInvitation: (id) => store().dropUserInvitation(id),
    refreshUserInvitations: () => void store().refreshUserInvitations(),
  });
  const ports: VaultSyncPorts = { invitation: invitations.listener, createRefusal: setCreateRefusal };
  provideVaultSync({ start: (o) => startVaultSync(o, ports), stop: () => activateCoordinator(null) });
  provideSyncListeners(storeSyncListeners(useAppStore.setState, useAppStore.getState));
  provideClientOutdated(() => void serverNeedsNewerClient());
  provideVaultFolderActions(vaultFolderActionsNow);
  provideTreeHooks({
    setHome: (docId) => useTreeStore.getState().setHome(docId),
    applyVaultColors: (colors) => useTreeStore.getState().applyVaultColors(colors),
    renamePathExact: async (path, next) => void (await renamePathExact(path, next)),
  });
}
