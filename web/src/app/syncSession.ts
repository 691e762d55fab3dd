// The open vault's sync as the lower layers reach it. They take ports at
// start-up that read this session; which vault's coordinator, registry, path
// resolver and dashboard hooks are current changes here only.
import { provideCoordinator, localCoordinator, type SyncCoordinator } from '../sync';
import { localRegistry, provideTreeRegistry, type TreeRegistry } from '../files';
import { provideServerPaths, type PathResolver } from '../store';
import { provideDashboardSync, type DashboardSyncHooks } from '../dashboards';

let active: SyncCoordinator = localCoordinator;
let tree: TreeRegistry = localRegistry;
let serverPaths: PathResolver | null = null;
const noDashboardSync: Partial<DashboardSyncHooks> = {};
let dashboards = noDashboardSync;
const dashboardWatchers = new Set<() => void>();

/** The coordinator that takes over; the one before stops first. Null goes back to local only. */
export function activateCoordinator(c: SyncCoordinator | null) {
  active.stop();
  active = c ?? localCoordinator;
}

/** Once the vault's registry is primed the tree lends it its changes and server ids resolve to its paths; null ends both. */
export function activateRegistry(r: { tree: TreeRegistry; serverPaths: PathResolver } | null) {
  tree = r?.tree ?? localRegistry;
  serverPaths = r?.serverPaths ?? null;
}

/** The synced vault's dashboard hooks from now on; the answer takes them back unless newer ones came since. */
export function activateDashboards(hooks: Partial<DashboardSyncHooks>): () => void {
  showDashboards(hooks);
  return () => {
    if (dashboards === hooks) showDashboards(noDashboardSync);
  };
}
function showDashboards(h: Partial<DashboardSyncHooks>) {
  dashboards = h;
  dashboardWatchers.forEach((l) => l());
}

export function wireSyncSession() {
  provideCoordinator(() => active);
  provideTreeRegistry(() => tree);
  provideServerPaths((type, id) => serverPaths?.(type, id));
  provideDashboardSync({
    hooks: () => dashboards,
    subscribe(l) {
      dashboardWatchers.add(l);
      return () => dashboardWatchers.delete(l);
    },
  });
}
