// Banners raised by the sync coordinator through bannerSignals.
import { useEffect, useState, useSyncExternalStore } from 'react';
import {
  coordinator, bannerSignals, createRefusalShown, dismissCreateRefusal, dismissSyncPaused, heldDeleteText,
  NOTE_REMOVED_TEXT, setHeldDelete, setNoteRemoved, syncPausedText, type HeldDeleteDecision,
} from '../sync';
import { BannerFrame, registerBanner, useBanner } from '../ui';

const useBannerSignals = () => useSyncExternalStore(bannerSignals.subscribe, bannerSignals.get);

export function HeldDeleteBanner() {
  const held = useBannerSignals().heldDelete;
  const [busy, setBusy] = useState(false);
  const release = async (d: HeldDeleteDecision) => {
    if (!held) return;
    setBusy(true);
    try {
      await held.release(d);
      setHeldDelete(null);
    } catch (err) {
      console.warn('[sync] bulk delete release failed', err);
    } finally {
      setBusy(false);
    }
  };
  if (!useBanner('held-delete', !!held, { action: () => void release('dismiss'), held: busy }) || !held) return null;
  return (
    <BannerFrame name="held-delete" actions={<>
      <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void release('restore')}>Restore now</button>
      <button type="button" className="btn" disabled={busy} onClick={() => void release('dismiss')}>Dismiss</button>
    </>}>
      {heldDeleteText(held.count)}
    </BannerFrame>
  );
}

export function NoteRemovedBanner() {
  const removed = useBannerSignals().noteRemoved;
  if (!useBanner('note-removed', !!removed) || !removed) return null;
  return (
    <BannerFrame name="note-removed"
      actions={<button type="button" className="btn" onClick={() => setNoteRemoved(null)}>Dismiss</button>}>
      {NOTE_REMOVED_TEXT[removed.reason]}
    </BannerFrame>
  );
}

export function SyncPausedBanner() {
  const s = useBannerSignals();
  const on = !!s.syncPaused && !s.syncPausedDismissed;
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(t);
  }, [on]);
  if (!useBanner('sync-paused', on, { action: dismissSyncPaused }) || !s.syncPaused) return null;
  return (
    <BannerFrame name="sync-paused"
      actions={<button type="button" className="btn" onClick={dismissSyncPaused}>Dismiss</button>}>
      {syncPausedText(s.syncPaused, now)}
    </BannerFrame>
  );
}

export function CreateRefusalBanner() {
  const s = useBannerSignals();
  const on = createRefusalShown(s) && coordinator().status() !== 'local only';
  if (!useBanner('create-refusal', on, { action: dismissCreateRefusal }) || !s.createRefusal) return null;
  return (
    <BannerFrame name="create-refusal"
      actions={<button type="button" className="btn" onClick={dismissCreateRefusal}>Dismiss</button>}>
      <div>{s.createRefusal.lead}</div>
      <div>{s.createRefusal.detail}</div>
    </BannerFrame>
  );
}

let registered = false;
export function registerSignalBanners() {
  if (registered) return;
  registered = true;
  [HeldDeleteBanner, NoteRemovedBanner, SyncPausedBanner, CreateRefusalBanner].forEach(registerBanner);
}
