// Vault checkpoints, and importing or exporting the vault's files.
import { useEffect, useState } from 'react';
import { useAppStore } from '../store';
import * as cmd from '../ipc';
import { showNotice } from '../sync';
import { versionAge } from '../ui';
import { skippedNote } from '../server';
import { ConfirmDialog } from './SettingsFrame';
import { useManager } from './useManager';
import type { Checkpoint } from '../store';

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
const cpTitle = (c: Checkpoint, now: number) =>
  c.label ?? `${c.kind === 'manual' ? 'Manual checkpoint' : 'Daily checkpoint'} · ${versionAge(c.createdAt, now)}`;

export function VersioningPage() {
  const checkpoints = useAppStore((s) => s.checkpoints);
  const skipped = useAppStore((s) => s.listErrors.checkpoints ?? 0);
  const manager = useManager();
  const [label, setLabel] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [reverting, setReverting] = useState<Checkpoint | null>(null);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    void useAppStore.getState().refreshCheckpoints();
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);
  const act = async (fn: () => Promise<unknown>) => {
    setError(null);
    try { await fn(); } catch (err) { setError(err instanceof Error ? err.message : String(err)); }
  };
  return (
    <div className="versioning-page">
      <p>A checkpoint captures every note in this vault — content and folder structure. One is taken automatically each day the vault changes; the vault keeps its 5 most recent. Reverting rolls every member's vault back and broadcasts live.</p>
      {manager && (
        <form className="settings-box" onSubmit={(e) => { e.preventDefault(); void act(async () => { await useAppStore.getState().createCheckpoint(label); setLabel(''); }); }}>
          <h3>Create checkpoint</h3>
          <input aria-label="Checkpoint label" placeholder="Label (optional) — e.g. Before the big reorg" value={label} onChange={(e) => setLabel(e.target.value)} />
          <button type="submit" className="btn btn--primary">Create</button>
        </form>
      )}
      {error && <p className="auth-error" role="alert">{error}</p>}
      {skipped > 0 && <p className="auth-error" role="alert">{skippedNote(skipped).trim()}</p>}
      <h3>Checkpoints</h3>
      {checkpoints === null ? <p>Loading…</p> : checkpoints.length === 0 ? (
        <p className="hint">No checkpoints yet. One is captured automatically within a day of the vault changing{manager ? ', or create one above' : '.'}</p>
      ) : (
        <ul className="checkpoint-list">
          {checkpoints.map((c) => (
            <li key={c.id} className="checkpoint-row">
              <span><strong>{cpTitle(c, now)}</strong>
                <small>{versionAge(c.createdAt, now)}{c.noteCount !== null ? ` · ${plural(c.noteCount, 'note')}` : ''}{c.createdByName ? ` · by ${c.createdByName}` : ''}</small></span>
              {manager && <span>
                <button type="button" className="btn" onClick={() => setReverting(c)}>Revert</button>
                <button type="button" className="btn" onClick={() => void act(() => useAppStore.getState().deleteCheckpoint(c.id))}>Delete</button>
              </span>}
            </li>
          ))}
        </ul>
      )}
      {!manager && <p className="hint">Only a vault owner or admin can revert to a checkpoint.</p>}
      {reverting && (
        <ConfirmDialog title="Revert the entire vault?" confirm="Revert vault" danger onCancel={() => setReverting(null)}
          onConfirm={async () => {
            const d = await useAppStore.getState().revertVaultToCheckpoint(reverting.id);
            const n = (k: string) => (typeof d[k] === 'number' ? (d[k] as number) : 0);
            showNotice(`Vault reverted — ${n('changed')} notes changed, ${n('restored')} restored, ${n('deleted')} removed`, 'info');
            setReverting(null);
          }}>
          <p>Every note goes back to {cpTitle(reverting, now)} ({versionAge(reverting.createdAt, now)}) — content, names and folders — for every member, live. Notes created since then are moved to trash. Attachments are not reverted. A checkpoint of the current state is taken first, so this can be undone.</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

export function ImportExportPage() {
  const [busy, setBusy] = useState<'import' | 'export' | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const run = async (kind: 'import' | 'export', fn: () => Promise<string | null>) => {
    setBusy(kind);
    try {
      const text = await fn();
      if (text !== null) setResult(text);
    } catch (err) {
      setResult(err instanceof Error ? err.message : cmd.errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const importFrom = (pick: () => Promise<string[] | null>) => run('import', async () => {
    const sources = await pick();
    if (!sources?.length) return null;
    const epoch = useAppStore.getState().vault?.epoch;
    const r = await cmd.importPaths('', sources, epoch);
    await Promise.all([useAppStore.getState().refreshTree(), useAppStore.getState().refreshTitles()]);
    return `Imported ${plural(r.files, 'file')}${r.skipped.length ? ` · ${r.skipped.length} skipped` : ''}.`;
  });
  return (
    <div className="import-export-page">
      <h3>Import</h3>
      <p>Bring existing files and folders into this vault — any format. Markdown and text become notes; everything else is kept as-is, with its folder structure. Existing names are never overwritten.</p>
      <button type="button" className="btn" disabled={!!busy} onClick={() => void importFrom(() => cmd.pickFiles())}>{busy === 'import' ? 'Importing…' : 'Import files…'}</button>
      <button type="button" className="btn" disabled={!!busy} onClick={() => void importFrom(async () => { const f = await cmd.pickFolder(); return f ? [f] : null; })}>Import folder…</button>
      <p className="hint">You can also right-click any folder in the sidebar, or drag files straight onto it.</p>
      <h3>Export</h3>
      <p>Save a copy of this whole vault to a folder on your computer. The hidden <code>.context</code> index is skipped.</p>
      <button type="button" className="btn" disabled={!!busy} onClick={() => void run('export', async () => {
        const dest = await cmd.pickFolder();
        if (!dest) return null;
        await cmd.exportPath('', dest, useAppStore.getState().vault?.epoch);
        return 'Exported the vault.';
      })}>{busy === 'export' ? 'Exporting…' : 'Export entire vault…'}</button>
      {result && <p className="settings-result" role="status">{result}</p>}
    </div>
  );
}
