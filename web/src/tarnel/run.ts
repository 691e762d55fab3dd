// One agent run at a time: refusals before the start, the periodic access
// check, the runtime bridge, tool runs with approval of writes, and the stop.
import type { CompletionEvent, EngineEvent, EngineOptions, ToolApproval } from '../ipc';
import {
  EngineBridge, MAX_ARGUMENTS, MAX_CHAT_BYTES, MAX_CONTENT, MAX_MESSAGES, MAX_TOOL_CALLS, StreamScreen, checkHistory,
  jsonBytes, withinChars, type HistoryTexts,
} from './bridge';
import { containsCredentials } from './credentials';
import { isRecord } from './records';
import { checkToolCall, READ_TOOLS, WRITE_TOOLS } from './toolCalls';
import { uuid } from './uuid';
import type { ChatMessage } from './records';

import { T } from './texts';

export const RT = {
  active: 'Ein Lauf ist bereits aktiv.',
  sessionChanged: T.sessionChanged,
  loadFirst: 'Der Chat muss zuerst vollständig vom Team-Server geladen werden.',
  chooseProvider: 'Wähle zuerst einen Anbieter und ein Modell in den Einstellungen.',
  providerGone: 'Der Anbieter ist nicht mehr vorhanden.',
  credentials: 'Anmeldedaten gehören in die Anbieter-Einstellungen und dürfen nicht im Chat stehen.',
  empty: 'Bitte eine Nachricht eingeben.',
  tooBig: 'Dieser Chat ist zu groß. Starte einen neuen Chat für die Fortsetzung.',
  noFolder: 'Kein lokaler Projektordner verbunden.',
  stopped: 'Lauf angehalten. Bereits gespeicherte Nachrichten bleiben erhalten.',
  ended: 'Lauf beendet',
  gone: 'Die Freigabe ist nicht mehr verfügbar.',
  denied: 'Die Person hat diesen Werkzeugaufruf abgelehnt. Ohne neue Freigabe nicht ausführen.',
  credentialAnswer: 'Die Modellantwort enthielt Anmeldedaten und wurde verworfen.',
  preparing: 'Lauf wird vorbereitet',
  waiting: 'Warte auf Werkzeugfreigabe',
  approvedRuns: 'Freigegebenes Werkzeug läuft',
  badIds: 'Ungültige Lauf- oder Anbieter-ID.',
  chatInvalid: 'Der gespeicherte Chatverlauf ist ungültig.',
  messageTooBig: 'Eine Nachricht überschreitet das Chat-Limit.',
  toolHistory: 'Der gespeicherte Werkzeugverlauf ist ungültig.',
  toolAnswerHistory: 'Die gespeicherte Werkzeugantwort ist ungültig.',
  badRequest: 'Ungültige Modellanfrage.',
  badModelHistory: 'Ungültiger Modellverlauf.',
  badModelCalls: 'Ungültige Werkzeugaufrufe im Modellverlauf.',
  badTools: 'Ungültige Werkzeugliste.',
  requestTooLarge: 'Die Anfrage überschreitet das Größenlimit.',
  badAnswer: 'Der Modellanbieter hat eine ungültige Antwort geliefert.',
  answerTooLarge: 'Die Modellantwort überschreitet das Größenlimit.',
  tooManyCalls: 'Das Modell hat zu viele Werkzeugaufrufe geliefert.',
  badCalls: 'Das Modell hat ungültige Werkzeugaufrufe geliefert.',
  toolResultTooLarge: 'Eine Tarnel-Nachricht überschreitet das Größenlimit.',
  stoppedMark: 'Angehalten',
} as const;
export const ACCESS_CHECK_MS = 5_000;
/** The back end gives up connecting after 10 s: a provider still silent after that had accepted the connection. */
export const CONNECT_LIMIT_MS = 12_000;
export const WAIT_NOTICE_MS = 5_000;
export const NO_CONNECT = 'Could not connect to the model provider';
export const waitingText = (s: number) => `Warte auf die erste Antwort des Modellanbieters … ${s} s`;
export const silentText = (s: number) => `Der Modellanbieter hat die Verbindung angenommen, aber ${s} s lang keine Antwort gesendet.`;
export const MAX_TOKENS = 8192;
export const MAX_TOOLS = 5;
/** A model request: the chat plus the runtime's own framing, within what a run may hand over in all. */
export const MAX_REQUEST_BYTES = 2 * 1024 * 1024;

