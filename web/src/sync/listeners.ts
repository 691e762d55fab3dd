// What the vault sync tells the page. The composition root hands in the
// store's handlers at start-up; until then (and in tests that do not care)
// every call is dropped.
import type { ItemState, SyncPause, SyncProgress } from './progress';
import type { VaultViewer } from './vaultPresence';
import type { LastEdit } from '../server';

export interface NoteRemovedEvent {
  vaultId: string | null;
  docId: string;
  path: string;
  reason: 'deleted' | 'revoked';
  trashedTo: string | null;
  self?: boolean;
}

export interface SyncListeners {
  /** The open note's session status. */
  status(s: string): void;
  /** The vault channel's status. */
  vaultStatus(s: string): void;
  syncPause(p: SyncPause | null): void;
  sessionRejected(): void;
  /** The open note has edits the server has not taken yet, or none. */
  activity(pending: boolean): void;
  /** A teammate's edit reached this device. */
  received(): void;
  registryChanged(): void;
  permissionChange(): void;
  notePathChanged(from: string, to: string): void;
  accessGranted(e: { vaultId: string | null; count: number; paths: string[] }): void;
  noteRemoved(e: NoteRemovedEvent): void;
  memberJoined(name: string): void;
  memberRemoved(e: { orgId: string; userId: string; reason: 'removed' | 'left' }): void;
  orgChanged(orgId: string | null, change: { name?: string; logo?: string | null }): void;
  appearanceChanged(orgId: string | null, settings: unknown): void;
  progress(p: SyncProgress | null): void;
  docStates(patch: Record<string, ItemState | null>): void;
  fileStates(patch: Record<string, ItemState | null>): void;
  structureNotice(patch: { rootMissing?: boolean; pendingDelete?: { count: number } | null; closedAppChanges?: boolean }): void;
  registryMap(map: Map<string, string>): void;
  /** Which notes the other users in the vault view. */
  vaultPresence(list: VaultViewer[]): void;
  /** The server's item colours, path to colour id. */
  itemColors(colors: Record<string, string>): void;
  /** Each note's last edit, by document id. */
  noteMeta(meta: Record<string, LastEdit>): void;
}

const drop = () => {};
const none: SyncListeners = {
  status: drop, vaultStatus: drop, syncPause: drop, sessionRejected: drop, activity: drop, received: drop, registryChanged: drop,
  permissionChange: drop, notePathChanged: drop, accessGranted: drop, noteRemoved: drop, memberJoined: drop, memberRemoved: drop, orgChanged: drop,
  appearanceChanged: drop, progress: drop, docStates: drop, fileStates: drop, structureNotice: drop, registryMap: drop,
  vaultPresence: drop, itemColors: drop, noteMeta: drop,
};

let current: SyncListeners = none;

/** Each call is guarded: a handler that throws never breaks the sync run that called it. */
export const syncListeners: SyncListeners = Object.fromEntries(
  (Object.keys(none) as (keyof SyncListeners)[]).map((k) => [
    k,
    (...args: unknown[]) => {
      try {
        (current[k] as (...a: unknown[]) => void)(...args);
      } catch (e) {
        console.warn(`[sync] ${k} listener threw`, e);
      }
    },
  ]),
) as unknown as SyncListeners;

export function provideSyncListeners(l: Partial<SyncListeners> | null) {
  current = l ? { ...none, ...l } : none;
}
