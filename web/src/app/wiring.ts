// The composition root's wiring: what a lower layer needs from a higher one
// is handed down here once, before the first render.
import { provideTreeHooks, provideVaultSync, storeSyncListeners, useAppStore } from '../store';
import { provideSyncListeners } from '../sync';
import { startVaultSync, syncedReadOnlyEdits } from './vaultSync';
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
  provideVaultSync({ start: startVaultSync, stop: () => activateCoordinator(null) });
  provideSyncListeners(storeSyncListeners(useAppStore.setState, useAppStore.getState));
  provideClientOutdated(() => void serverNeedsNewerClient());
  provideVaultFolderActions(vaultFolderActionsNow);
  provideTreeHooks({
    setHome: (docId) => useTreeStore.getState().setHome(docId),
    applyVaultColors: (colors) => useTreeStore.getState().applyVaultColors(colors),
    renamePathExact: async (path, next) => void (await renamePathExact(path, next)),
  });
}
