// The open vault's sync as the lower layers reach it. They take ports at
// start-up that read this session; which vault's coordinator, registry and
// path resolver are current changes here only.
import { provideCoordinator, localCoordinator, type SyncCoordinator } from '../sync';
import { localRegistry, provideTreeRegistry, type TreeRegistry } from '../files';
import { provideServerPaths, type PathResolver } from '../store';

let active: SyncCoordinator = localCoordinator;
let tree: TreeRegistry = localRegistry;
let serverPaths: PathResolver | null = null;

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

export function wireSyncSession() {
  provideCoordinator(() => active);
  provideTreeRegistry(() => tree);
  provideServerPaths((type, id) => serverPaths?.(type, id));
}
