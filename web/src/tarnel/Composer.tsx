// The composer: the message field, the tools mode, the provider and model,
// and sending or stopping a run.
import { useEffect, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import type { TarnelChat } from './records';
import type { RunController, RunState } from './run';
import { profileBadge } from './providers';
import { ProvidersDialog } from './ProvidersDialog';
import { TM, type ToolsMode } from './texts';
import { useProviderChoice } from './useProviderChoice';
import type { TarnelWorkspace } from './workspace';

/** The project a run may use tools in: the bound one, only in the tools mode and for its own chats. */
export function toolsProject(mode: ToolsMode, boundProjectId: string | null, chatProjectId: string | null): string | null {
  return mode === 'tools' && boundProjectId && chatProjectId === boundProjectId ? boundProjectId : null;
}


export function Composer(props: {
  ws: TarnelWorkspace; chat: TarnelChat | null; readOnly: boolean;
  rc: RunController; runState: RunState; online: boolean; boundProjectId: string | null; terminal: boolean; filesTick: number;
  toolsMode: ToolsMode; setToolsMode(m: ToolsMode): void;
}) {
  const choice = useProviderChoice();
  const [busy, setBusy] = useState(false);
  const [providers, setProviders] = useState(false);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const chatId = props.chat?.id ?? null;
  useEffect(() => {
    setText('');
    setError(null);
  }, [chatId]);
  const send = async () => {
    const sent = text;
    if (!props.chat || props.readOnly || busy || !sent.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const chat = props.chat;
      const run = props.rc.send(sent, {
        chatId: chat.id, messages: chat.messages ?? null, online: props.online,
        profile: choice.profile, profileKnown: !!choice.profile && choice.profiles.some((p) => p.id === choice.profile!.id),
        model: choice.model, boundProjectId: toolsProject(props.toolsMode, props.boundProjectId, chat.projectId),
        terminal: props.terminal,
      });
      setText((t) => (t === sent ? '' : t));
      setBusy(false);
      await run;
    } catch (err) {
      const m = err instanceof Error ? err.message.slice(0, 500) : '';
      // A failed run shows its text once, above the composer.
      if (!m || m !== props.rc.error) setError(m || 'Die Nachricht konnte nicht gesendet werden.');
    } finally {
      setBusy(false);
    }
  };
  const onKey = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void send();
    }
  };
  return (
    <div className="tarnel-composer">
      {props.chat && !props.boundProjectId && <p className="tarnel-notice">Ein lokaler Ordner ist nicht verbunden. Dateiwerkzeuge sind erst danach verfügbar.</p>}
      {props.chat && props.chat.permission === 'view' && <p className="tarnel-notice">Dieser Chat ist schreibgeschützt.</p>}
      {error && <div role="alert" className="tarnel-alert">{error}</div>}
      {choice.error && <div role="alert" className="tarnel-alert">{choice.error}</div>}
      <textarea aria-label="Nachricht an den Assistenten" value={text} onChange={(e) => setText(e.target.value)} onKeyDown={onKey}
        placeholder={props.chat ? 'Nachricht an ORLA Quill …' : 'Wähle zuerst einen Chat …'} disabled={!props.chat} />
      <div className="tarnel-toolbar">
        {props.boundProjectId && (
          <select aria-label={TM.label} value={props.toolsMode} onChange={(e) => props.setToolsMode(e.target.value as ToolsMode)}
            disabled={props.runState.running || props.readOnly}>
            <option value="chat">{TM.chat}</option>
            <option value="tools">{TM.tools}</option>
          </select>
        )}
        <select aria-label="KI-Anbieter" value={choice.profile?.id ?? ''} onChange={(e) => choice.pickProfile(e.target.value)}>
          <option value="">Anbieter wählen</option>
          {choice.profiles.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
        </select>
        <select aria-label="Modell" value={choice.model ?? ''} onChange={(e) => choice.pickModel(e.target.value)} disabled={!choice.profile}>
          <option value="">{choice.models.length ? 'Modell wählen' : 'Keine Modelle geladen'}</option>
          {choice.models.map((m) => <option key={m.id} value={m.id}>{m.name || m.id}</option>)}
        </select>
        {choice.profile && <span className="tarnel-badge tarnel-kind">{profileBadge(choice.profile)}</span>}
        <button type="button" className="tarnel-btn" onClick={() => setProviders(true)}>Modelle und Anbieter verwalten</button>
        <span className="tarnel-muted tarnel-hint">Enter zum Senden · Shift+Enter für eine neue Zeile</span>
        {providers && <ProvidersDialog onClose={() => { setProviders(false); void choice.refresh(); }} onSaved={choice.adopt} />}
        {props.runState.running && <span role="status" className="tarnel-sr">Antwort mit {choice.profile?.name ?? 'dem Anbieter'} läuft</span>}
        {props.runState.running
          ? <button type="button" className="tarnel-btn" onClick={() => void props.rc.stop()}>Antwort stoppen</button>
          : <button type="button" className="tarnel-btn tarnel-primary" onClick={() => void send()}
            disabled={!props.chat || props.readOnly || busy || !text.trim()}>Nachricht senden</button>}
      </div>
    </div>
  );
}