/** The chat a new turn starts from, checked against the limits the runtime and the server keep. */
const CHAT_TEXTS: HistoryTexts = {
  list: RT.tooBig, size: RT.tooBig, data: RT.chatInvalid, message: RT.chatInvalid, content: RT.messageTooBig,
  calls: RT.toolHistory, args: RT.toolHistory, answer: RT.toolAnswerHistory, credentials: RT.credentials,
};
export const checkChat = (messages: unknown[]) => checkHistory(messages, CHAT_TEXTS);

const RUN_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
export const validRunId = (v: unknown) => typeof v === 'string' && RUN_ID.test(v);

const MODEL_ROLES = new Set(['system', 'developer', 'user', 'assistant', 'tool']);
const wellFormedCall = (c: unknown) => isRecord(c) && typeof c.id === 'string' && !!c.id && c.type === 'function' && isRecord(c.function)
  && typeof c.function.name === 'string' && typeof c.function.arguments === 'string';

export interface RunFacts { runId: string; profileId: string; model: string; hasProject: boolean; terminal: boolean }

/** A completion request of the runtime: the run's own ids, bounded history and tools, nothing secret. */
export function checkCompletionRequest(v: unknown, run: RunFacts): Record<string, unknown> {
  if (!isRecord(v) || v.runId !== run.runId || v.profileId !== run.profileId || v.model !== run.model
    || !Array.isArray(v.messages) || v.messages.length > MAX_MESSAGES
    || !Number.isInteger(v.maxTokens) || (v.maxTokens as number) < 1 || (v.maxTokens as number) > MAX_TOKENS) throw new Error(RT.badRequest);
  for (const m of v.messages) {
    if (!isRecord(m) || !MODEL_ROLES.has(m.role as string) || (m.content !== null && typeof m.content !== 'string')) throw new Error(RT.badModelHistory);
    if (typeof m.content === 'string' && containsCredentials(m.content)) throw new Error(RT.credentials);
    if (m.tool_calls !== undefined) {
      const calls = m.tool_calls;
      if (m.role !== 'assistant' || !Array.isArray(calls) || calls.length > MAX_TOOL_CALLS || !calls.every(wellFormedCall)) throw new Error(RT.badModelCalls);
    }
  }
  if (v.tools !== undefined) {
    const allowed = new Set<string>([...READ_TOOLS, 'write_file']);
    if (run.hasProject && run.terminal) allowed.add(WRITE_TOOLS[1]);
    if (!Array.isArray(v.tools) || v.tools.length > MAX_TOOLS || !v.tools.every((t) => isRecord(t) && t.type === 'function' && isRecord(t.function)
      && allowed.has(t.function.name as string) && isRecord(t.function.parameters) && typeof t.function.description === 'string')) throw new Error(RT.badTools);
  }
  const bytes = jsonBytes(v);
  if (bytes === null || bytes > MAX_REQUEST_BYTES) throw new Error(RT.requestTooLarge);
  if (containsCredentials(JSON.stringify(v))) throw new Error(RT.credentials);
  return v;
}

export interface CompletionAnswer { message: { role: 'assistant'; content: string; tool_calls?: unknown[] }; usage?: unknown }

