// Sync status as the header pill and the tree badges show it. Pure functions
// of the store's sync fields; a local vault has sync off and shows "Local only".
import type { ItemState, SyncPhase, SyncPause, SyncProgress } from '../sync';
import { SIGNED_OUT_TEXT, ageText } from '../ui';

export type { ItemState, SyncPhase, SyncPause, SyncProgress };

export type SyncStatusValue =
  | 'synced' | 'connecting' | 'error' | 'offline' | 'no-access' | 'read-only' | 'too-large' | 'deleted';
const STATUSES: readonly string[] = ['synced', 'connecting', 'error', 'offline', 'no-access', 'read-only', 'too-large', 'deleted'];
export const normaliseStatus = (s: unknown): SyncStatusValue => (typeof s === 'string' && STATUSES.includes(s) ? (s as SyncStatusValue) : 'offline');


export const isRunActive = (phase: SyncPhase | undefined) =>
  phase === 'removing' || phase === 'registering' || phase === 'uploading' || phase === 'downloading';

// Failures without refusals and without a failing pull end a run as good as done.
const plainFailure = (p: SyncProgress | null | undefined) =>
  !!p && p.phase === 'error' && (p.failed ?? 0) > 0 && !(p.refused ?? 0) && !p.pullFailing;


export interface PillInput {
  syncEnabled: boolean;
  syncStatus: unknown;
  syncPending: boolean;
  lastSyncedAt: number | null;
  syncProgress: SyncProgress | null;
  noteOpen: boolean;
  rootMissing: boolean;
  syncPause: SyncPause | null;
  now: number;
  /** The open folder is a synced vault and nobody is signed in: nothing syncs. */
  signedOut?: boolean;
  /** Notes the server has not taken yet, when known. */
  waiting?: number | null;
}

export type PillTone = SyncStatusValue;
export interface PillView {
  shown: boolean;
  label: string;
  tone: PillTone;
  pending: boolean;
  icon: 'bar' | 'lock' | 'check' | 'dot';
  // Percentage of a determinate bar; null for an indeterminate one.
  percent: number | null;
  title: string | null;
  retry: boolean;
  // The label carries an age that goes stale.
  ageing: boolean;
}

const fmt = (n: number) => Math.max(0, n).toLocaleString();
const plural = (n: number, one: string, many: string) => `${fmt(n)} ${n === 1 ? one : many}`;

function pillLabel(i: PillInput, status: SyncStatusValue, phase: SyncPhase): string {
  const p = i.syncProgress;
  const done = p?.done ?? 0;
  const total = p?.total ?? 0;
  if (phase === 'removing') return `Updating access · ${fmt(total - done)} remaining`;
  if (i.noteOpen && status === 'no-access') return 'No access';
  if (i.noteOpen && status === 'read-only') return 'Read-only';
  if (status === 'too-large') return 'Too large to sync';
  if (status === 'deleted') return 'Deleted';
  if (isRunActive(phase)) {
    if (phase === 'uploading' && total - done > 0) return `Uploading · ${plural(total - done, 'note', 'notes')} left`;
    if (!total) return 'Syncing…';
    return `Syncing ${fmt(Math.min(done, total))}/${fmt(total)} updates`;
  }
  if (phase === 'error') return status === 'connecting' || status === 'error' ? 'Retrying…' : 'Sync incomplete';
  if (!i.noteOpen) return phase === 'done' ? 'Synced' : 'Syncing…';
  if (status === 'synced') {
    if (i.syncPending) return 'Syncing…';
    return i.lastSyncedAt != null ? `Synced · ${ageText(i.lastSyncedAt, i.now)}` : 'Synced';
  }
  if (status === 'connecting') return 'Syncing…';
  if (status === 'error') return 'Retrying…';
  if (!i.syncEnabled) return 'Local only';
  return 'Offline';
}

function pillTone(i: PillInput, status: SyncStatusValue, phase: SyncPhase): PillTone {
  if (isRunActive(phase)) return 'connecting';
  if (i.noteOpen && (status === 'no-access' || status === 'read-only')) return status;
  if (status === 'too-large' || status === 'deleted' || phase === 'error') return 'error';
  if (!i.noteOpen) return phase === 'done' ? 'synced' : 'connecting';
  return status;
}

