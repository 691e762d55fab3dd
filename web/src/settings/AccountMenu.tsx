// The identity area at the foot of the sidebar: who is signed in, the
// presence light, invitations, the account entries and "Report a bug".
import { useEffect, useRef, useState } from 'react';
import { useAppStore, readSeenInvites } from '../store';
import { apiClient, useServerNotice } from '../server';
import { peekVaultStamp } from '../ipc';
import { Avatar, FetchThrottle, InvitationRows, checkFromMenu, useAppVersionHint } from '../ui';
import './account.css';

const methodsThrottle = new FetchThrottle();
const invitesThrottle = new FetchThrottle();

export function presence(syncStatus: string, syncEnabled: boolean, activity: string): { light: string; label: string } {
  const offline = syncEnabled ? 'Offline' : 'Local only';
  if (syncStatus === 'no-access') return { light: 'blocked', label: 'No access' };
  if (['connecting', 'error', 'too-large'].includes(syncStatus)) return { light: 'idle', label: 'Idle' };
  if (syncStatus === 'synced' || syncStatus === 'read-only') {
    if (activity === 'away') return { light: 'away', label: 'Away' };
    if (activity === 'busy') return { light: 'busy', label: 'Busy' };
    if (activity === 'invisible') return { light: 'offline', label: offline };
    return { light: 'active', label: 'Active' };
  }
  return { light: 'offline', label: offline };
}