/** A provider's answer as handed back to the runtime; `content` is the run's own user text. */
export function checkCompletionAnswer(v: unknown, content: string): CompletionAnswer {
  const m = isRecord(v) ? v.message : null;
  if (!isRecord(m) || m.role !== 'assistant' || (m.content !== null && m.content !== undefined && typeof m.content !== 'string')) throw new Error(RT.badAnswer);
  if (!withinChars(content, MAX_CONTENT)) throw new Error(RT.requestTooLarge);
  const text = typeof m.content === 'string' ? m.content : '';
  if (!withinChars(text, MAX_CONTENT)) throw new Error(RT.answerTooLarge);
  if (containsCredentials(text)) throw new Error(RT.credentialAnswer);
  const calls = m.tool_calls ?? [];
  if (!Array.isArray(calls)) throw new Error(RT.badCalls);
  if (calls.length > MAX_TOOL_CALLS) throw new Error(RT.tooManyCalls);
  const ids = new Set<string>();
  for (const c of calls) {
    if (!wellFormedCall(c) || ids.has((c as { id: string }).id)) throw new Error(RT.badCalls);
    const args = (c as { id: string; function: { arguments: string } });
    ids.add(args.id);
    if (!withinChars(args.function.arguments, MAX_ARGUMENTS)) throw new Error(RT.badCalls);
    if (containsCredentials(args.function.arguments)) throw new Error(RT.credentialAnswer);
  }
  const message: CompletionAnswer['message'] = { role: 'assistant', content: text };
  if (calls.length) message.tool_calls = calls;
  const u = isRecord(v) ? v.usage : null;
  const count = (n: unknown) => Number.isSafeInteger(n) && (n as number) >= 0;
  const usage = isRecord(u) && count(u.prompt_tokens) && count(u.completion_tokens) && count(u.total_tokens)
    ? { prompt_tokens: u.prompt_tokens, completion_tokens: u.completion_tokens, total_tokens: u.total_tokens } : undefined;
  return usage ? { message, usage } : { message };
}

/** A tool's result as handed back to the runtime (which cuts it to one message's length itself). */
export function checkToolResult(v: unknown): unknown {
  const bytes = jsonBytes(v ?? null);
  if (bytes === null || bytes > MAX_CHAT_BYTES) throw new Error(RT.toolResultTooLarge);
  if (containsCredentials(JSON.stringify(v ?? null))) throw new Error(RT.credentials);
  return v;
}

export interface RunState {
  running: boolean;
  partialText: string;
  activity: string;
  approval: ToolApproval | null;
}
export const IDLE: RunState = { running: false, partialText: '', activity: '', approval: null };

/** Everything a run reaches outside itself. */
export interface RunDeps {
  subscribe(cb: (e: EngineEvent) => void): Promise<() => void>;
  start(runId: string, o: EngineOptions): Promise<unknown>;
  reply(runId: string, requestId: string, ok: boolean, value?: unknown, error?: string | null): Promise<unknown>;
  stopEngine(runId: string): Promise<unknown>;
  complete(request: Record<string, unknown>, onDelta: (e: CompletionEvent) => void): Promise<{ message: { role: string; content: string | null; tool_calls?: unknown[] | null }; usage?: unknown }>;
  cancelCompletion(runId: string): Promise<unknown>;
  startTools(projectId: string): Promise<string>;
  stopTools(toolRun: string): Promise<unknown>;
  readTool(toolRun: string, name: string, args: unknown): Promise<unknown>;
  prepareTool(toolRun: string, name: string, args: unknown): Promise<ToolApproval>;
  approveTool(id: string): Promise<unknown>;
  denyTool(id: string): Promise<unknown>;
  /** Throws when the signed-in session is no longer the one the run started in. */
  checkSession(): void;
  assertEditable(chatId: string): Promise<unknown>;
  save(chatId: string, messages: ChatMessage[], model: { modelProfile: string; modelId: string }): Promise<unknown>;
  filesChanged(projectId: string): void;
}

