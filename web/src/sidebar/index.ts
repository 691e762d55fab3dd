// The sidebar's pieces the shell lays out, and the sync badges the tree shows.
export { SidebarHeader } from './SidebarHeader';
export { SyncBadge } from './SyncBadge';
export { SyncPill, VaultStatusDot } from './SyncPill';
export { vaultIconFor } from './VaultTile';
export { copyText } from './copyPath';
export { isRunActive, treeBadge } from './syncIndicator';
export type { Badge } from './syncIndicator';
export { useSyncIndex } from './useSyncIndex';
