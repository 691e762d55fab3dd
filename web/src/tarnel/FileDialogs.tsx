// Dialogs of the project folder: agreeing to sync, resolving conflicts and
// editing one file.
import { useState, type ReactNode } from 'react';
import type { ConflictChoice } from '../ipc';
import type { ConflictSnapshot, FilesState, ProjectFiles } from './projectFiles';

const message = (err: unknown, fallback: string) => (err instanceof Error && err.message) || fallback;

function Dialog({ title, children, onClose }: { title: string; children: ReactNode; onClose?: () => void }) {
  const id = `tarnel-dlg-${title.replace(/\W+/g, '-')}`;
  return (
    <div className="tarnel-overlay" onKeyDown={(e) => e.key === 'Escape' && onClose?.()}>
      <div role="dialog" aria-modal="true" aria-labelledby={id} className="tarnel-dialog">
        <h2 id={id}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

export function ConsentDialog({ pf, fst, viewOnly }: { pf: ProjectFiles; fst: FilesState; viewOnly: boolean }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const agree = () => {
    setBusy(true);
    setError(null);
    // Open until the first run is through, so its failure shows here.
    pf.setSharingEnabled(true).then(pf.closeConsent, (err) => {
      setError(message(err, 'Dateiabgleich fehlgeschlagen.'));
      setBusy(false);
    });
  };
  return (
    <Dialog title="Dateiabgleich auf diesem Rechner" onClose={busy ? undefined : pf.closeConsent}>
      <p>{viewOnly
        ? 'Freigegebene Projektdateien werden in diesen Ordner geladen. Lokale Änderungen werden nicht hochgeladen.'
        : 'Die gewöhnlichen Dateien dieses Ordners werden mit dem Projekt abgeglichen. Mitglieder mit Projektzugriff können hochgeladene Dateien lesen oder bearbeiten.'}</p>
      <p className="tarnel-path">{fst.binding?.root}</p>
      <p>{new Intl.NumberFormat('de-DE').format(fst.files.length)} lokale Dateien. Versteckte Metadaten, Abhängigkeiten und erkannte Anmeldedaten bleiben ausgeschlossen.</p>
      <p>Das Abschalten beendet den Abgleich auf diesem Rechner. Bereits hochgeladene Dateien bleiben über die Projektfreigabe erreichbar.</p>
      {error && <div role="alert" className="tarnel-alert">{error}</div>}
      <div className="tarnel-dialog-actions">
        <button type="button" className="tarnel-btn" disabled={busy} onClick={pf.closeConsent}>Abbrechen</button>
        <button type="button" className="tarnel-btn tarnel-primary" disabled={busy} onClick={agree}>
          {busy ? 'Wird abgeglichen …' : 'Dateiabgleich aktivieren'}
        </button>
      </div>
    </Dialog>
  );
}

const CHOICES: [ConflictChoice, string][] = [['remote', 'Serverdatei übernehmen'], ['local', 'Lokale Datei behalten'], ['both', 'Beide behalten']];

export function ConflictDialog({ pf, snap }: { pf: ProjectFiles; snap: ConflictSnapshot }) {
  const open = snap.paths.filter((p) => !snap.resolved.includes(p));
  const close = snap.busy ? undefined : pf.closeConflicts;
  return (
    <Dialog title="Dateikonflikte auflösen" onClose={close}>
      <p>Beide Seiten wurden verändert. Wähle für jede Datei die Version aus. Vor einem lokalen Ersatz wird die bisherige Datei gesichert.</p>
      {open.length === 0 ? <p>Alle angezeigten Konflikte wurden aufgelöst.</p> : (
        <ul className="tarnel-conflicts">
          {open.map((path) => {
            const rev = snap.revisions.get(path.normalize('NFC').toLowerCase());
            return (
              <li key={path}>
                <strong>{path}</strong>
                <span className="tarnel-muted">{rev === undefined ? 'Datei entfernt' : `Serverrevision ${rev}`}</span>
                {CHOICES.map(([choice, label]) => (
                  <button key={choice} type="button" className="tarnel-btn" disabled={snap.busy || (choice !== 'remote' && snap.readOnly)}
                    onClick={() => void pf.resolve(path, choice)}>{label}</button>
                ))}
              </li>
            );
          })}
        </ul>
      )}
      {snap.error && <div role="alert" className="tarnel-alert">{snap.error}</div>}
      <div className="tarnel-dialog-actions">
        <button type="button" className="tarnel-btn" disabled={snap.busy} onClick={pf.closeConflicts}>Schließen</button>
      </div>
    </Dialog>
  );
}

export function FileEditor({ pf, editor, readOnly }: { pf: ProjectFiles; editor: NonNullable<FilesState['editor']>; readOnly: boolean }) {
  const [text, setText] = useState(editor.content);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const locked = readOnly || editor.truncated;
  const save = () => {
    setBusy(true);
    setError(null);
    pf.saveFile(text).catch((err) => setError(message(err, 'Speichern fehlgeschlagen.'))).finally(() => setBusy(false));
  };
  return (
    <Dialog title={`Datei bearbeiten: ${editor.path}`} onClose={busy ? undefined : pf.closeEditor}>
      {editor.truncated && <p className="tarnel-notice">Die Datei wird als gekürzte Vorschau angezeigt und kann hier nicht ersetzt werden.</p>}
      <textarea className="tarnel-editor" aria-label={editor.path} value={text} readOnly={locked} onChange={(e) => setText(e.target.value)} />
      {error && <div role="alert" className="tarnel-alert">{error}</div>}
      <div className="tarnel-dialog-actions">
        <button type="button" className="tarnel-btn" disabled={busy} onClick={pf.closeEditor}>Schließen</button>
        {!locked && text !== editor.content && (
          <button type="button" className="tarnel-btn tarnel-primary" disabled={busy} onClick={save}>{busy ? 'Wird gespeichert …' : 'Speichern'}</button>
        )}
      </div>
    </Dialog>
  );
}
