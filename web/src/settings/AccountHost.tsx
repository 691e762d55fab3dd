// The account dialogs over the shell: sign-in, account settings and the bug
// report, each loaded when first shown; and the account banners.
import { lazy, Suspense, useEffect } from 'react';
import { useAppStore } from '../store';
import { BannerFrame, registerBanner, useBanner, ErrorBoundary } from '../ui';
import { showNotice } from '../sync';
import { errorText } from '../ipc';
import { followSignIn, locateOriginalVaultFolder } from './syncedVaultFolder';

const AuthDialog = lazy(() => import('./AuthDialog'));
const AccountSettings = lazy(() => import('./AccountSettings'));
const BugReportDialog = lazy(() => import('./BugReportDialog'));

function MembershipLostBanner() {
  const lost = useAppStore((s) => s.membershipLost);
  const dismiss = useAppStore((s) => s.dismissMembershipLost);
  if (!useBanner('membership-lost', !!lost, { action: dismiss }) || !lost) return null;
  return (
    <BannerFrame name="membership-lost" tone="info" actions={<button type="button" className="btn" onClick={dismiss}>Dismiss</button>}>
      {lost.text}
    </BannerFrame>
  );
}

function VaultUnsyncedBanner() {
  const u = useAppStore((s) => (s.vault && s.vaultUnsynced?.path === s.vault.path ? s.vaultUnsynced : null));
  if (!useBanner('vault-unsynced', !!u)) return null;
  const run = (op: () => Promise<void>) => () => void op().catch((err) => showNotice(errorText(err), 'error'));
  const st = useAppStore.getState();
  return (
    <BannerFrame name="vault-unsynced" actions={<>
      <button type="button" className="btn btn--primary" onClick={run(st.resyncUnsyncedVault)}>Turn sync back on</button>
      <button type="button" className="btn" onClick={run(st.keepUnsyncedVaultLocal)}>Keep as local vault</button>
    </>}>
      This folder's synced vault wasn't found on this server — your notes are still here, but they no longer sync.
    </BannerFrame>
  );
}

function RootRestoredBanner() {
  const r = useAppStore((s) => s.folderAutoRestored);
  const dismiss = useAppStore((s) => s.dismissFolderAutoRestored);
  if (!useBanner('root-restored', !!r, { action: dismiss }) || !r) return null;
  return (
    <BannerFrame name="root-restored" tone="info" actions={<>
      <button type="button" className="btn" onClick={() => void locateOriginalVaultFolder().then(dismiss, (err) => showNotice(errorText(err), 'error'))}>Locate the original instead…</button>
      <button type="button" className="btn" onClick={dismiss}>Dismiss</button>
    </>}>
      {r.name}'s folder was missing, so ORLA Quill restored it in ORLA Quill Vaults and is syncing it.
    </BannerFrame>
  );
}

let registered = false;
export function registerAccountBanners() {
  if (registered) return;
  registered = true;
  registerBanner(VaultUnsyncedBanner);
  registerBanner(MembershipLostBanner);
  registerBanner(RootRestoredBanner);
}

// The open folder's stamp is checked whenever the vault, the sign-in or the roster changes.
function useUnsyncedStampCheck() {
  const path = useAppStore((s) => s.vault?.path ?? null);
  const signedIn = useAppStore((s) => s.authStatus === 'signed-in');
  const orgs = useAppStore((s) => s.organizations);
  useEffect(() => {
    if (!path || !signedIn) return;
    void useAppStore.getState().checkUnsyncedVaultStamp().catch((err) => console.warn('[vault] unsynced-stamp check failed', errorText(err)));
  }, [path, signedIn, orgs]);
}

export function AccountHost() {
  const authPrompt = useAppStore((s) => s.authPrompt);
  const pendingServerLink = useAppStore((s) => s.pendingServerLink);
  const request = useAppStore((s) => s.settingsRequest);
  const bugReport = useAppStore((s) => s.bugReportOpen);
  const signedIn = useAppStore((s) => s.authStatus === 'signed-in');
  useEffect(registerAccountBanners, []);
  useEffect(followSignIn, []);
  useUnsyncedStampCheck();
  useEffect(() => {
    if (!signedIn) {
      const st = useAppStore.getState();
      if (st.settingsRequest?.which === 'account') st.dismissSettings();
      if (st.bugReportOpen) st.setBugReportOpen(false);
    }
  }, [signedIn]);
  const showAuth = !!authPrompt || !!pendingServerLink;
  const closeAuth = () => {
    const st = useAppStore.getState();
    st.setAuthPrompt(null);
    if (st.pendingServerLink) st.clearServerLink();
    if (st.invitePrompt && !signedIn) st.clearInvitePrompt();
  };
  return (
    <ErrorBoundary label="Account">
      <Suspense fallback={null}>
        {showAuth && (!signedIn || pendingServerLink) && <AuthDialog onClose={closeAuth} />}
        {request?.which === 'account' && signedIn && (
          <AccountSettings key={request.tab} initialTab={request.tab} onClose={() => useAppStore.getState().dismissSettings()} />
        )}
        {bugReport && signedIn && <BugReportDialog onClose={() => useAppStore.getState().setBugReportOpen(false)} />}
      </Suspense>
    </ErrorBoundary>
  );
}
