// The General page's danger zone of a synced vault, for its owner.
import { useEffect, useState } from 'react';
import { useAppStore, activeRole } from '../store';
import { apiClient } from '../server';
import { displayServerAddress } from './authHelpers';
import { MakeLocalOnly } from './MakeLocalOnly';
import { ConfirmDialog } from './SettingsFrame';
import { showNotice } from '../sync';
import { isRunActive } from '../sidebar';

type Preview = Record<string, number>;
const count = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;
const folderName = (p: string) => p.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || p;

export function localOnlySummary(p: Preview): string[] {
  return [
    `The server copy of ${count(p.notes ?? 0, 'note')} and ${count(p.files ?? 0, 'file')}, version history, and sharing will be deleted.`,
    p.members ? `${count(p.members, 'teammate')} lose access.` : 'No teammates currently have access.',
  ];
}

const SHOWN_PATHS = 5;

/** What the reset would throw away: notes whose edits never reached the server. */
export function unsentSummary(paths: string[]): { lines: string[]; more: string | null } | null {
  if (!paths.length) return null;
  return {
    lines: [paths.length === 1 ? "1 note has changes that haven't reached the server. They will be lost." : `${paths.length} notes have changes that haven't reached the server. They will be lost.`, ...paths.slice(0, SHOWN_PATHS)],
    more: paths.length > SHOWN_PATHS ? `and ${paths.length - SHOWN_PATHS} more` : null,
  };
}

/** The confirmation of resetting this device's copy of the open synced vault. */
export function ResetLocalCopy(props: { onDone(): void }) {
  // read once: the list must not shift under the user's eyes
  const [unsent] = useState(() => useAppStore.getState().unsyncedNotePaths());
  const s = unsentSummary(unsent);
  return (
    <ConfirmDialog title="Reset this vault on this device?" confirm={s ? 'Delete and reset' : 'Reset'} danger onCancel={props.onDone}
      onConfirm={async () => {
        await useAppStore.getState().resetLocalVaultCopy();
        showNotice('Vault reset on this device — downloading a fresh copy.', 'info');
        props.onDone();
      }}>
      <p>ORLA Quill moves this vault's folder on this device to the Trash and downloads a fresh copy from the Remote Vault. Nothing changes for your team.</p>
      {s && (
        <div className="reset-unsent">
          <p>{s.lines[0]}</p>
          <ul>{s.lines.slice(1).map((p) => <li key={p}>{p}</li>)}</ul>
          {s.more && <p>{s.more}</p>}
        </div>
      )}
    </ConfirmDialog>
  );
}

export function DangerZone() {
  const org = useAppStore((s) => s.organizations.find((o) => o.id === s.session?.activeOrganizationId) ?? null);
  const vault = useAppStore((s) => s.vault);
  const role = useAppStore(activeRole);
  const server = displayServerAddress(useAppStore((s) => s.serverUrl) ?? '');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [open, setOpen] = useState(false);
  const [resetting, setResetting] = useState(false);
  const canReset = useAppStore((s) => s.syncEnabled && !!s.session?.activeOrganizationId && !!s.vault && !s.structureNotice.rootMissing);
  const orgId = org?.id ?? null;
  // the counts are asked again whenever a sync run settles or the synced items change, never kept from before
  const settled = useAppStore((s) =>
    isRunActive(s.syncProgress?.phase) ? null : `${s.syncProgress?.phase ?? 'idle'}:${Object.keys(s.docIdByPath).length}:${Object.keys(s.fileSyncState).length}`);
  useEffect(() => {
    setPreview(null);
    if (!orgId || settled === null) return;
    let live = true;
    apiClient().getUnsyncPreview(orgId).then((p) => { if (live) setPreview(p as Preview); }, () => {});
    return () => { live = false; };
  }, [orgId, settled]);
  if (!org || role !== 'owner') return null;
  const folder = vault ? folderName(vault.path) : org.name;
  return (
    <section className="settings-box danger-zone">
      <h3>Danger zone</h3>
      {(canReset || resetting) && (
        <>
          <strong>Reset local copy</strong>
          <p>Delete the {folder} folder on this device and download a fresh copy from {server}. Nothing changes for your team.</p>
          <button type="button" className="btn btn--danger" onClick={() => setResetting(true)}>Reset</button>
          {resetting && <ResetLocalCopy onDone={() => setResetting(false)} />}
        </>
      )}
      <strong>Make this vault local only</strong>
      <p>Keep the {folder} folder on this device and remove its synced copy from {server}.</p>
      {preview ? localOnlySummary(preview).map((l) => <p key={l}>{l}</p>) : <p>Checking what will be removed…</p>}
      <button type="button" className="btn btn--danger" onClick={() => setOpen(true)}>Make local only</button>
      {open && <MakeLocalOnly id={org.id} name={org.name} folder={vault?.path ?? null} onDone={() => setOpen(false)} />}
    </section>
  );
}
