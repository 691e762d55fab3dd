// A tool call waiting for the person's approval.
import { useState } from 'react';
import type { RunController, RunState } from './run';
import { approvalFolder } from './toolCalls';

export function ApprovalDialog({ rc, approval, root, editable }: { rc: RunController; approval: NonNullable<RunState['approval']>; root: string | null; editable: boolean }) {
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const act = (fn: () => Promise<void>) => {
    setWorking(true);
    fn().catch((err) => setError((err instanceof Error && err.message) || 'Die Aktion ist fehlgeschlagen.')).finally(() => setWorking(false));
  };
  return (
    <div className="tarnel-overlay">
      <div role="dialog" aria-modal="true" aria-labelledby="tarnel-approval-title" className="tarnel-dialog">
        <h2 id="tarnel-approval-title">Werkzeugfreigabe erforderlich</h2>
        <p>Der Assistent möchte ein Werkzeug ausführen. Prüfe den Aufruf und den Arbeitsordner.</p>
        <dl>
          <dt>Werkzeug</dt><dd>{approval.name}</dd>
          <dd>{approval.description}</dd>
          <dt>Arbeitsordner</dt><dd>{approvalFolder(approval as unknown as { cwd?: unknown })}</dd>
          <dt>Lokaler Ordner</dt><dd>{root ?? 'Nicht verbunden'}</dd>
        </dl>
        <pre>{approval.arguments}</pre>
        {!root && <p className="tarnel-notice">Verbinde zuerst einen lokalen Arbeitsordner. Werkzeugaufrufe bleiben bis dahin gesperrt.</p>}
        {!editable && <p className="tarnel-notice">Du hast für diesen Chat keine Schreibrechte.</p>}
        {error && <div role="alert" className="tarnel-alert">{error}</div>}
        <div className="tarnel-dialog-actions">
          <button type="button" className="tarnel-btn" disabled={working} onClick={() => act(() => rc.deny(approval.id))}>Ablehnen</button>
          {root && editable && (
            <button type="button" className="tarnel-btn tarnel-primary" disabled={working} onClick={() => act(() => rc.approve(approval.id))}>
              {working ? 'Wird verarbeitet …' : 'Werkzeug erlauben'}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
