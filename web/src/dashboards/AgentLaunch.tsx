// The launcher buttons beside a dashboard, the non-modal agent dialog and
// the "Installed agents" status block.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import * as cmd from '../ipc';
import type { AgentKind, AgentRunEvent, AgentStatus, RunAgentRequest } from '../ipc';
import { showNotice } from '../sync';
import { AgentSession, COMPOSER_MAX, agentName, type AgentPhase, type AgentRunner } from './agentSession';

export const LAUNCH_EVENT = 'pelmar:launch-dashboard-agent';
const AGENTS: AgentKind[] = ['claude', 'codex'];
const SUPPRESSED = new Set(['n', 'w', 'f', 'k', 'p', 'g', 'h']);

export const detectAgentsOnce = () => cmd.detectAgents();

export function useInstalledAgents(): { agents: AgentStatus[] | null; error: boolean } {
  const [state, setState] = useState<{ agents: AgentStatus[] | null; error: boolean }>({ agents: null, error: false });
  useEffect(() => {
    let live = true;
    detectAgentsOnce().then(
      (agents) => live && setState({ agents, error: false }),
      () => live && setState({ agents: [], error: true }),
    );
    return () => {
      live = false;
    };
  }, []);
  return state;
}

export async function runAgent(request: RunAgentRequest, onEvent: (e: AgentRunEvent) => void) {
  const ch = cmd.channel<AgentRunEvent>(onEvent);
  try {
    return await cmd.runAgent(request, ch);
  } finally {
    ch.close();
  }
}
export const cancelAgent = (runId: string) => cmd.cancelAgent(runId);
export const launchDashboardAgent = (req: { agent: AgentKind; path: string; expectedEpoch: number }) =>
  window.dispatchEvent(new CustomEvent(LAUNCH_EVENT, { detail: req }));

const bridgeRunner: AgentRunner = { run: runAgent, cancel: cancelAgent, newId: () => crypto.randomUUID() };

const CHIP: Record<AgentPhase, string> = { idle: '', running: 'Working', stopping: 'Stopping', success: 'Done', stopped: 'Stopped', error: 'Failed' };
const PILL: Partial<Record<AgentPhase, string>> = { running: 'Working', stopping: 'Stopping', success: 'Complete', stopped: 'Stopped', error: 'Needs attention' };
const ACCESSIBLE: Record<AgentPhase, string> = { idle: '', running: 'running', stopping: 'stopping', success: 'completed', stopped: 'stopped', error: 'failed' };
const fileName = (p: string) => p.slice(p.lastIndexOf('/') + 1);

function BrandMark({ agent }: { agent: AgentKind }) {
  return agent === 'claude' ? (
    <svg className="agent-mark" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 1.5l1.6 4.9L14.5 8l-4.9 1.6L8 14.5 6.4 9.6 1.5 8l4.9-1.6z" /></svg>
  ) : (
    <svg className="agent-mark" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="5.5" /><path d="M5.5 8h5M8 5.5v5" /></svg>
  );
}

export interface AgentLaunchProps {
  path: string | null;
  expectedEpoch: number;
  /** Where the launcher buttons go: absent inline, null none. */
  launchTarget?: HTMLElement | null;
  showLaunchers?: boolean;
  rightPanelOpen?: boolean;
  onOpen?(): void;
}

