// Making a synced vault local only: what the server deletes, confirmed by typing the vault's name.
import { useEffect, useState } from 'react';
import * as cmd from '../ipc';
import { useAppStore } from '../store';
import { apiClient } from '../server';
import { showNotice } from '../sync';
import { ConfirmDialog } from './SettingsFrame';
import { displayServerAddress } from './authHelpers';

type Preview = Record<string, number>;
const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

function makeLocalOnlyLines(p: Preview): string[] {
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
