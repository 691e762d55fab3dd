// The Vaults page: invitations, the user's synced vaults with their
// confirmations, and the local folders of this computer.
import { useEffect, useState } from 'react';
import * as cmd from '../ipc/commands';
import type { RecentVault } from '../ipc/types';
import { useAppStore } from '../store/appStore';
import { readOrgVaults } from '../store/preferences';
import { apiClient } from '../server';
import { InvitationRows } from '../shell/controls';
import { showNotice } from '../sync/notices';
import { ConfirmDialog } from './SettingsFrame';
import { displayServerAddress } from './authHelpers';

type Confirm =
  | { kind: 'leave'; id: string; name: string; folder: string | null }
  | { kind: 'delete'; id: string; name: string }
  | { kind: 'reset'; name: string }
  | { kind: 'local-only'; id: string; name: string; folder: string | null }
  | { kind: 'delete-local'; path: string; name: string };

const folderOf = (p: string) => p.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || p;
type Preview = Record<string, number>;
const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function makeLocalOnlyLines(p: Preview): string[] {
  const lines = [`${count(p.notes ?? 0, 'note')} and ${count(p.files ?? 0, 'file')}, with all of their edit history${p.checkpoints ? ` and ${count(p.checkpoints, 'version checkpoint')}` : ''}`];
  if (p.members) lines.push(`${count(p.members, 'teammate')} lose access immediately; their own local copies are kept`);
  if (p.publicLinks) lines.push(`${count(p.publicLinks, 'public share link')} stop working`);
  if (p.mcpTokens) lines.push(`${count(p.mcpTokens, 'MCP token')} stop working — AI clients lose access`);
  return lines;
}

export function MakeLocalOnly(props: { id: string; name: string; folder: string | null; onDone(): void }) {
  const [preview, setPreview] = useState<Preview | null>(null);
  const [typed, setTyped] = useState('');
  const [error, setError] = useState<string | null>(null);
  const server = displayServerAddress(useAppStore.getState().serverUrl ?? '');
  useEffect(() => {
    apiClient().getUnsyncPreview(props.id).then((p) => setPreview(p as Preview), (e) => setError(cmd.errorText(e)));
  }, [props.id]);
  return (
    <ConfirmDialog title={`Make ${props.name} local only?`} confirm="Make local only" danger disabled={!preview || typed !== props.name}
      onCancel={props.onDone}
      onConfirm={async () => {
        try {
          await useAppStore.getState().unsyncVault(props.id, typed);
        } catch (err) {
          showNotice(`Couldn't make the vault local only — ${cmd.errorText(err)}`, 'error');
          throw err;
        }
        props.onDone();
      }}>
      <p>Your files stay where they are.</p>
      {props.folder && <p>{props.folder} on this device keeps every note and attachment as ordinary files.</p>}
      {error && <p className="auth-error">{error}</p>}
      {!preview ? <p>Counting what would be deleted…</p> : (
        <>
          <p>Deleted from {server}, permanently:</p>
          <ul>{makeLocalOnlyLines(preview).map((l) => <li key={l}>{l}</li>)}</ul>
        </>
      )}
      <p>This cannot be undone. Teammates cannot get the vault back from us.</p>
      <label className="field">Type {props.name} to confirm<input value={typed} onChange={(e) => setTyped(e.target.value)} /></label>
    </ConfirmDialog>
  );
}

