// One agent run at a time: refusals before the start, the periodic access
// check, the runtime bridge, tool runs with approval of writes, and the stop.
import type { CompletionEvent, EngineEvent, EngineOptions, ToolApproval } from '../ipc/types';
import { EngineBridge, StreamScreen } from './bridge';
import { containsCredentials } from './credentials';
import { checkToolCall, READ_TOOLS } from './toolCalls';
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
} as const;
export const ACCESS_CHECK_MS = 5_000;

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
}
interface Parked { id: string; runId: string; resolve(v: unknown): void; reject(e: Error): void }

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e ?? ''));

export class RunController {
  state: RunState = IDLE;
  liveMessages: ChatMessage[] = [];
  runChatId: string | null = null;
  error: string | null = null;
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
    const r: Run = { id: uuid(), chatId: ctx.chatId, stopped: false, reason: null, toolRun: null, bridge: null, changed: null, projectId: ctx.boundProjectId };
    this.run = r;
    this.runChatId = ctx.chatId;
    this.liveMessages = ctx.messages;
    this.error = null;
    this.emit({ ...IDLE, running: true, activity: RT.preparing });

    let checking = false;
    const timer = this.timers.setInterval(() => {
      if (checking || !this.live(r)) return;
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
    try {
      await this.d.assertEditable(r.chatId);
      const hasProject = !!ctx.boundProjectId;
      if (ctx.boundProjectId) r.toolRun = await this.d.startTools(ctx.boundProjectId);
      if (containsCredentials(text) || containsCredentials(model)) throw new Error(RT.credentials);
      if (!text.trim()) throw new Error(RT.empty);
      await access();
      const messages = [...ctx.messages, { id: uuid(), role: 'user' as const, content: text, createdAt: new Date().toISOString() }];
      if (messages.length > 1000 || new TextEncoder().encode(JSON.stringify(messages)).length > 1_900_000) throw new Error(RT.tooBig);
      this.setLive(r, messages);
      await this.d.save(r.chatId, messages, modelOf);
      if (!this.live(r)) return;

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
          const req = payload as Record<string, unknown>;
          if (!req || req.runId !== r.id || req.profileId !== profile.id || req.model !== model) throw new Error('Ungültige Modellanfrage.');
          await access();
          const screen = new StreamScreen();
          const answer = await this.d.complete(req, (e) => {
            if (e.runId === r.id && e.kind === 'delta' && typeof e.text === 'string' && this.live(r)) this.emit({ partialText: screen.add(e.text) });
          });
          if (!this.live(r)) throw new Error(RT.stopped);
          await access();
          if (screen.hit || containsCredentials(answer.message.content ?? '')) throw new Error(RT.credentialAnswer);
          this.emit({ partialText: '' });
          const msg: Record<string, unknown> = { role: 'assistant', content: answer.message.content ?? '' };
          if (answer.message.tool_calls?.length) msg.tool_calls = answer.message.tool_calls;
          return answer.usage ? { message: msg, usage: answer.usage } : { message: msg };
        },
        tool: async (payload) => {
          const call = checkToolCall(payload, { hasProject, terminal: ctx.terminal });
          await access();
          this.emit({ activity: call.call.function.name });
          const result = await this.tool(r, call.call.function.name, call.args);
          if (!this.live(r)) throw new Error(RT.stopped);
          await access();
          return result;
        },
        save: async (history) => {
          await access();
          await this.d.save(r.chatId, history as ChatMessage[], modelOf);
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
      if (!r.stopped) throw err;
    } finally {
      this.timers.clearInterval(timer);
      if (r.stopped && !this.error) this.error = r.reason ?? RT.stopped;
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
