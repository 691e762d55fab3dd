import { useCallback, useState, useSyncExternalStore, type ComponentType, type ReactNode } from 'react';
import { notSyncingText, SIGNED_OUT_TEXT } from './syncBannerTexts';
import { useAppStore } from '../store';
import { coordinator, showNotice } from '../sync';
import { errorText } from '../ipc';
import { splitPath } from './format';
import { useBanner, type BannerKey } from './banners';
import { vaultFolderActions } from './vaultFolder';
import './page.css';

// Banners built elsewhere (activity feed, sync) plug in here; each one calls
// useBanner with its own key and renders only while it is the shown one.
const extra = new Map<ComponentType, number>();
let extraVersion = 0;
const extraListeners = new Set<() => void>();
export function registerBanner(c: ComponentType): () => void {
  extra.set(c, ++extraVersion);
  extraVersion++;
  extraListeners.forEach((l) => l());
  return () => {
    extra.delete(c);
    extraVersion++;
    extraListeners.forEach((l) => l());
  };
}
const subscribeExtra = (l: () => void) => {
  extraListeners.add(l);
  return () => extraListeners.delete(l);
};

export function BannerFrame(props: { name: BannerKey; tone?: 'warning' | 'danger' | 'info'; children: ReactNode; actions?: ReactNode }) {
  return (
    <div className={`banner banner--${props.tone ?? 'warning'}`} role="status" data-banner={props.name}>
      <span className="banner-text">{props.children}</span>
      {props.actions && <div className="banner-actions">{props.actions}</div>}
    </div>
  );
}

export function RemovedOnDiskBanner() {
  const removed = useAppStore((s) => s.removedNote);
  const closeTab = useAppStore((s) => s.closeTab);
  if (!useBanner('removed-on-disk', !!removed) || !removed) return null;
  const synced = removed.hadDocId && coordinator().status() !== 'local only';
  return (
    <BannerFrame name="removed-on-disk"
      actions={<button type="button" className="btn" onClick={() => closeTab(removed.path)}>Close note</button>}>
      {splitPath(removed.path).name} was deleted on disk{synced ? ' and permanently removed for the team.' : '.'}
    </BannerFrame>
  );
}

export function RootMissingBanner() {
  const missing = useAppStore((s) => !!s.vault && s.structureNotice.rootMissing);
  const synced = useAppStore((s) => s.openFolderIsSynced);
  const [busy, setBusy] = useState(false);
  if (!useBanner('root-missing', missing)) return null;
  const act = (op: () => Promise<void>) => async () => {
    setBusy(true);
    try {
      await op();
    } catch (err) {
      showNotice(`Couldn't recover the vault folder — ${errorText(err)}`, 'error');
    } finally {
      setBusy(false);
    }
  };
  const a = vaultFolderActions();
  return (
    <BannerFrame name="root-missing" tone="danger"
      actions={<>
        {synced && <button type="button" className="btn" disabled={busy} onClick={act(a.restoreVaultFolder)}>Restore here</button>}
        <button type="button" className="btn" disabled={busy} onClick={act(a.locateVaultFolder)}>Locate folder…</button>
        <button type="button" className="link-btn" disabled={busy} onClick={() => {
          const st = useAppStore.getState();
          if (st.authStatus === 'signed-in') st.requestAccountSettings('vaults');
          else void st.closeLocalVault();
        }}>Switch vault</button>
      </>}>
      This vault's folder is missing. It was moved, renamed or deleted.
    </BannerFrame>
  );
}

export function ClosedAppChangesBanner() {
  const on = useAppStore((s) => !!s.vault && s.structureNotice.closedAppChanges);
  const dismiss = useAppStore((s) => s.dismissClosedAppChanges);
  if (!useBanner('closed-app-changes', on, { action: dismiss })) return null;
  return (
    <BannerFrame name="closed-app-changes" tone="info"
      actions={<button type="button" className="btn" onClick={dismiss}>Dismiss</button>}>
      Files changed while ORLA Quill was closed. Edits were merged; renames, moves and deletes made while closed were not
      applied. Keep ORLA Quill open when reorganising.
    </BannerFrame>
  );
}

// A synced folder open while signed out: edits stay local until sign-in.
export function NotSyncingBanner() {
  const text = useAppStore((s) => notSyncingText({ ...s, vaultSyncStatus: (s as unknown as Record<string, unknown>).vaultSyncStatus }));
  const signIn = useCallback(() => useAppStore.getState().promptSignIn(), []);
  if (!useBanner('not-syncing', !!text) || !text) return null;
  return (
    <BannerFrame name="not-syncing"
      actions={text === SIGNED_OUT_TEXT ? <button type="button" className="btn btn--primary" onClick={signIn}>Sign in</button> : undefined}>
      {text}
    </BannerFrame>
  );
}

// The slot above the editor. Every banner stays mounted so its wish counts;
// the arbiter lets only the first wished key render.
export function BannerSlot() {
  useSyncExternalStore(subscribeExtra, () => extraVersion);
  return (
    <div className="banner-slot">
      {[...extra].map(([C, id]) => <C key={id} />)}
      <RootMissingBanner />
      <ClosedAppChangesBanner />
      <NotSyncingBanner />
      <RemovedOnDiskBanner />
    </div>
  );
}