export function VaultsPage() {
  const signedIn = useAppStore((s) => s.authStatus === 'signed-in');
  const orgs = useAppStore((s) => s.organizations);
  const active = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const invitations = useAppStore((s) => s.userInvitations);
  const vault = useAppStore((s) => s.vault);
  const synced = useAppStore((s) => s.openFolderIsSynced);
  const members = useAppStore((s) => s.members);
  const userId = useAppStore((s) => String(s.session?.user?.id ?? ''));
  const [recents, setRecents] = useState<RecentVault[]>([]);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const bindings = readOrgVaults();
  const st = useAppStore.getState;
  useEffect(() => {
    cmd.getRecentVaults().then(setRecents, () => setRecents([]));
  }, [vault?.path, confirm]);

  const run = async (op: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await op();
    } catch (err) {
      setError(cmd.errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const sorted = [...orgs].sort((a, b) => (a.id === active ? -1 : b.id === active ? 1 : 0));
  const boundPaths = new Set(Object.values(bindings));
  const locals = recents.filter((r) => !boundPaths.has(r.path));

  return (
    <div className="vaults-page">
      {signedIn && invitations.length > 0 && (
        <section>
          <h3>Invitations ({invitations.length})</h3>
          <InvitationRows variant="list" invitations={invitations.map((i) => ({ id: String(i.id), organizationName: i.organizationName as string, inviterName: i.inviterName as string, role: i.role as string }))}
            onAccept={(i) => st().acceptInvitation(i.id)} onDecline={(i) => st().rejectInvitation(i.id)} />
        </section>
      )}
      {signedIn && (
        <section>
          <h3>Synced vaults ({orgs.length})</h3>
          <div className="vault-list">
            {sorted.map((o) => {
              const folder = bindings[o.id] ?? null;
              // The roster of the active vault knows the user's role when the listing does not.
              const role = o.role ?? (o.id === active ? (members.find((m) => m.userId === userId)?.role as string | undefined) : undefined);
              const owner = role === 'owner';
              return (
                <div className="vault-row" key={o.id}>
                  <span className="name">{o.name}{folder && folderOf(folder) !== o.name ? ` · ${folderOf(folder)}` : !folder ? ' · folder created on first open' : ''}</span>
                  {o.id === active ? <span className="pill">Current</span> : (
                    <button type="button" className="link-btn" disabled={busy} onClick={() => void run(() => st().setActiveOrganization(o.id))}>Switch</button>
                  )}
                  {o.id === active && synced && vault && (
                    <button type="button" className="link-btn" disabled={busy} onClick={() => setConfirm({ kind: 'reset', name: o.name })}>Reset local copy</button>
                  )}
                  <button type="button" className="link-btn" disabled={busy} onClick={() => void run(() => st().removeVaultLocally(o.id))}>Remove from device</button>
                  {(o.id !== active || !owner) && (
                    <button type="button" className="link-btn" disabled={busy} onClick={() => setConfirm({ kind: 'leave', id: o.id, name: o.name, folder })}>Leave vault</button>
                  )}
                  {(o.id !== active || owner) && (
                    <>
                      <button type="button" className="link-btn" disabled={busy} onClick={() => setConfirm({ kind: 'local-only', id: o.id, name: o.name, folder })}>Make local only</button>
                      <button type="button" className="link-btn danger" disabled={busy} onClick={() => setConfirm({ kind: 'delete', id: o.id, name: o.name })}>Delete vault</button>
                    </>
                  )}
                </div>
              );
            })}
          </div>
        </section>
      )}
      <section>
        <h3>Local folders on this computer ({locals.length})</h3>
        <div className="vault-list">
          {locals.map((r) => (
            <div className="vault-row" key={r.path}>
              <span className="name">{r.name} <small>Local{folderOf(r.path) !== r.name ? ` · ${folderOf(r.path)}` : ''}</small></span>
              {vault?.path === r.path ? <span className="pill">Current</span> : (
                <button type="button" className="link-btn" disabled={busy} onClick={() => void run(() => st().openLocalVault(r.path))}>Open here</button>
              )}
              <button type="button" className="link-btn" disabled={busy} onClick={() => void run(() => st().removeLocalVault(r.path))}>Remove from list</button>
              <button type="button" className="link-btn danger" disabled={busy} onClick={() => setConfirm({ kind: 'delete-local', path: r.path, name: r.name })}>Delete vault</button>
            </div>
          ))}
        </div>
      </section>
      {error && <p className="auth-error" role="alert">{error}</p>}

      {confirm?.kind === 'leave' && (
        <ConfirmDialog title={`Leave ${confirm.name}?`} confirm="Leave vault" danger errorPrefix="Couldn't leave the vault" onCancel={() => setConfirm(null)}
          onConfirm={async () => (await st().leaveVault(confirm.id), setConfirm(null))}>
          <p>You lose access to this vault on all your devices right away, and the owner is told that you left.</p>
          <p>{confirm.folder ? `Its folder on this device, ${confirm.folder}, moves to the Trash, including any changes that haven't synced.` : 'Nothing from it is stored on this device.'}</p>
          <p>The vault itself and everyone else's access are unchanged.</p>
          <p>To come back later, you'll need a new invitation or join code.</p>
        </ConfirmDialog>
      )}
      {confirm?.kind === 'delete' && (
        <ConfirmDialog title={`Delete ${confirm.name}?`} confirm="Delete vault" danger errorPrefix="Couldn't delete the vault" onCancel={() => setConfirm(null)}
          onConfirm={async () => (await st().deleteRemoteVault(confirm.id), setConfirm(null))}>
          <p>Every note, folder and attachment in this vault is deleted for everyone, and this device's folder moves to the Trash. This can't be undone.</p>
        </ConfirmDialog>
      )}
      {confirm?.kind === 'reset' && (
        <ConfirmDialog title="Reset this vault on this device?" confirm="Reset" danger onCancel={() => setConfirm(null)}
          onConfirm={async () => {
            await st().resetLocalVaultCopy();
            showNotice('Vault reset on this device — downloading a fresh copy.', 'info');
            setConfirm(null);
          }}>
          <p>ORLA Quill moves this vault's folder on this device to the Trash and downloads a fresh copy from the Remote Vault. Nothing changes for your team.</p>
        </ConfirmDialog>
      )}
      {confirm?.kind === 'local-only' && <MakeLocalOnly id={confirm.id} name={confirm.name} folder={confirm.folder} onDone={() => setConfirm(null)} />}
      {confirm?.kind === 'delete-local' && (
        <ConfirmDialog title={`Delete ${confirm.name}?`} confirm="Delete vault" danger onCancel={() => setConfirm(null)}
          onConfirm={async () => (await st().deleteLocalVault(confirm.path), setConfirm(null))}>
          <p>This vault's folder and all its notes move to the Trash.</p>
        </ConfirmDialog>
      )}
    </div>
  );
}
