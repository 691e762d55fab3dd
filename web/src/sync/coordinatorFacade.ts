// The sync coordinator as the shell and editor see it. Local vaults answer
// "local only"; the composition root hands in where the open vault's
// coordinator is found, once at start-up.
import type { FileChange } from '../ipc';
import type { ConfirmBridge, OpenDocAnswer } from './liveNote';
import type { SessionStatus } from './noteSession';

export type SyncStatus = 'local only' | 'idle' | 'syncing' | 'offline' | 'paused' | 'error';

/** A sync failure still standing for one item, as the activity feed lists it. */
export interface ActivityFailure { key: string; docId: string | null; path: string; reason: string; at: number; retryable: boolean }

export interface SyncCoordinator {
  status(): SyncStatus;
  handleAttachmentChange(change: FileChange): void;
  handleLocalChanges(changes: FileChange[]): void;
  handleFilesIndexed(paths: string[]): void;
  checkVaultRoot(): void;
  stop(): void;
  /** Whether this vault's attachments sync (only then is a missing picture asked for). */
  syncsAttachments?(): boolean;
  /** Asks the attachment sync for a missing file; answers the release of that want. */
  wantAttachment?(path: string): () => void;
  /** Hears of attachments that arrived on disk; answers the unsubscribe. */
  onAttachmentArrived?(listener: (path: string) => void): () => void;
  /** Mapped notes not taken by the server yet, sorted by path. */
  unsyncedNotePaths?(): string[];
  /** The server's id of the open vault, once sync knows it. */
  serverVaultId?(): string | null;
  /** Starts a push-to-talk burst on the vault channel. */
  startBroadcast?(): Promise<{ stop(): Promise<void> }>;
  /** "Sync now": pulls again and retries what failed. */
  retrySync?(): void;
  /** Ends a held bulk delete: write the notes back now, or leave them to the next pull. */
  releaseDeleteDecision?(mode: 'restore' | 'dismiss'): Promise<void> | void;
  /** Content and registry failures still standing, without those a pause or a delete decision explains. */
  activityFailures?(): ActivityFailure[];
  /** Retries one document; false when its failure has settled meanwhile. */
  retryDoc?(docId: string): boolean | Promise<boolean>;
  /** Hears when there is new activity to fetch; answers the unsubscribe. */
  onActivityChanged?(listener: () => void): () => void;
  /** Asks for a registry pull for `reason`. */
  handleRegistryChanged?(reason: string): void;
  /** Whether the note at `path` syncs: sync runs and the note is mapped. */
  willSync?(path: string): boolean;
  /** Before a synced note opens: background writers of its document settle and stay away. */
  prepareOpen?(path: string): Promise<void>;
  /** Sets a folder's or note's colour for the team; null clears it. */
  setItemColor?(path: string, color: string | null): Promise<void>;
  /** Opens the editor's note: a live session for a mapped note, else local presence only. */
  openDoc?(bridge: ConfirmBridge, path: string, onStatus?: (s: SessionStatus) => void): OpenDocAnswer;
  /** The editor closed its note; `closing` settles once its bridge wrote and persisted. */
  closeCurrent?(closing: Promise<unknown>): void;
}

export const localCoordinator: SyncCoordinator = {
  status: () => 'local only',
  handleAttachmentChange: () => {},
  handleLocalChanges: () => {},
  handleFilesIndexed: () => {},
  checkVaultRoot: () => {},
  stop: () => {},
  syncsAttachments: () => false,
  wantAttachment: () => () => {},
  onAttachmentArrived: () => () => {},
};

let current: () => SyncCoordinator = () => localCoordinator;
export const coordinator = () => current();
export const provideCoordinator = (source: () => SyncCoordinator) => void (current = source);