export interface SendContext {
  chatId: string;
  messages: ChatMessage[] | null; // null: not loaded in full
  online: boolean;
  profile: { id: string; kind: string } | null;
  profileKnown: boolean;
  model: string | null;
  boundProjectId: string | null; // the bound project when the tools mode is on and it is the chat's
  terminal: boolean;
}

interface Run {
  id: string;
  chatId: string;
  stopped: boolean;
  reason: string | null;
  toolRun: string | null;
  bridge: EngineBridge | null;
  changed: string | null;
  projectId: string | null;
  /** The answer streaming in, while a completion runs. */
  screen: StreamScreen | null;
  /** Saves of this run in flight: the chat then refuses access checks of its own. */
  saving: number;
}
interface Parked { id: string; runId: string; resolve(v: unknown): void; reject(e: Error): void }

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e ?? ''));

export class RunController {
  state: RunState = IDLE;
  liveMessages: ChatMessage[] = [];
  runChatId: string | null = null;
  error: string | null = null;
  /** The chat the last error belongs to, and whether it was the person's own stop. */
  errorChatId: string | null = null;
  stoppedByUser = false;
  /** Answers cut short by a stop, kept with what had arrived (for this page's life). */
  readonly stoppedIds = new Set<string>();
  private run: Run | null = null;
  private parked: Parked | null = null;
  private listeners = new Set<() => void>();

  constructor(private d: RunDeps, private timers: { setInterval: typeof setInterval; clearInterval: typeof clearInterval } = globalThis) {}

  subscribe(l: () => void) {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }
  private emit(patch: Partial<RunState> = {}) {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }
  private live = (r: Run) => this.run === r && !r.stopped;

