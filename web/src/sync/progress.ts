// What a sync run reports: its phase and counts, a pause, and each path's state.
export type SyncPhase = 'idle' | 'registering' | 'uploading' | 'downloading' | 'removing' | 'error' | 'done';
export interface SyncProgress {
  phase: SyncPhase;
  done: number;
  total: number;
  failed?: number;
  refused?: number;
  pullFailing?: boolean;
  notUploaded?: number;
}
export interface SyncPause {
  since: number;
  until?: number | null;
  count?: number;
}

// Per-path sync states for the tree.
export type ItemState = 'unsynced' | 'queued' | 'syncing' | 'synced' | 'error';
