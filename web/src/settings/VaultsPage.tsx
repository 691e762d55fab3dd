// The Vaults page: invitations, the user's synced vaults with their
// confirmations, and the local folders of this computer.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import * as cmd from '../ipc';
import type { RecentVault } from '../ipc';
import { useAppStore, readOrgVaults } from '../store';
import { InvitationRows, vaultFolderActions } from '../ui';
import { showNotice } from '../sync';
import { ConfirmDialog } from './SettingsFrame';
import { classifyFolder, type FolderClass } from './vaultCards';
import { ResetLocalCopy } from './DangerZone';
import { MakeLocalOnly } from './MakeLocalOnly';

type Confirm =
  | { kind: 'leave'; id: string; name: string; folder: string | null }
  | { kind: 'delete'; id: string; name: string }
  | { kind: 'reset'; name: string }
  | { kind: 'local-only'; id: string; name: string; folder: string | null }
  | { kind: 'delete-local'; path: string; name: string };

const folderOf = (p: string) => p.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || p;

/** The recent folders shown as local (the open one first), and how many belong to other accounts. */
export function splitLocalFolders(recents: RecentVault[], classes: Record<string, FolderClass | undefined>, openPath: string | null, boundPaths: ReadonlySet<string>) {
  const locals: RecentVault[] = [];
  let foreign = 0;
  for (const r of recents) {
    if (r.path === openPath) continue;
    const c = classes[r.path];
    if (c === 'foreign') foreign++;
    else if (c === 'local' && !boundPaths.has(r.path)) locals.push(r);
  }
  const open = recents.find((r) => r.path === openPath);
  if (open && !boundPaths.has(open.path) && classes[open.path] !== 'member') locals.unshift(open);
  return { locals, foreign };
}

export const otherAccountsNote = (n: number) =>
  n <= 0 ? null : n === 1 ? '1 more belongs to another account.' : `${n} more belong to other accounts.`;

export const joinCodeText = (typed: string) => typed.toUpperCase();

const VIEW_KEY = 'context.accountVaults.view';
type View = 'list' | 'grid';
function readView(): View {
  try {
    return localStorage.getItem(VIEW_KEY) === 'list' ? 'list' : 'grid';
  } catch {
    return 'grid';
  }
}
const ROLE_NAMES: Record<string, string> = { owner: 'Owner', admin: 'Admin', member: 'Member' };
export const roleName = (role: string | undefined) => (role && ROLE_NAMES[role]) || '—';
/** The slug, when it says more than the name. */
export const shownSlug = (name: string, slug: string | undefined) => (slug && slug.toLowerCase() !== name.toLowerCase() ? slug : null);

interface Action { label: string; hint: string; danger?: boolean; run(): void }

