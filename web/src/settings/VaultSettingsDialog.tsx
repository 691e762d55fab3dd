// The open vault's settings on the shared settings frame.
import { useEffect, useState } from 'react';
import { useAppStore } from '../store';
import { SettingsFrame } from './SettingsFrame';
import { MembersPage } from './MembersPage';
import { VersioningPage, ImportExportPage } from './VersioningPage';
import { McpPage } from './McpPage';
import { VaultAppearancePage } from './VaultAppearancePage';
import { showNotice } from '../sync';
import { VaultIconEditor } from './VaultIconEditor';
import { VaultsPage } from './VaultsPage';
import { DangerZone } from './DangerZone';
import { useManager } from './useManager';
import { getRecentVaults } from '../ipc';
import { HomeDashboards } from '../dashboards/NewDashboardDialog';
import { NEW_DASHBOARD_EVENT } from '../dashboards';
import './collab.css';

export const VAULT_SECTIONS = [
  { id: 'general', label: 'General' },
  { id: 'vaults', label: 'Vaults' },
  { id: 'members', label: 'Members and access' },
  { id: 'dashboards', label: 'Dashboards' },
  { id: 'mcp', label: 'MCP' },
  { id: 'versioning', label: 'Versioning' },
  { id: 'import-export', label: 'Import / Export' },
  { id: 'appearance', label: 'Appearance' },
] as const;
const LOCKED = new Set(['members', 'mcp', 'versioning']);

export function sectionsFor(signedIn: boolean, hasLocalVaults: boolean) {
  return VAULT_SECTIONS.filter((s) => s.id !== 'vaults' || (!signedIn && hasLocalVaults));
}
export function initialSection(req: string, signedIn: boolean, hasLocalVaults: boolean): string {
  if (req === 'ai') return 'general';
  return sectionsFor(signedIn, hasLocalVaults).some((s) => s.id === req) ? req : 'general';
}

export function SyncGate(props: { section: string; onGo(): void }) {
  return (
    <div className="sync-gate">
      <h3>{props.section} unlocks with sync</h3>
      <p>Turn on sync for this vault to invite people, set sharing and permissions, and connect AI clients.</p>
      <button type="button" className="btn btn--primary" onClick={props.onGo}>Turn on sync &amp; sharing →</button>
    </div>
  );
}

export function useVaultSynced() {
  return useAppStore((s) => s.syncEnabled && !!s.session?.activeOrganizationId);
}

