// The General page's danger zone of a synced vault, for its owner.
import { useEffect, useState } from 'react';
import { useAppStore } from '../store/appStore';
import { apiClient } from '../server';
import { displayServerAddress } from './authHelpers';
import { MakeLocalOnly } from './VaultsPage';

type Preview = Record<string, number>;
const count = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;
const folderName = (p: string) => p.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || p;

export function localOnlySummary(p: Preview): string[] {
  return [
    `The server copy of ${count(p.notes ?? 0, 'note')} and ${count(p.files ?? 0, 'file')}, version history, and sharing will be deleted.`,
    p.members ? `${count(p.members, 'teammate')} lose access.` : 'No teammates currently have access.',
  ];
}

export function DangerZone() {
  const org = useAppStore((s) => s.organizations.find((o) => o.id === s.session?.activeOrganizationId) ?? null);
  const vault = useAppStore((s) => s.vault);
  const server = displayServerAddress(useAppStore((s) => s.serverUrl) ?? '');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [open, setOpen] = useState(false);
  const orgId = org?.id ?? null;
  useEffect(() => {
    if (!orgId) return;
    let live = true;
    apiClient().getUnsyncPreview(orgId).then((p) => { if (live) setPreview(p as Preview); }, () => {});
    return () => { live = false; };
  }, [orgId]);
  if (!org || org.role !== 'owner') return null;
  const folder = vault ? folderName(vault.path) : org.name;
  return (
    <section className="settings-box danger-zone">
      <h3>Danger zone</h3>
      <strong>Make this vault local only</strong>
      <p>Keep the {folder} folder on this device and remove its synced copy from {server}.</p>
      {preview ? localOnlySummary(preview).map((l) => <p key={l}>{l}</p>) : <p>Checking what will be removed…</p>}
      <button type="button" className="btn btn--danger" onClick={() => setOpen(true)}>Make local only</button>
      {open && <MakeLocalOnly id={org.id} name={org.name} folder={vault?.path ?? null} onDone={() => setOpen(false)} />}
    </section>
  );
}