export function pillView(i: PillInput): PillView {
  const status = normaliseStatus(i.syncStatus);
  const raw = i.syncProgress?.phase ?? 'idle';
  const phase: SyncPhase = plainFailure(i.syncProgress) ? 'done' : raw;
  const active = isRunActive(phase);
  let label = pillLabel(i, status, phase);
  let tone = pillTone(i, status, phase);
  const done = i.syncProgress?.done ?? 0;
  const total = i.syncProgress?.total ?? 0;
  const percent = total > 0 ? Math.min(100, Math.max(0, Math.floor((done / total) * 100))) : null;
  let title: string | null = null;
  if (active) {
    const unit = phase === 'removing' ? 'items checked' : 'updates';
    title = `${fmt(done)} of ${fmt(total)} ${unit}` + (percent === null ? '' : ` · ${percent}%`);
  } else if (label === 'Local only') title = 'This vault is not synced';
  const retry = !active && raw === 'error' && phase === 'error' && i.syncEnabled;
  if (retry) title = 'Click to sync now';

  let override = false;
  if (i.rootMissing) {
    override = true;
    tone = 'offline';
    label = 'Paused';
    title = 'Sync is paused until the vault folder is back';
  } else if (i.signedOut) {
    // whatever the last run said, nothing goes to the server now
    override = true;
    tone = 'offline';
    label = i.waiting ? `Not signed in · ${plural(i.waiting, 'note', 'notes')} waiting` : 'Not signed in';
    title = SIGNED_OUT_TEXT;
  } else if (i.syncEnabled && i.syncPause) {
    override = true;
    tone = 'connecting';
    label = 'Sync paused';
    const until = i.syncPause.until;
    const left = until != null && until > i.now ? ` (in about ${Math.max(1, Math.round((until - i.now) / 60_000))} min)` : '';
    title = `Many notes were emptied at once, so the server paused your sync. Your edits are safe on this device and sync when the pause ends${left} or a vault owner or admin releases it.`;
  }
  const pendingBar = tone === 'synced' && i.noteOpen && i.syncPending;
  const icon: PillView['icon'] = tone === 'connecting' || pendingBar ? 'bar' : tone === 'read-only' ? 'lock' : tone === 'synced' ? 'check' : 'dot';
  return {
    shown: override || i.noteOpen || raw !== 'idle',
    label, tone, pending: i.syncPending, icon,
    percent: icon === 'bar' ? percent : null,
    title,
    retry: retry && !override,
    ageing: !override && /^Synced · /.test(label),
  };
}

// The sidebar's vault line follows the pill, so the two never disagree.
export type VaultDot = 'local' | 'synced' | 'connecting' | 'offline' | 'error';
export function vaultDot(syncedVault: boolean, pill: Pick<PillView, 'tone' | 'label'>): { dot: VaultDot; title: string | null } {
  if (!syncedVault) return { dot: 'local', title: null };
  const t = pill.tone;
  const dot: VaultDot = t === 'synced' || t === 'read-only' ? 'synced' : t === 'connecting' || t === 'offline' ? t : 'error';
  return { dot, title: pill.label };
}

// Per-path sync states for the tree.
export interface FolderAggregate {
  total: number;
  synced: number;
  pending: number;
  failed: number;
  unreported: number;
  wave: { done: number; total: number } | null;
}
export interface PathIndex {
  notes: Map<string, ItemState>;
  files: Map<string, ItemState>;
  folders: Map<string, FolderAggregate>;
  vault: FolderAggregate;
  runActive: boolean;
}
export interface IndexInput {
  syncEnabled: boolean;
  syncStatus: unknown;
  phase: SyncPhase | undefined;
  docIdByPath: Record<string, string>;
  docSyncState: Record<string, ItemState | undefined>;
  fileSyncState: Record<string, ItemState | undefined>;
  notePaths: string[];
  isAttachment(path: string): boolean;
}

export const remaining = (a: FolderAggregate) => a.total - a.synced - a.failed - a.unreported;
const emptyAggregate = (): FolderAggregate => ({ total: 0, synced: 0, pending: 0, failed: 0, unreported: 0, wave: null });