export function AccountMenu() {
  const authStatus = useAppStore((s) => s.authStatus);
  const session = useAppStore((s) => s.session);
  const vault = useAppStore((s) => s.vault);
  const serverUrl = useAppStore((s) => s.serverUrl);
  const syncStatus = useAppStore((s) => s.syncStatus);
  const syncEnabled = useAppStore((s) => s.syncEnabled);
  const activity = useAppStore((s) => s.activityStatus);
  const invitations = useAppStore((s) => s.userInvitations);
  const organizations = useAppStore((s) => s.organizations);
  const folderSynced = useAppStore((s) => s.openFolderIsSynced);
  const notice = useServerNotice();
  const versionHint = useAppVersionHint();
  const [open, setOpen] = useState(false);
  const [bugReport, setBugReport] = useState(false);
  const [stamped, setStamped] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const st = useAppStore.getState;
  const user = (session?.user ?? null) as Record<string, unknown> | null;
  const userId = user ? String(user.id ?? '') : '';
  const methodsKey = `${userId}\n${serverUrl ?? ''}`;

  useEffect(() => {
    if (authStatus === 'signed-in') return;
    let live = true;
    if (!vault) return setStamped(false);
    peekVaultStamp(vault.path).then((s) => live && setStamped(!!s?.organizationId), () => live && setStamped(false));
    return () => void (live = false);
  }, [authStatus, vault?.path]);

  const askMethods = (force = false) => {
    if (!user) return;
    if (!methodsThrottle.shouldFetch(methodsKey, Date.now(), force)) return;
    const key = methodsKey;
    void apiClient().getAuthMethods().then((m) => key === methodsKeyRef.current && setBugReport(m.bugReport));
  };
  const methodsKeyRef = useRef(methodsKey);
  methodsKeyRef.current = methodsKey;
  useEffect(() => {
    if (!user) {
      setBugReport(false);
      methodsThrottle.reset();
      return;
    }
    askMethods();
    const onFocus = () => askMethods();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [methodsKey]);

  useEffect(() => {
    if (!session) setOpen(false);
  }, [session]);
  useEffect(() => {
    if (!open) return;
    if (invitesThrottle.shouldFetch(userId)) void st().refreshUserInvitations();
    const down = (e: PointerEvent) => ref.current && !ref.current.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    window.addEventListener('pointerdown', down);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('pointerdown', down);
      window.removeEventListener('keydown', key);
    };
  }, [open]);

  const localOnly = !!vault && authStatus !== 'unknown' && !syncEnabled && !folderSynced && !stamped;
  const turnOn = () => (authStatus === 'signed-in' ? st().requestSettings('general') : st().setAuthPrompt('sign-in'));
  const rows = (
    <>
      {localOnly && (
        <div className="local-only-row">
          <span title="This vault lives only on this computer">On this device only</span>
          <button type="button" className="link-btn" onClick={turnOn}>Turn on sync</button>
        </div>
      )}
      {notice && <div className="server-behind-row" role="status" title={notice.tooltip}>{notice.text}</div>}
    </>
  );

  if (authStatus !== 'signed-in' || !user) {
    const unknown = authStatus === 'unknown';
    const tooltip = vault ? (unknown ? vault.name : `${vault.name} · ${stamped ? 'Synced vault, signed out' : 'Local'}`) : unknown ? '' : 'Sign in to sync & collaborate';
    return (
      <div className="account-menu" ref={ref}>
        {rows}
        <button type="button" className="account-bar" title={tooltip} disabled={unknown} onClick={() => st().setAuthPrompt('sign-in')}>
          <Avatar name={vault?.name ?? '?'} image={null} size={28} />
          <span className="lines">
            <span>{vault ? vault.name : unknown ? '' : 'Sign in'}</span>
            <span>{unknown ? '' : vault ? (stamped ? 'Synced · signed out' : 'Local · not synced') : 'Sync & collaborate'}</span>
          </span>
        </button>
      </div>
    );
  }

  const name = typeof user.name === 'string' && user.name ? user.name : null;
  const email = typeof user.email === 'string' ? user.email : '';
  const p = presence(syncStatus, syncEnabled, activity);
  const org = syncEnabled ? organizations.find((o) => o.id === session?.activeOrganizationId) : undefined;
  const tooltip = `${name ?? email} · ${p.label}${org ? ` · ${org.name}` : vault ? ` · ${vault.name}` : ''}`;
  const seen = new Set(readSeenInvites());
  const anyNew = invitations.some((i) => !seen.has(String(i.id)));
  const openSettings = (tab: string) => {
    setOpen(false);
    st().requestAccountSettings(tab);
  };
  return (
    <div className="account-menu" ref={ref}>
      {rows}
      {bugReport && (
        <button type="button" className="link-btn report-bug" onClick={() => (setOpen(false), st().setBugReportOpen(true))}>Report a bug</button>
      )}
      {open && (
        <div className="account-popover" role="menu" aria-label="Account">
          {invitations.length > 0 && (
            <>
              <InvitationRows variant="menu" invitations={invitations.map((i) => ({ id: String(i.id), organizationName: i.organizationName as string, inviterName: i.inviterName as string, role: i.role as string }))}
                onAccept={(i) => st().acceptInvitation(i.id)} onDecline={(i) => st().rejectInvitation(i.id)} />
              <div className="menu-sep" role="separator" />
            </>
          )}
          <button type="button" role="menuitem" onClick={() => openSettings('profile')}>Account settings<small>Profile, status, theme</small></button>
          <button type="button" role="menuitem" onClick={() => openSettings('appearance')}>Appearance<small>Theme, colours</small></button>
          <button type="button" role="menuitem" onClick={() => openSettings('connection')}>Connection<small>Server URL</small></button>
          <button type="button" role="menuitem" onClick={() => (setOpen(false), void checkFromMenu())}>Check for updates<small>{versionHint}</small></button>
          <div className="menu-sep" role="separator" />
          <button type="button" role="menuitem" onClick={() => (setOpen(false), void st().signOut())}>Sign out</button>
        </div>
      )}
      <button type="button" className="account-bar" title={open ? undefined : tooltip} aria-expanded={open}
        onClick={() => {
          if (!open) askMethods(true);
          if (!open && invitesThrottle.shouldFetch(userId, Date.now(), true)) void st().refreshUserInvitations();
          setOpen(!open);
        }}>
        <Avatar userId={userId} name={name ?? email} image={(user.image as string | null) ?? null} size={28} />
        <span className={`presence-light presence-${p.light}`} aria-hidden="true" />
        <span className="lines">
          <span>{name ?? email}</span>
          <span>{name ? email : p.label}</span>
        </span>
        {invitations.length > 0 && <span className="invite-dot" title={anyNew ? 'New invitation' : 'Pending invitation'} />}
      </button>
    </div>
  );
}