  async send(text: string, ctx: SendContext): Promise<void> {
    if (this.run) throw new Error(RT.active);
    this.d.checkSession();
    if (!ctx.messages || !ctx.online) throw new Error(RT.loadFirst);
    if (!ctx.profile || !ctx.model) throw new Error(RT.chooseProvider);
    if (!ctx.profileKnown) throw new Error(RT.providerGone);
    const profile = ctx.profile;
    const model = ctx.model;
    const r: Run = {
      id: uuid(), chatId: ctx.chatId, stopped: false, reason: null, toolRun: null, bridge: null, changed: null,
      projectId: ctx.boundProjectId, screen: null, saving: 0,
    };
    this.run = r;
    this.runChatId = ctx.chatId;
    this.liveMessages = ctx.messages;
    this.error = null;
    this.errorChatId = null;
    this.stoppedByUser = false;
    this.emit({ ...IDLE, running: true, activity: RT.preparing });

    let checking = false;
    const timer = this.timers.setInterval(() => {
      if (checking || !this.live(r) || r.saving) return;
      checking = true;
      void (async () => {
        try {
          this.d.checkSession();
          await this.d.assertEditable(r.chatId);
        } catch (err) {
          if (this.live(r)) {
            r.reason = errText(err);
            void this.stop();
          }
        } finally {
          checking = false;
        }
      })();
    }, ACCESS_CHECK_MS);
    const access = async () => {
      this.d.checkSession();
      await this.d.assertEditable(r.chatId);
      this.d.checkSession();
    };
    const modelOf = { modelProfile: profile.kind, modelId: model };
    const save = async (m: ChatMessage[]) => {
      r.saving++;
      try {
        await this.d.save(r.chatId, m, modelOf);
      } finally {
        r.saving--;
      }
    };
    try {
      await this.d.assertEditable(r.chatId);
      const hasProject = !!ctx.boundProjectId;
      if (ctx.boundProjectId) r.toolRun = await this.d.startTools(ctx.boundProjectId);
      if (containsCredentials(text) || containsCredentials(model)) throw new Error(RT.credentials);
      if (!text.trim()) throw new Error(RT.empty);
      await access();
      const messages = [...ctx.messages, { id: uuid(), role: 'user' as const, content: text, createdAt: new Date().toISOString() }];
      checkChat(messages);
      this.setLive(r, messages);
      await save(messages);
      if (!this.live(r)) return;
      if (!validRunId(r.id) || !validRunId(profile.id)) throw new Error(RT.badIds);
      checkHistory(messages);

      const off = { fn: (() => {}) as () => void };
      const ready = this.d.subscribe((e) => handler(e)).then((f) => (off.fn = f));
      let handler: (e: EngineEvent) => void = () => {};
      const bridge = new EngineBridge(r.id, {
        subscribe: (cb) => {
          handler = cb;
          return () => off.fn();
        },
        reply: this.d.reply,
        stop: this.d.stopEngine,
      }, {
        assertAccess: access,
        complete: async (payload) => {
          const req = checkCompletionRequest(payload, { runId: r.id, profileId: profile.id, model, hasProject, terminal: ctx.terminal });
          await access();
          const screen = new StreamScreen();
          r.screen = screen;
          const began = Date.now();
          let heard = false;
          const elapsed = () => Math.round((Date.now() - began) / 1000);
          // A provider that accepts the request and stays silent: say so while waiting.
          const waiting = this.timers.setInterval(() => {
            if (!heard && this.live(r) && Date.now() - began >= WAIT_NOTICE_MS) this.emit({ activity: waitingText(elapsed()) });
          }, 1_000);
          let answer: Awaited<ReturnType<RunDeps['complete']>>;
          try {
            answer = await this.d.complete(req, (e) => {
              if (e.runId !== r.id || e.kind !== 'delta' || typeof e.text !== 'string' || !this.live(r)) return;
              heard = true;
              this.emit({ partialText: screen.add(e.text) });
            });
          } catch (err) {
            if (!heard && errText(err).includes(NO_CONNECT) && Date.now() - began >= CONNECT_LIMIT_MS) throw new Error(silentText(elapsed()));
            throw err;
          } finally {
            this.timers.clearInterval(waiting);
          }
          if (!this.live(r)) throw new Error(RT.stopped);
          await access();
          if (screen.hit) throw new Error(RT.credentialAnswer);
          const checked = checkCompletionAnswer(answer, text);
          r.screen = null;
          this.emit({ partialText: '' });
          return checked;
        },
        tool: async (payload) => {
          const call = checkToolCall(payload, { hasProject, terminal: ctx.terminal });
          await access();
          this.emit({ activity: call.call.function.name });
          const result = await this.tool(r, call.call.function.name, call.args);
          if (!this.live(r)) throw new Error(RT.stopped);
          await access();
          return checkToolResult(result);
        },
        save: async (history) => {
          await access();
          const kept = this.withPartial(r, history as ChatMessage[]);
          await save(kept);
          return kept;
        },
        onState: (s) => {
          if (this.run === r) this.emit(s as Partial<RunState>);
        },
        onMessages: (m) => {
          if (this.run === r) this.setLive(r, m as ChatMessage[]);
        },
      });
      r.bridge = bridge;
      await ready;
      if (!this.live(r)) return void (await bridge.stop().catch(() => {}));

      await this.d.start(r.id, { runId: r.id, profileId: profile.id, model, content: text, messages: messages as unknown as Record<string, unknown>[], hasProject, terminal: ctx.terminal });
      await bridge.done;
    } catch (err) {
      this.error = r.reason ?? (r.stopped ? RT.stopped : errText(err));
      this.errorChatId = r.chatId;
      if (!r.stopped) throw err;
    } finally {
      this.timers.clearInterval(timer);
      if (r.stopped && !this.error) this.error = r.reason ?? RT.stopped;
      if (this.error) this.errorChatId = r.chatId;
      this.stoppedByUser = r.stopped && !r.reason && this.error === RT.stopped;
      // A runtime that ended on the refused answer made no final save: the page keeps the text itself.
      if (r.stopped && r.screen && this.run === r) {
        const kept = this.withPartial(r, this.liveMessages);
        if (kept !== this.liveMessages) {
          try {
            await save(kept);
            this.setLive(r, kept);
          } catch {
            /* the workspace shows why the save failed */
          }
        }
      }
      // The runtime may have ended (or died) while the provider still streams to it.
      if (r.screen) await this.d.cancelCompletion(r.id).catch(() => {});
      if (r.toolRun) await this.d.stopTools(r.toolRun).catch(() => {});
      this.dropParked(r);
      if (this.run === r) {
        this.run = null;
        this.runChatId = null;
        this.emit({ ...IDLE });
      }
      if (r.changed) this.d.filesChanged(r.changed);
    }
  }

