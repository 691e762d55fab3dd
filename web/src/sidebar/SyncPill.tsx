// The sync pill of the workspace header.
import { useEffect, useState } from 'react';
import * as cmd from '../ipc';
import { useAppStore } from '../store';
import { coordinator, isAttachmentPath, notesNotOnServer } from '../sync';
import './sidebar.css';
import { pillView, vaultDot, type PillView, type SyncPause, type SyncProgress } from './syncIndicator';

interface PillSlots {
  syncEnabled?: boolean;
  syncStatus?: string;
  syncPending?: boolean;
  lastSyncedAt?: number | null;
  syncProgress?: SyncProgress | null;
  syncPause?: SyncPause | null;
  structureNotice?: { rootMissing?: boolean } | null;
  openFolderIsSynced?: boolean;
  authStatus?: string;
  vault?: { epoch?: number | null } | null;
  titles: Record<string, unknown>;
}

const AGE_REFRESH_MS = 30_000;

/** While nobody is signed in to a synced vault: how many of its notes the server has not taken, counted again as notes come and go. */
function useWaitingNotes(on: boolean, epoch: number | null, titles: Record<string, unknown>): number | null {
  const [n, setN] = useState<number | null>(null);
  useEffect(() => {
    if (!on) return setN(null);
    let live = true;
    const paths = Object.keys(titles).filter((p) => !isAttachmentPath(p));
    cmd.getVaultConfig(epoch).then(
      (cp) => live && setN(notesNotOnServer(cp, paths)),
      () => live && setN(null),
    );
    return () => {
      live = false;
    };
  }, [on, epoch, titles]);
  return n;
}

/** The pill's view of the store, kept fresh while it shows an age. Every sync indicator reads this one. */
export function usePillView(): PillView {
  const s = useAppStore() as unknown as PillSlots & { openNotePath: string | null };
  const [now, setNow] = useState(() => Date.now());
  const signedOut = !!s.openFolderIsSynced && s.authStatus === 'signed-out' && !!s.vault;
  const waiting = useWaitingNotes(signedOut, s.vault?.epoch ?? null, s.titles);
  const view = pillView({
    syncEnabled: !!s.syncEnabled,
    syncStatus: s.syncStatus,
    syncPending: !!s.syncPending,
    lastSyncedAt: s.lastSyncedAt ?? null,
    syncProgress: s.syncProgress ?? null,
    noteOpen: !!s.openNotePath,
    rootMissing: !!s.structureNotice?.rootMissing,
    syncPause: s.syncPause ?? null,
    now: Date.now(),
    signedOut,
    waiting,
  });
  void now;
  useEffect(() => {
    if (!view.ageing) return;
    const t = setInterval(() => setNow(Date.now()), AGE_REFRESH_MS);
    return () => clearInterval(t);
  }, [view.ageing]);
  return view;
}

export function SyncPill() {
  const view = usePillView();
  if (!view.shown) return null;

  const cls = `sync-pill ${view.tone}${view.pending ? ' pending' : ''}${view.retry ? ' is-retry' : ''}`;
  const body = (
    <>
      {view.icon === 'bar' && (
        <span className={`sync-pill-bar${view.percent === null ? ' is-indeterminate' : ''}`} aria-hidden="true">
          <span style={view.percent === null ? undefined : { width: `${view.percent}%` }} />
        </span>
      )}
      {view.icon === 'lock' && (
        <svg className="sync-pill-icon" viewBox="0 0 16 16" aria-hidden="true"><rect x="3.5" y="7" width="9" height="6.5" rx="1.5" /><path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" /></svg>
      )}
      {view.icon === 'check' && (
        <svg className="sync-pill-icon checkmark checkmark-sm" viewBox="0 0 16 16" aria-hidden="true"><path d="M3.5 8.5l3 3 6-7" /></svg>
      )}
      {view.icon === 'dot' && <span className="sync-pill-dot" aria-hidden="true" />}
      <span className="sync-pill-label">{view.label}</span>
      {view.retry && <span className="sync-pill-retry">Sync now</span>}
    </>
  );
  if (view.retry) {
    return (
      <button type="button" className={cls} title={view.title ?? undefined} onClick={() => coordinator().retrySync?.()}>
        {body}
      </button>
    );
  }
  return <span className={cls} title={view.title ?? undefined} role="status">{body}</span>;
}

/** The sidebar's dot for the open vault: the pill's state, or a plain dot for a local vault. */
export function VaultStatusDot(props: { syncedVault: boolean }) {
  const { dot, title } = vaultDot(props.syncedVault, usePillView());
  return <span className={`status-dot ${dot}`} data-sync-dot={dot} title={title ?? undefined} aria-hidden="true" />;
}