function ActionsMenu({ name, actions, busy }: { name: string; actions: Action[]; busy: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="vault-menu">
      <button type="button" className="link-btn" aria-label={`More actions for ${name}`} aria-haspopup="menu" aria-expanded={open} disabled={busy}
        onClick={(e) => (e.stopPropagation(), setOpen(!open))}>⋯</button>
      {open && (
        <div role="menu" aria-label={`Actions for ${name}`} className="vault-menu-list" onClick={(e) => e.stopPropagation()}>
          {actions.map((a) => (
            <button type="button" role="menuitem" key={a.label} title={a.hint} className={a.danger ? 'danger' : undefined} onClick={() => (setOpen(false), a.run())}>{a.label}</button>
          ))}
        </div>
      )}
    </span>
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
  // Stamps are read once per folder for the page's life; an error counts as no stamp.
  const stamps = useRef(new Map<string, Promise<string | null>>());
  const [classes, setClasses] = useState<Record<string, FolderClass>>({});
  const orgKey = signedIn ? orgs.map((o) => o.id).join(',') : '';
  useEffect(() => {
    let live = true;
    const orgIds = orgKey ? orgKey.split(',') : [];
    for (const r of recents) {
      let p = stamps.current.get(r.path);
      if (!p) {
        p = cmd.peekVaultStamp(r.path).then((s) => s?.organizationId || null, () => null);
        stamps.current.set(r.path, p);
      }
      void p.then((org) => live && setClasses((c) => ({ ...c, [r.path]: classifyFolder(org, orgIds) })));
    }
    return () => {
      live = false;
    };
  }, [recents, orgKey]);
  // undefined while loading, null when it could not be read.
  const [root, setRoot] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    if (signedIn) cmd.getVaultsRoot().then(setRoot, () => setRoot(null));
  }, [signedIn]);
  const [form, setForm] = useState<{ kind: 'new' | 'join'; text: string } | null>(null);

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
  const [view, setView] = useState<View>(readView);
  const [openId, setOpenId] = useState<string | null>(null);
  const rootMissing = useAppStore((s) => s.structureNotice.rootMissing);
  const chooseView = (v: View) => {
    setView(v);
    try {
      localStorage.setItem(VIEW_KEY, v);
    } catch {
      // the choice lasts for this page only
    }
  };
  const sorted = [...orgs].sort((a, b) => (a.id === active ? -1 : b.id === active ? 1 : 0));
  const roleOf = (o: (typeof orgs)[number]) =>
    o.role ?? (o.id === active ? (members.find((m) => m.userId === userId)?.role as string | undefined) : undefined);
  const missingOf = (id: string) => id === active && rootMissing;
  // Harmless actions first.
  const actionsOf = (o: (typeof orgs)[number]): Action[] => {
    const folder = bindings[o.id] ?? null;
    const owner = roleOf(o) === 'owner';
    const list: Action[] = [];
    if (missingOf(o.id)) list.push({ label: 'Locate folder…', hint: "Point ORLA Quill at this vault's folder where it is now", run: () => void run(() => vaultFolderActions().locateVaultFolder()) });
    list.push({ label: 'Remove from device', hint: 'Stop syncing this vault here; server data is kept', run: () => void run(() => st().removeVaultLocally(o.id)) });
    if (o.id === active && synced && vault) list.push({ label: 'Reset local copy', hint: "Delete this device's copy of the vault and download a fresh one", run: () => setConfirm({ kind: 'reset', name: o.name }) });
    if (o.id !== active || !owner) list.push({ label: 'Leave vault', hint: 'Leave this vault — you lose access and it is removed from this device', run: () => setConfirm({ kind: 'leave', id: o.id, name: o.name, folder }) });
    if (o.id !== active || owner) {
      list.push({ label: 'Make local only', hint: 'Delete this vault from the server and keep its files on this device', run: () => setConfirm({ kind: 'local-only', id: o.id, name: o.name, folder }) });
      list.push({ label: 'Delete vault', hint: 'Permanently delete this vault and all its notes for everyone', danger: true, run: () => setConfirm({ kind: 'delete', id: o.id, name: o.name }) });
    }
    return list;
  };
  const switchChip = (o: (typeof orgs)[number]): ReactNode => (o.id === active ? <span className="pill">Current</span> : (
    <button type="button" className="link-btn" disabled={busy} onClick={(e) => (e.stopPropagation(), void run(() => st().setActiveOrganization(o.id)))}>Switch here</button>
  ));
  const shown = openId ? orgs.find((o) => o.id === openId) ?? null : null;
  const boundPaths = new Set(Object.values(bindings));
  const { locals, foreign } = splitLocalFolders(recents, classes, vault?.path ?? null, boundPaths);
  const submitForm = () => {
    if (!form) return;
    const text = form.text;
    void run(async () => {
      if (form.kind === 'new') await st().createOrganization(text.trim());
      else await st().joinVault(text);
      setForm(null);
    });
  };
  const localActions = (r: RecentVault): Action[] => [
    { label: 'Remove from list', hint: 'Remove this folder from the list. Files stay on disk.', run: () => void run(() => st().removeLocalVault(r.path)) },
    { label: 'Delete vault', hint: 'Delete this vault — moves its folder and all its notes to the Trash', danger: true, run: () => setConfirm({ kind: 'delete-local', path: r.path, name: r.name }) },
  ];

  return (
    <div className="vaults-page">
      {signedIn && invitations.length > 0 && (
        <section>
          <h3>Invitations ({invitations.length})</h3>
          <InvitationRows variant="list" invitations={invitations.map((i) => ({ id: String(i.id), organizationName: i.organizationName as string, inviterName: i.inviterName as string, role: i.role as string }))}
            onAccept={(i) => st().acceptInvitation(i.id)} onDecline={(i) => st().rejectInvitation(i.id)} />
        </section>
      )}
      {signedIn && shown && (
        <section className="vault-detail">
          <button type="button" className="link-btn" onClick={() => setOpenId(null)}>← Vaults</button>
          <div className="vault-detail-head">
            <span className="vault-tile" aria-hidden="true">{shown.name.slice(0, 1).toUpperCase()}</span>
            <h3>{shown.name}</h3>
            {shownSlug(shown.name, shown.slug) && <small>{shown.slug}</small>}
            {switchChip(shown)}
          </div>
          <h4>Details</h4>
          <dl className="vault-details">
            <dt>Your role</dt><dd>{roleName(roleOf(shown))}</dd>
            <dt>Folder on this device</dt><dd>{bindings[shown.id] ?? 'Not on this device'}</dd>
            {shown.createdAt && !Number.isNaN(Date.parse(shown.createdAt)) && <><dt>Created</dt><dd>{new Date(shown.createdAt).toLocaleDateString()}</dd></>}
          </dl>
          <h4>Actions</h4>
          <div className="vault-actions">
            {shown.id !== active && (
              <button type="button" className="vault-action" disabled={busy} onClick={() => void run(() => st().setActiveOrganization(shown.id))}>
                <strong>Switch here</strong><small>Open this vault in the sidebar.</small>
              </button>
            )}
            {missingOf(shown.id) && <div className="vault-action"><strong>Folder missing</strong><small>This vault's folder is gone from this device.</small></div>}
            {(() => {
              const noFolder = !bindings[shown.id];
              return (
                <button type="button" className="vault-action" disabled={busy || noFolder}
                  onClick={() => void run(async () => {
                    if (shown.id !== active) await st().setActiveOrganization(shown.id);
                    st().requestSettings('members');
                  })}>
                  <strong>Open Vault Settings</strong>
                  <small>{noFolder ? 'Switch to this vault first: it has no folder on this device yet.' : 'Members and access, appearance and more.'}</small>
                </button>
              );
            })()}
            {actionsOf(shown).map((a) => (
              <button type="button" key={a.label} className={`vault-action${a.danger ? ' danger' : ''}`} disabled={busy} onClick={a.run}>
                <strong>{a.label}</strong><small>{a.hint}</small>
              </button>
            ))}
          </div>
        </section>
      )}
      {signedIn && !shown && (
        <section>
          <h3>Synced vaults ({orgs.length})</h3>
          <div role="group" aria-label="Vaults view" className="vault-view-switch">
            <button type="button" className="link-btn" aria-pressed={view === 'list'} onClick={() => chooseView('list')}>List view</button>
            <button type="button" className="link-btn" aria-pressed={view === 'grid'} onClick={() => chooseView('grid')}>Grid view</button>
          </div>
          <div className="vault-toolbar">
            <button type="button" className="link-btn" disabled={busy} onClick={() => setForm({ kind: 'new', text: '' })}>New vault</button>
            <button type="button" className="link-btn" disabled={busy} onClick={() => setForm({ kind: 'join', text: '' })}>Join with code</button>
          </div>
          {form && (
            <form className="vault-inline-form" onSubmit={(e) => (e.preventDefault(), submitForm())}
              onKeyDown={(e) => e.key === 'Escape' && (e.preventDefault(), e.stopPropagation(), setForm(null))}>
              <input autoFocus value={form.text} placeholder={form.kind === 'new' ? 'Vault name' : 'Join code, e.g. K7MPX2RA'}
                aria-label={form.kind === 'new' ? 'Vault name' : 'Join code'}
                onChange={(e) => setForm({ ...form, text: form.kind === 'join' ? joinCodeText(e.target.value) : e.target.value })} />
              <button type="submit" disabled={busy || !form.text.trim()}>{form.kind === 'new' ? 'Create' : 'Join'}</button>
              <button type="button" disabled={busy} onClick={() => setForm(null)}>Cancel</button>
            </form>
          )}
          {view === 'grid' ? (
            <div className="vault-grid">
              {sorted.map((o) => (
                <div className="vault-card" key={o.id} role="button" tabIndex={0} aria-label={o.name}
                  onClick={() => setOpenId(o.id)} onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), setOpenId(o.id))}>
                  <span className="vault-tile" aria-hidden="true">{o.name.slice(0, 1).toUpperCase()}</span>
                  <span className="name">{o.name}</span>
                  {missingOf(o.id) && <span className="vault-missing">Folder missing</span>}
                  <div className="vault-card-foot">
                    {missingOf(o.id) ? <span className="pill vault-missing">Folder missing</span> : switchChip(o)}
                    <ActionsMenu name={o.name} actions={actionsOf(o)} busy={busy} />
                  </div>
                </div>
              ))}
            </div>
          ) : (
          <div className="vault-list">
            {sorted.map((o) => {
              const folder = bindings[o.id] ?? null;
              return (
                <div className="vault-row" key={o.id}>
                  <span className="vault-tile" aria-hidden="true">{o.name.slice(0, 1).toUpperCase()}</span>
                  <span className="name">{o.name}{folder && folderOf(folder) !== o.name ? ` · ${folderOf(folder)}` : !folder ? ' · folder created on first open' : ''}</span>
                  {o.id === active ? <span className="pill">Current</span> : (
                    <button type="button" className="link-btn" disabled={busy} onClick={() => void run(() => st().setActiveOrganization(o.id))}>Switch</button>
                  )}
                  <ActionsMenu name={o.name} actions={actionsOf(o)} busy={busy} />
                </div>
              );
            })}
          </div>
          )}
          {error && <p className="auth-error" role="alert">{error}</p>}
        </section>
      )}
      <section>
        <h3>Local folders on this computer ({locals.length})</h3>
        {signedIn && (
          <button type="button" className="link-btn" disabled={busy}
            onClick={() => void run(async () => {
              const info = await cmd.pickVault();
              if (info) await st().adoptOpenedVault(info);
            })}>Open existing</button>
        )}
        <div className={view === 'grid' ? 'vault-grid' : 'vault-list'}>
          {locals.map((r) => {
            const here = vault?.path === r.path;
            const chip = here && rootMissing ? <span className="pill vault-missing">Folder missing</span> : here ? <span className="pill">Current</span> : (
              <button type="button" className="link-btn" disabled={busy} onClick={() => void run(() => st().openLocalVault(r.path))}>{vault ? 'Switch' : 'Open here'}</button>
            );
            const label = <small>Local{folderOf(r.path) !== r.name ? ` · ${folderOf(r.path)}` : ''}</small>;
            return view === 'grid' ? (
              <div className="vault-card" key={r.path}>
                <span className="vault-tile" aria-hidden="true">{r.name.slice(0, 1).toUpperCase()}</span>
                <span className="name">{r.name}</span>
                {label}
                <div className="vault-card-foot">{chip}<ActionsMenu name={r.name} actions={localActions(r)} busy={busy} /></div>
              </div>
            ) : (
              <div className="vault-row" key={r.path}>
                <span className="vault-tile" aria-hidden="true">{r.name.slice(0, 1).toUpperCase()}</span>
                <span className="name">{r.name} {label}</span>
                {chip}
                <ActionsMenu name={r.name} actions={localActions(r)} busy={busy} />
              </div>
            );
          })}
        </div>
        {otherAccountsNote(foreign) && <p className="hint">{otherAccountsNote(foreign)}</p>}
      </section>
      {signedIn && (
        <section className="vault-root">
          <h3>Vault folder location</h3>
          <p>
            <code>{root === undefined ? '…' : root ?? 'Not available'}</code>{' '}
            <span className="info-mark" role="img" aria-label="About the vault folder"
              title="The active vault is also linked at current in this folder, so tools like Claude Desktop can point at one fixed path.">i</span>
          </p>
          <div className="vault-toolbar">
          <button type="button" className="link-btn" disabled={busy}
            onClick={() => void run(async () => {
              try {
                const picked = await cmd.pickVaultsRoot();
                if (picked) setRoot(picked);
              } catch (err) {
                showNotice(cmd.errorText(err), 'error');
              }
            })}>Change…</button>
          <button type="button" className="link-btn" disabled={busy}
            onClick={() => void run(async () => {
              try {
                setRoot(await cmd.resetVaultsRoot());
              } catch (err) {
                showNotice(cmd.errorText(err), 'error');
                throw err;
              }
            })}>Reset to default</button>
          </div>
          <p className="hint">New vaults are created inside this folder.</p>
        </section>
      )}
      {error && !(signedIn && !shown) && <p className="auth-error" role="alert">{error}</p>}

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
      {confirm?.kind === 'reset' && <ResetLocalCopy onDone={() => setConfirm(null)} />}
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