function GeneralPage(props: { synced: boolean }) {
  const vault = useAppStore((s) => s.vault);
  const authStatus = useAppStore((s) => s.authStatus);
  const rootFrozen = useAppStore((s) => s.rootFrozen);
  const manager = useManager();
  const orgActive = useAppStore((s) => !!s.session?.activeOrganizationId);
  const [name, setName] = useState(vault?.name ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const turnOn = async () => {
    const st = useAppStore.getState();
    if (authStatus !== 'signed-in') return st.setAuthPrompt('sign-in');
    setBusy(true);
    setError(null);
    try {
      await st.turnOnSyncForCurrentVault(name.trim() || vault?.name);
    } catch (err) {
      const m = err instanceof Error ? err.message : String(err);
      setError(m);
      showNotice(`Couldn't turn on sync — ${m}`, 'error');
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="vault-general">
      <VaultIconEditor synced={props.synced} canEdit={!props.synced || manager} />
      {!props.synced && (
        <>
          <p>{orgActive
            ? "You're viewing a local folder. Turn on sync to keep this vault on your account and across devices."
            : 'This vault lives only on this computer. Turn on sync to reach it from other devices — or invite people to it.'}</p>
          <div className="settings-box">
            <h3>Turn on sync &amp; sharing</h3>
            <p>Keeps the notes and folders already here — nothing to re-import. Enables live collaboration and lets you invite people. Everyone in the vault can edit by default; you choose who sees what.</p>
            <form onSubmit={(e) => { e.preventDefault(); void turnOn(); }}>
              <input aria-label="Vault name" placeholder="Vault name" value={name} onChange={(e) => setName(e.target.value)} />
              <button type="submit" className="btn btn--primary" disabled={busy || authStatus === 'unknown'}>
                {busy ? '…' : authStatus === 'unknown' ? 'Checking your account…' : authStatus === 'signed-in' ? 'Turn on sync' : 'Sign in to turn on'}
              </button>
            </form>
            {authStatus === 'signed-out' && <p className="hint">You'll need to sign in first — this button will prompt you.</p>}
            {error && <p className="auth-error" role="alert">{error}</p>}
          </div>
        </>
      )}
      {props.synced && (
        <label className="settings-switch" title={manager ? undefined : 'Only an owner or admin can change this'}>
          <input type="checkbox" role="switch" disabled={!manager} checked={rootFrozen}
            onChange={(e) => useAppStore.getState().setRootFrozen(e.target.checked)} />
          <span><strong>Freeze vault root</strong>
            <small>Stops anything new being created at the top level of this vault — new notes and folders have to go inside an existing folder. Applies to everyone, including you; only an owner or admin can turn it off. Nothing already at the root is moved, renamed, or hidden.</small></span>
        </label>
      )}
      <div className="settings-row"><strong>Folder on disk</strong><code>{vault?.path ?? '—'}</code></div>
      {props.synced && <DangerZone />}
    </div>
  );
}

// "Home & dashboards": a template without a file yet is set up in the new-dashboard dialog, as Home.
function DashboardsPage({ onClose }: { onClose(): void }) {
  const epoch = useAppStore((s) => s.vault?.epoch);
  if (epoch === undefined) return null;
  return (
    <div className="settings-dashboards">
      <HomeDashboards epoch={epoch} manage selected="" onClose={onClose} onSetup={(t) => {
        onClose();
        window.dispatchEvent(new CustomEvent(NEW_DASHBOARD_EVENT, { detail: { templateId: t.id, setAsHome: true } }));
      }} />
    </div>
  );
}

export default function VaultSettingsDialog(props: { initialSection: string; onClose(): void }) {
  const signedIn = useAppStore((s) => s.authStatus === 'signed-in');
  const synced = useVaultSynced();
  const vault = useAppStore((s) => s.vault);
  const orgName = useAppStore((s) => s.organizations.find((o) => o.id === s.session?.activeOrganizationId)?.name);
  // Signed out, the Vaults page lists the local folders; it shows only when there are some.
  const [hasLocal, setHasLocal] = useState(false);
  useEffect(() => {
    if (signedIn) return setHasLocal(false);
    let alive = true;
    getRecentVaults().then((list) => {
      if (!alive || !list.length) return;
      setHasLocal(true);
      if (props.initialSection === 'vaults') setSection('vaults');
    }, () => {});
    return () => void (alive = false);
  }, [signedIn]);
  const sections = sectionsFor(signedIn, hasLocal);
  const [section, setSection] = useState(() => initialSection(props.initialSection, signedIn, false));
  const [reset, setReset] = useState(0);
  useEffect(() => setSection(initialSection(props.initialSection, signedIn, hasLocal)), [props.initialSection]);
  const label = (id: string) => sections.find((s) => s.id === id)?.label ?? '';
  const locked = !synced && LOCKED.has(section);
  let page;
  if (locked) page = <SyncGate section={label(section)} onGo={() => setSection('general')} />;
  else if (section === 'general') page = <GeneralPage synced={synced} />;
  else if (section === 'members') page = <MembersPage key={reset} />;
  else if (section === 'versioning') page = <VersioningPage key={reset} />;
  else if (section === 'import-export') page = <ImportExportPage key={reset} />;
  else if (section === 'mcp') page = <McpPage key={reset} />;
  else if (section === 'vaults') page = <VaultsPage key={reset} />;
  else if (section === 'appearance') page = <VaultAppearancePage key={reset} synced={synced} />;
  else if (section === 'dashboards') page = <DashboardsPage key={reset} onClose={props.onClose} />;
  return (
    <SettingsFrame
      label={synced ? 'Vault settings' : 'Local vault settings'}
      eyebrow={synced ? 'Vault settings' : 'Local vault'}
      title={(synced ? orgName : null) ?? vault?.name ?? 'Vault'}
      sections={sections.map((s) => ({ id: s.id, label: s.label, locked: !synced && LOCKED.has(s.id) }))}
      current={section}
      navLabel="Settings sections"
      onSelect={(id) => {
        if (id === section) setReset((n) => n + 1);
        setSection(id);
      }}
      onClose={props.onClose}
      crossLink={signedIn ? { label: 'Account settings', onClick: () => useAppStore.getState().requestAccountSettings('profile') } : null}>
      {page}
    </SettingsFrame>
  );
}
