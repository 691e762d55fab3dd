// One dashboard's conversation with an installed command-line agent: the
// run, its phases and a short history, apart from any view.
import type { AgentKind, AgentRunEvent, AgentStatus, RunAgentRequest } from '../ipc';

export type AgentPhase = 'idle' | 'running' | 'stopping' | 'success' | 'stopped' | 'error';
export interface Exchange {
  request: string;
  response: string;
}
export interface AgentSessionState {
  agent: AgentKind | null;
  target: string | null;
  draft: string;
  response: string;
  history: Exchange[];
  lastRequest: string | null;
  running: boolean;
  status: string;
  phase: AgentPhase;
}

export interface AgentRunner {
  run(request: RunAgentRequest, onEvent: (e: AgentRunEvent) => void): Promise<unknown>;
  cancel(runId: string): Promise<unknown>;
  newId(): string;
}

export const HISTORY_MAX = 6;
export const HISTORY_CHARS = 16_000;
export const OUTPUT_CHARS = 24_000;
export const COMPOSER_MAX = 8000;
export const agentName = (a: AgentKind) => (a === 'claude' ? 'Claude' : 'Codex');

export function appendAgentOutput(previous: string, next: string): string {
  const joined = previous ? `${previous}\n${next}` : next;
  if (joined.length <= OUTPUT_CHARS) return joined;
  let tail = joined.slice(-OUTPUT_CHARS);
  const nl = tail.indexOf('\n');
  if (nl >= 0) tail = tail.slice(nl + 1);
  return `[Earlier output omitted]\n${tail}`;
}

export function agentPrompt(history: Exchange[], draft: string): string {
  if (!history.length) return draft;
  const past = history.map((h) => `User: ${h.request}\nAssistant: ${h.response}`).join('\n\n').slice(-HISTORY_CHARS);
  return `Previous conversation about this dashboard (context only):\n${past}\n\nCurrent request:\n${draft}`;
}

export class AgentSession {
  state: AgentSessionState = {
    agent: null, target: null, draft: '', response: '', history: [], lastRequest: null,
    running: false, status: '', phase: 'idle',
  };
  private runId: string | null = null;
  private stopRequested = false;
  private gone = false;
  private lastText: string | null = null;
  private listeners = new Set<() => void>();

  constructor(private readonly runner: AgentRunner, private epoch: number) {}

  subscribe(fn: () => void) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private patch(p: Partial<AgentSessionState>) {
    this.state = { ...this.state, ...p };
    this.listeners.forEach((fn) => fn());
  }

  get active() {
    return this.state.running;
  }

  setDraft(draft: string) {
    this.patch({ draft: draft.slice(0, COMPOSER_MAX) });
  }

  /** Selects agent and target, clearing the conversation. */
  select(agent: AgentKind, target: string) {
    this.lastText = null;
    this.patch({ agent, target, history: [], lastRequest: null, response: '', status: '', phase: 'idle' });
  }

  /** A launch request; returns the notice to show, if any. */
  launch(req: { agent: unknown; path: unknown; expectedEpoch: unknown }): { accepted: boolean; notice?: string } {
    if (req.expectedEpoch !== this.epoch || typeof req.path !== 'string' || !req.path) return { accepted: false };
    if (req.agent !== 'claude' && req.agent !== 'codex') return { accepted: false };
    const differs = req.agent !== this.state.agent || req.path !== this.state.target;
    if (this.active) {
      return differs ? { accepted: true, notice: 'An update is already running. Finish or stop it before starting another.' } : { accepted: true };
    }
    if (differs) this.select(req.agent, req.path);
    return { accepted: true };
  }

  async send(agents: AgentStatus[] | null) {
    const { agent, target, history, lastRequest, response } = this.state;
    const draft = this.state.draft.trim();
    if (!agent || !target || this.active || !draft) return;
    if (!agents?.some((a) => a.agent === agent && a.runnable)) return;
    let past = history;
    if (lastRequest !== null) past = [...history, { request: lastRequest, response }].slice(-HISTORY_MAX);
    const prompt = agentPrompt(past, draft);
    const runId = this.runner.newId();
    this.runId = runId;
    this.stopRequested = false;
    this.lastText = null;
    const name = agentName(agent);
    this.patch({ history: past, lastRequest: draft, draft: '', phase: 'running', running: true, response: '', status: `Starting ${name}…` });
    const epoch = this.epoch;
    try {
      await this.runner.run({ agent, prompt, dashboardPath: target, expectedEpoch: epoch, runId }, (e) => this.onEvent(runId, name, e));
    } catch (err) {
      if (this.runId === runId && !this.gone) this.patch({ phase: 'error', status: err instanceof Error ? err.message : String(err) });
    } finally {
      if (this.runId === runId) {
        this.runId = null;
        if (!this.gone) this.patch({ running: false });
      }
    }
  }

  private onEvent(runId: string, name: string, e: AgentRunEvent) {
    if (this.gone || this.runId !== runId) {
      if (e.type === 'started') void this.runner.cancel(runId).catch(() => {});
      return;
    }
    switch (e.type) {
      case 'text': {
        const t = e.text.trim();
        if (!t || t === this.lastText) return;
        this.lastText = t;
        this.patch({ response: appendAgentOutput(this.state.response, t) });
        return;
      }
      case 'status':
        if (!this.stopRequested) this.patch({ status: e.text });
        return;
      case 'started':
        if (!this.stopRequested) this.patch({ status: `${name} is updating your dashboard…` });
        return;
      case 'finished':
        if (e.cancelled) this.patch({ phase: 'stopped', status: 'Stopped. Changes already written remain in the vault.' });
        else if (e.success) this.patch({ phase: 'success', status: 'Finished. Your dashboard reloads as files change.' });
        else this.patch({ phase: 'error', status: `${name} could not finish. Check the output below and its sign-in or account limits.` });
    }
  }

  async stop() {
    const runId = this.runId;
    const agent = this.state.agent;
    if (!runId || !agent) return;
    this.stopRequested = true;
    this.patch({ phase: 'stopping', status: `Stopping ${agentName(agent)}…` });
    try {
      await this.runner.cancel(runId);
    } catch {
      if (this.runId === runId && !this.gone) {
        this.stopRequested = false;
        this.patch({ phase: 'running', status: 'Could not request cancellation. The run will stop after its time limit.' });
      }
    }
  }

  /** The vault changed: the run is cancelled and everything returns to idle. */
  changeEpoch(epoch: number) {
    if (epoch === this.epoch) return;
    this.cancelActive();
    this.epoch = epoch;
    this.lastText = null;
    this.patch({ agent: null, target: null, draft: '', response: '', history: [], lastRequest: null, running: false, status: '', phase: 'idle' });
  }

  dispose() {
    this.cancelActive();
    this.gone = true;
    this.listeners.clear();
  }

  private cancelActive() {
    const id = this.runId;
    this.runId = null;
    if (id) void this.runner.cancel(id).catch(() => {});
  }
}
