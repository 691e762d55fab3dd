// The composition root's wiring: what a lower layer needs from a higher one
// is handed down here once, before the first render.
import { provideTreeHooks } from '../store/treeHooks';
import { provideSyncStart } from '../store/syncStart';
import { startVaultSync } from './vaultSync';
import { wireNoteBridges } from './bridges';
import { useTreeStore } from '../tree/treeStore';
import { renamePathExact } from '../tree/actions';
import { provideClientOutdated } from '../server';
import { serverNeedsNewerClient } from '../ui/updater';

export function wireApp() {
  wireNoteBridges();
  provideSyncStart(startVaultSync);
  provideClientOutdated(() => void serverNeedsNewerClient());
  provideTreeHooks({
    setHome: (docId) => useTreeStore.getState().setHome(docId),
    applyVaultColors: (colors) => useTreeStore.getState().applyVaultColors(colors),
    renamePathExact: async (path, next) => void (await renamePathExact(path, next)),
  });
}
