// The account dialogs over the shell: sign-in, account settings and the bug
// report, each loaded when first shown; and the account banners.
import { lazy, Suspense, useEffect } from 'react';
import { useAppStore } from '../store/appStore';
import { BannerFrame, registerBanner } from '../shell/Banners';
import { useBanner } from '../shell/banners';
import { ErrorBoundary } from '../shell/ErrorBoundary';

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

let registered = false;
export function registerAccountBanners() {
  if (registered) return;
  registered = true;
  registerBanner(MembershipLostBanner);
}

export function AccountHost() {
  const authPrompt = useAppStore((s) => s.authPrompt);
  const pendingServerLink = useAppStore((s) => s.pendingServerLink);
  const request = useAppStore((s) => s.settingsRequest);
  const bugReport = useAppStore((s) => s.bugReportOpen);
  const signedIn = useAppStore((s) => s.authStatus === 'signed-in');
  useEffect(registerAccountBanners, []);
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
