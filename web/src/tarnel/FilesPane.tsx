// The project's files beside the chat.
import { fileSize } from './format';
import type { FilesState, ProjectFiles } from './projectFiles';
import type { TarnelProject } from './records';

const count = (n: number) => new Intl.NumberFormat('de-DE').format(n);
/** The project's local folder: bind it, list what it holds, preview, open and sync it. */
export function FilesPane({ project, fst, pf, onBind, act }: {
  project: TarnelProject | null; fst: FilesState; pf: ProjectFiles; onBind(): void; act(fn: () => Promise<unknown>): Promise<void>;
}) {
  if (!project) return null;
  const { binding, files, selectedPath, preview } = fst;
  const picked = files.find((f) => f.path === selectedPath) ?? null;
  return (
    <aside className="tarnel-files" aria-label="Projektdateien">
      {!binding ? (
        <div className="tarnel-empty">
          {fst.fileError && <div role="alert" className="tarnel-alert">{fst.fileError}</div>}
          <h2>Kein Arbeitsordner</h2>
          <p>Verbinde einen lokalen Ordner, damit der Tarnel Projektdateien anzeigen und bearbeiten kann.</p>
          <button type="button" className="tarnel-btn" onClick={onBind}>Ordner verbinden</button>
        </div>
      ) : (
        <>
          <div className="tarnel-section-head">
            <h2>Dateien</h2>
            <span className="tarnel-muted">{count(files.length)} Dateien</span>
            <button type="button" className="tarnel-btn" disabled={!binding} onClick={() => void act(() => pf.sync())}>Dateien synchronisieren</button>
          </div>
          <p className="tarnel-muted tarnel-path">{binding.root}</p>
          {fst.status.error && <div role="alert" className="tarnel-alert">{fst.status.error}</div>}
          {fst.fileError && !picked && <div role="alert" className="tarnel-alert">{fst.fileError}</div>}
          {files.length === 0 ? <p className="tarnel-muted">In diesem Projekt liegen noch keine Dateien.</p>
            : <ul className="tarnel-filelist">{files.map((f) => (
              <li key={f.path}>
                <button type="button" className={`tarnel-link${f.path === selectedPath ? ' is-active' : ''}`} aria-current={f.path === selectedPath || undefined}
                  onClick={() => void pf.selectFile(f.path)}>{f.path}</button>
              </li>
            ))}</ul>}
          {picked && (
            <section className="tarnel-preview" aria-label="Dateivorschau">
              <h3>{picked.path.split('/').pop()}</h3>
              <p className="tarnel-muted">{fileSize(picked.size)}</p>
              <button type="button" className="tarnel-btn" onClick={() => void pf.openFile(picked.path)}>Im Editor öffnen</button>
              {fst.fileError ? <div role="alert" className="tarnel-alert">{fst.fileError}</div>
                : fst.previewLoading ? <p className="tarnel-muted">Datei wird geladen …</p>
                : !preview ? null
                  : typeof preview.content !== 'string' ? <p className="tarnel-muted">Für diesen Dateityp gibt es keine Textvorschau.</p>
                    : <pre>{preview.content}</pre>}
            </section>
          )}
        </>
      )}
    </aside>
  );
}
