// The bars under the chat: a recovered draft, sign-in and the team link, and
// the project files' sync.
import type { Identity } from './records';
import type { FilesState, ProjectFiles } from './projectFiles';
import { TM } from './texts';

export function StatusBars(props: {
  identity: Identity | null; authStatus: string; connected: boolean; onSignIn(): void; recovery: boolean; onRecover(): void;
  files: FilesState; pf: ProjectFiles; act(fn: () => Promise<unknown>): Promise<void>; onAccount(): void;
}) {
  const f = props.files;
  return (
    <>
      {props.recovery && (
        <div className="tarnel-status tarnel-recovery">
          Ein noch nicht gesicherter Chatentwurf liegt lokal vor.
          <button type="button" className="tarnel-btn" onClick={props.onRecover}>Als neuen privaten Chat sichern</button>
        </div>
      )}
      <div className="tarnel-status">
        {!props.identity ? (
          props.authStatus === 'unknown' ? <span>Anmeldung wird geprüft …</span> : (
            <>
              <span>Melde dich am eigenen Team-Server an, um Projekte und Chats zu öffnen.</span>
              <button type="button" className="tarnel-btn" onClick={props.onSignIn}>Anmelden</button>
            </>
          )
        ) : (
          <>
            <span>{props.connected ? 'Team verbunden' : 'Offline, lokale Ansicht'}</span>
            {f.binding && <span className="tarnel-sync-activity">{f.enabled ? f.status.activity || 'Dateiabgleich aktiv' : 'Dateiabgleich ausgeschaltet'}</span>}
            {f.binding && !!f.status.summary?.conflicts.length && (
              <button type="button" className="tarnel-btn" onClick={() => void props.act(() => props.pf.openConflicts())}>Konflikte ansehen</button>
            )}
            {f.binding && f.enabled && (
              <button type="button" className="tarnel-btn" onClick={() => void props.act(() => props.pf.setSharingEnabled(false))}>Dateiabgleich ausschalten</button>
            )}
            <button type="button" className="tarnel-btn" onClick={props.onAccount}>{TM.accountSettings}</button>
          </>
        )}
      </div>
    </>
  );
}