export function syncPathIndex(i: IndexInput): PathIndex | null {
  const status = normaliseStatus(i.syncStatus);
  if (!i.syncEnabled || i.phase === 'removing') return null;
  if (status === 'offline' || status === 'connecting' || status === 'error' || status === 'no-access') return null;
  const notes = new Map<string, ItemState>();
  const files = new Map<string, ItemState>();
  const folders = new Map<string, FolderAggregate>([['', emptyAggregate()]]);
  // every folder above the path, nearest first, cut from the path itself: the
  // index is built again whenever a sync run reports, over every note
  const count = (path: string, reported: ItemState | undefined) => {
    for (let end = path.lastIndexOf('/'); ; end = end > 0 ? path.lastIndexOf('/', end - 1) : -1) {
      const dir = end > 0 ? path.slice(0, end) : '';
      let a = folders.get(dir);
      if (!a) folders.set(dir, (a = emptyAggregate()));
      a.total++;
      if (reported === undefined) a.unreported++;
      else if (reported === 'synced') a.synced++;
      else if (reported === 'error') a.failed++;
      else if (reported === 'queued' || reported === 'syncing') a.pending++;
      if (end < 0) break;
    }
  };
  for (const [path, docId] of Object.entries(i.docIdByPath)) {
    const reported = i.docSyncState[docId];
    notes.set(path, reported === undefined || reported === 'error' ? 'synced' : reported);
    count(path, reported);
  }
  for (const path of i.notePaths) {
    if (notes.has(path) || i.isAttachment(path)) continue;
    notes.set(path, 'unsynced');
    count(path, 'unsynced');
  }
  for (const [path, reported] of Object.entries(i.fileSyncState)) {
    if (!reported || notes.has(path) || files.has(path)) continue;
    files.set(path, reported === 'error' ? 'synced' : reported);
    count(path, reported);
  }
  return { notes, files, folders, vault: folders.get('')!, runActive: isRunActive(i.phase) };
}

// Progress waves: each folder counts up from the largest remaining work it
// has shown in this run.
export class WaveTracker {
  private largest = new Map<string, number>();
  private vaultKey: string | null = null;

  apply(index: PathIndex | null, phase: SyncPhase | undefined, vaultKey: string | null): void {
    if (vaultKey !== this.vaultKey || phase === 'removing' || !isRunActive(phase)) this.largest.clear();
    this.vaultKey = vaultKey;
    if (!index || !index.runActive) return;
    for (const [dir, agg] of index.folders) {
      const left = remaining(agg);
      if (left <= 0) {
        this.largest.delete(dir);
        agg.wave = null;
        continue;
      }
      const top = Math.max(this.largest.get(dir) ?? 0, left);
      this.largest.set(dir, top);
      agg.wave = { done: top - left, total: top };
    }
  }
}

export interface Badge {
  state: ItemState;
  text: string | null;
  title: string;
}
const NOTE_TITLES: Record<ItemState, string> = {
  unsynced: 'Not on the server yet', queued: 'Waiting to sync', syncing: 'Syncing…', synced: 'Synced',
  error: "Couldn't sync — this note is only on this device",
};
const FILE_TITLES: Record<ItemState, string> = {
  unsynced: 'Not on the server yet', queued: 'Waiting to upload', syncing: 'Uploading…', synced: 'Synced',
  error: "Couldn't upload — this file is only on this device",
};
const files = (n: number) => `${fmt(n)} ${n === 1 ? 'file' : 'files'}`;

// Null: the row shows an empty placeholder.
export function treeBadge(index: PathIndex | null, path: string, isFolder: boolean): Badge | null {
  if (!index) return null;
  if (isFolder) {
    const agg = index.folders.get(path);
    if (!agg) return null;
    if (index.runActive && remaining(agg) > 0 && agg.wave) {
      const { done, total } = agg.wave;
      return { state: 'syncing', text: `${fmt(done)}/${fmt(total)}`, title: `Syncing ${fmt(done)} of ${files(total)}` };
    }
    return { state: 'synced', text: null, title: `All ${files(agg.total)} synced` };
  }
  const note = index.notes.get(path);
  const state = note ?? index.files.get(path);
  if (!state) return null;
  const shown: ItemState = index.runActive && state !== 'error' ? state : 'synced';
  return { state: shown, text: null, title: (note ? NOTE_TITLES : FILE_TITLES)[shown] };
}