  /** After a stop, the final save keeps the text that had already arrived as the assistant's answer. */
  private withPartial(r: Run, history: ChatMessage[]): ChatMessage[] {
    const s = r.screen;
    if (!r.stopped || !s || s.hit || !s.text.trim() || !withinChars(s.text, MAX_CONTENT)) return history;
    r.screen = null;
    const kept = { id: uuid(), role: 'assistant' as const, content: s.text, createdAt: new Date().toISOString() };
    this.stoppedIds.add(kept.id);
    return [...history, kept];
  }

  private setLive(r: Run, m: ChatMessage[]) {
    if (this.run !== r) return;
    this.liveMessages = m;
    this.emit();
  }

  private async tool(r: Run, name: string, args: unknown): Promise<unknown> {
    if (!r.toolRun) throw new Error(RT.noFolder);
    if ((READ_TOOLS as readonly string[]).includes(name)) return this.d.readTool(r.toolRun, name, args);
    const approval = await this.d.prepareTool(r.toolRun, name, args);
    if (!this.live(r)) {
      await this.d.denyTool(approval.id).catch(() => {});
      throw new Error(RT.stopped);
    }
    const answer = await new Promise<unknown>((resolve, reject) => {
      this.parked = { id: approval.id, runId: r.id, resolve, reject };
      this.emit({ approval, activity: RT.waiting });
    });
    if (!(answer && typeof answer === 'object' && (answer as { denied?: unknown }).denied === true)) r.changed = r.projectId;
    return answer;
  }

  private dropParked(r: Run) {
    const p = this.parked;
    if (!p || p.runId !== r.id) return;
    this.parked = null;
    p.reject(new Error(RT.ended));
    void this.d.denyTool(p.id).catch(() => {});
    if (this.run === r) this.emit({ approval: null });
  }

  async approve(id: string): Promise<void> {
    const r = this.run;
    const p = this.parked;
    if (!r || r.stopped || !p || p.id !== id || p.runId !== r.id) throw new Error(RT.gone);
    this.d.checkSession();
    await this.d.assertEditable(r.chatId);
    this.d.checkSession();
    if (this.parked !== p || !this.live(r)) throw new Error(RT.gone);
    this.parked = null;
    this.emit({ approval: null, activity: RT.approvedRuns });
    try {
      p.resolve(await this.d.approveTool(id));
    } catch (err) {
      p.reject(err instanceof Error ? err : new Error(errText(err)));
    }
  }

  async deny(id: string): Promise<void> {
    const p = this.parked;
    if (!p || p.id !== id) throw new Error(RT.gone);
    this.parked = null;
    this.emit({ approval: null });
    await this.d.denyTool(id).catch(() => {});
    p.resolve({ denied: true, message: RT.denied });
  }

  async stop(): Promise<void> {
    const r = this.run;
    if (!r || r.stopped) return;
    r.stopped = true;
    this.dropParked(r);
    await Promise.all([
      this.d.cancelCompletion(r.id).catch(() => {}),
      r.toolRun ? this.d.stopTools(r.toolRun).catch(() => {}) : null,
      r.bridge ? r.bridge.stop().catch(() => {}) : null,
    ]);
  }
}