export function AgentLaunch({ path, expectedEpoch, launchTarget, showLaunchers = true, rightPanelOpen = false, onOpen }: AgentLaunchProps) {
  const session = useMemo(() => new AgentSession(bridgeRunner, expectedEpoch), []); // eslint-disable-line react-hooks/exhaustive-deps
  const st = useSyncExternalStore((fn) => session.subscribe(fn), () => session.state);
  const { agents, error: detectFailed } = useInstalledAgents();
  const [open, setOpen] = useState(false);
  const dialogRef = useRef<HTMLDivElement | null>(null);
  const composerRef = useRef<HTMLTextAreaElement | null>(null);
  const outputRef = useRef<HTMLDivElement | null>(null);
  const launcherRef = useRef<HTMLButtonElement | null>(null);
  const nearEnd = useRef(true);

  useEffect(() => () => session.dispose(), [session]);
  useEffect(() => session.changeEpoch(expectedEpoch), [session, expectedEpoch]);
  useEffect(() => {
    if (rightPanelOpen) setOpen(false);
  }, [rightPanelOpen]);

  useEffect(() => {
    const onLaunch = (e: Event) => {
      const r = session.launch(((e as CustomEvent).detail ?? {}) as { agent: unknown; path: unknown; expectedEpoch: unknown });
      if (!r.accepted) return;
      onOpen?.();
      if (r.notice) showNotice(r.notice, 'neutral');
      setOpen(true);
    };
    window.addEventListener(LAUNCH_EVENT, onLaunch);
    return () => window.removeEventListener(LAUNCH_EVENT, onLaunch);
  }, [session, onOpen]);

  // Close rules: Escape, a press outside (not on a launcher), the window losing focus.
  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    const onDown = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (dialogRef.current?.contains(t) || t?.closest?.('.dashboard-agent-launcher')) return;
      close();
    };
    window.addEventListener('pointerdown', onDown, true);
    window.addEventListener('blur', close);
    return () => {
      window.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('blur', close);
    };
  }, [open]);

  useEffect(() => {
    if (open) (st.running ? dialogRef.current : composerRef.current ?? dialogRef.current)?.focus();
    else launcherRef.current?.focus({ preventScroll: true });
    // Focus moves only when the dialog opens or closes.
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const out = outputRef.current;
    if (out && nearEnd.current) out.scrollTop = out.scrollHeight;
  }, [st.response]);

  const status = (agents ?? []).find((a) => a.agent === st.agent) ?? null;
  const runnable = !!status?.runnable;
  const name = st.agent ? agentName(st.agent) : '';

  // Opened while the agents were still being checked: the composer comes later, and takes the focus the dialog held.
  useEffect(() => {
    if (open && runnable && !st.running && document.activeElement === dialogRef.current) composerRef.current?.focus();
  }, [open, runnable]); // eslint-disable-line react-hooks/exhaustive-deps

  const press = (agent: AgentKind, el: HTMLButtonElement) => {
    launcherRef.current = el;
    onOpen?.();
    if ((agent !== st.agent || !st.target) && path && !session.active) session.select(agent, path);
    setOpen(true);
  };

  const launchers = showLaunchers && launchTarget !== null && (
    <span className="dashboard-agent-launchers">
      {AGENTS.filter((a) => path || (a === st.agent && st.target)).map((a) => {
        const mine = a === st.agent && st.phase !== 'idle';
        const label = `Update with ${agentName(a)}`;
        const target = path ?? st.target ?? '';
        return (
          <button key={a} type="button" className={`btn dashboard-agent-launcher provider-${a}`}
            disabled={session.active && a !== st.agent}
            aria-label={mine ? `${label} – ${ACCESSIBLE[st.phase]}` : label}
            title={`${agentName(a)} · ${target}${mine ? ` · ${st.phase}` : ''}`}
            onClick={(e) => press(a, e.currentTarget)}>
            <BrandMark agent={a} /> {label}
            {mine && <span className="agent-chip">{CHIP[st.phase]}</span>}
          </button>
        );
      })}
    </span>
  );

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      return;
    }
    if ((e.ctrlKey || e.metaKey) && SUPPRESSED.has(e.key.toLowerCase())) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const headline = (() => {
    switch (st.phase) {
      case 'running': case 'stopping': return `${name} is on it`;
      case 'success': return 'Your update is complete';
      case 'stopped': return 'Update stopped';
      case 'error': return 'The update couldn\u2019t finish';
      default: return runnable ? 'Make this dashboard yours' : `Set up ${name}`;
    }
  })();
  const line = (() => {
    if (st.phase === 'running' || st.phase === 'stopping') return 'Its response will appear here as it works.';
    if (st.phase !== 'idle') return 'No written response was returned.';
    if (runnable) return 'Describe a change below. Your agent uses your vault\u2019s context to update this dashboard.';
    if (detectFailed) return 'Could not check installed agents. Restart ORLA Quill and try again.';
    if (!agents) return 'Checking your installed agents…';
    if (status) return status.detail;
    return `Install ${name} and sign in from your terminal, then restart ORLA Quill.`;
  })();
  const pill = PILL[st.phase] ?? (runnable ? 'Ready' : !agents ? 'Checking' : 'Setup required');
  const statusText = st.status || (runnable ? 'Changes appear live in your dashboard.' : 'Connect your installed agent to get started.');
  const busy = st.phase === 'running' || st.phase === 'stopping';

  const dialog = open && st.agent && (
    <div className={`dashboard-agent-backdrop provider-${st.agent}`}>
      <div ref={dialogRef} className="dashboard-agent-dialog" role="dialog" aria-modal="false" aria-label={`Update with ${name}`} tabIndex={-1}
        onKeyDown={onKeyDown}>
        <header className="dashboard-agent-head">
          <h2>Update with {name}</h2>
          {st.target && <span className="dashboard-agent-file">{fileName(st.target)}</span>}
          <span className={`agent-pill phase-${st.phase}`}>{pill}</span>
          <button type="button" className="icon-btn" aria-label="Close agent dialog" title={busy ? 'Hide chat — update continues' : 'Close'}
            onClick={() => setOpen(false)}>×</button>
        </header>
        <p className="dashboard-agent-status" role="status">{statusText}</p>
        <div className="dashboard-agent-output" ref={outputRef}
          onScroll={(e) => {
            const el = e.currentTarget;
            nearEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 40;
          }}>
          {st.history.map((h, i) => (
            <div key={i} className="agent-turn">
              <p className="agent-request">{h.request}</p>
              {h.response.split(/\n\s*\n/).map((para, j) => <p key={j} className="agent-response">{para}</p>)}
            </div>
          ))}
          {st.lastRequest && <p className="agent-request">{st.lastRequest}</p>}
          {st.response ? (
            <div className="agent-turn current">
              <span className="agent-name">{name}</span>
              {st.response.split(/\n\s*\n/).map((para, j) => <p key={j} className="agent-response">{para}</p>)}
            </div>
          ) : (
            <div className="agent-empty"><strong>{headline}</strong><p>{line}</p></div>
          )}
        </div>
        {runnable && (
          <form className="dashboard-agent-composer" onSubmit={(e) => {
            e.preventDefault();
            void session.send(agents);
          }}>
            <label htmlFor="dashboard-agent-draft">{busy ? 'Your next message' : 'What would you like to change?'}</label>
            <textarea id="dashboard-agent-draft" ref={composerRef} maxLength={COMPOSER_MAX} placeholder="Ask for a change…" value={st.draft}
              onChange={(e) => session.setDraft(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  void session.send(agents);
                }
              }} />
            <div className="dashboard-agent-actions">
              {!busy && path && path !== st.target ? (
                <button type="button" className="link-btn" onClick={() => session.select(st.agent!, path)}>Use current dashboard</button>
              ) : (
                <span className="agent-note">{busy ? 'Updates continue when you close chat.' : `Your ${name} account`}</span>
              )}
              {busy ? (
                <button type="button" className="btn" disabled={st.phase === 'stopping'} onClick={() => void session.stop()}>
                  {st.phase === 'stopping' ? 'Stopping…' : 'Stop'}
                </button>
              ) : (
                <button type="submit" className="btn primary" disabled={!st.draft.trim()}>Run {name}</button>
              )}
            </div>
          </form>
        )}
      </div>
    </div>
  );

  return (
    <>
      {launchers && (launchTarget ? createPortal(launchers, launchTarget) : launchers)}
      {!open && st.agent && st.phase !== 'idle' && (
        <span className="visually-hidden" role="status">{`${name}: ${st.status}`}</span>
      )}
      {dialog && createPortal(dialog, document.body)}
    </>
  );
}

/** The "Installed agents" block of the account settings (placed there by the settings surface). */
export function InstalledAgentsStatus() {
  const { agents, error } = useInstalledAgents();
  return (
    <section className="installed-agents" aria-label="Installed agents">
      <h3>Installed agents</h3>
      {error ? (
        <p>Detection is unavailable in this preview.</p>
      ) : !agents ? (
        <p>Checking installed clients…</p>
      ) : agents.length ? (
        <ul>
          {agents.map((a) => (
            <li key={a.agent}>
              <strong>{a.agent === 'codex' ? 'Codex' : 'Claude'}</strong> {a.version} · {a.signedIn ? 'Signed in' : 'Sign-in not confirmed'}
              <div className="muted">{a.detail}</div>
            </li>
          ))}
        </ul>
      ) : (
        <p>No supported CLI detected. Install Claude or Codex and sign in from your terminal, then restart ORLA Quill.</p>
      )}
      <p className="muted">Detection refreshes when ORLA Quill restarts. Dashboard updates use the selected CLI and its signed-in account.</p>
    </section>
  );
}

