// The page's side of a runtime run: answers the runtime's requests one after
// another, mirrors its state and history, and stops it exactly once.
import type { EngineEvent } from '../ipc';
import { PREFIX_REACH, containsCredentials, redact, startsCredentials } from './credentials';
import { isUuid } from './uuid';
import { isRecord } from './records';

export const BT = {
  tooMany: 'Zu viele oder doppelte Tarnel-Anfragen.',
  stopped: 'Lauf angehalten.',
  saveTried: 'Der Abschluss-Save wurde bereits versucht.',
  withheld: 'Die Antwort enthält Anmeldedaten und wird zurückgehalten.',
  failed: 'Der Tarnel-Lauf ist fehlgeschlagen.',
  unknown: 'Unbekannte Tarnel-Anfrage.',
  badAccess: 'Ungültige Zugriffsanfrage.',
  requestFailed: 'Die Anfrage ist fehlgeschlagen.',
  notStopped: 'Der Tarnel-Prozess wurde nicht bestätigt beendet.',
  badHistory: 'Ungültiger Nachrichtenverlauf vom Tarnel.',
  historyTooLarge: 'Die Tarnel-Antwort überschreitet das Größenlimit.',
  badData: 'Die Tarnel-Antwort enthält ungültige Daten.',
  messageTooLarge: 'Eine Tarnel-Nachricht überschreitet das Größenlimit.',
  badToolCalls: 'Ungültige Werkzeugaufrufe vom Tarnel.',
  argumentsTooLarge: 'Werkzeugargumente überschreiten das Größenlimit.',
  badToolAnswer: 'Ungültige Werkzeugantwort vom Tarnel.',
  credentials: 'Anmeldedaten gehören in die Anbieter-Einstellungen und dürfen nicht im Chat stehen.',
} as const;
export const MAX_PENDING = 32;
export const MAX_MESSAGES = 1000;
export const MAX_CHAT_BYTES = 1_900_000;
export const MAX_CONTENT = 100_000;
export const MAX_ARGUMENTS = 32_000;
export const MAX_TOOL_CALLS = 16;

const KINDS = new Set(['request', 'state', 'messages', 'finished', 'failed']);
const OPERATIONS = new Set(['complete', 'tool', 'save', 'assertAccess']);
const ROLES = new Set(['system', 'user', 'assistant', 'tool']);
type Rec = Record<string, unknown>;
const isRec = isRecord;

/** Length in code points; a text no longer than `max` UTF-16 units never has more. */
export function withinChars(s: string, max: number): boolean {
  if (s.length <= max) return true;
  let n = 0;
  for (const _ of s) if (++n > max) return false;
  return true;
}

/** JSON size in bytes, or null when the value cannot be written as JSON. */
export function jsonBytes(v: unknown): number | null {
  try {
    const text = JSON.stringify(v);
    return typeof text === 'string' ? new TextEncoder().encode(text).length : null;
  } catch {
    return null;
  }
}

/** The texts a caller reports for each kind of fault in a history. */
export interface HistoryTexts {
  list: string; size: string; data: string; message: string; content: string;
  calls: string; args: string; answer: string; credentials: string;
}
const RUNTIME_TEXTS: HistoryTexts = {
  list: BT.badHistory, size: BT.historyTooLarge, data: BT.badData, message: BT.badHistory, content: BT.messageTooLarge,
  calls: BT.badToolCalls, args: BT.argumentsTooLarge, answer: BT.badToolAnswer, credentials: BT.credentials,
};

/** A chat history as the runtime or the page hands it over: limits, shapes, unique ids and no credentials. */
export function checkHistory(v: unknown, t: HistoryTexts = RUNTIME_TEXTS): Rec[] {
  if (!Array.isArray(v) || v.length > MAX_MESSAGES) throw new Error(t.list);
  const bytes = jsonBytes(v);
  if (bytes === null) throw new Error(t.data);
  if (bytes > MAX_CHAT_BYTES) throw new Error(t.size);
  const ids = new Set<string>();
  for (const m of v) {
    if (!isRec(m) || typeof m.id !== 'string' || !m.id || ids.has(m.id) || !ROLES.has(m.role as string)
      || typeof m.content !== 'string' || typeof m.createdAt !== 'string') throw new Error(t.message);
    ids.add(m.id);
    if (!withinChars(m.content, MAX_CONTENT)) throw new Error(t.content);
    if (containsCredentials(m.content)) throw new Error(t.credentials);
    if (m.tool_calls !== undefined) {
      const calls = m.tool_calls;
      if (m.role !== 'assistant' || !Array.isArray(calls) || calls.length > MAX_TOOL_CALLS) throw new Error(t.calls);
      const callIds = new Set<string>();
      for (const c of calls) {
        if (!isRec(c) || typeof c.id !== 'string' || !c.id || callIds.has(c.id) || c.type !== 'function' || !isRec(c.function)
          || typeof c.function.name !== 'string' || typeof c.function.arguments !== 'string') throw new Error(t.calls);
        callIds.add(c.id);
        if (!withinChars(c.function.arguments, MAX_ARGUMENTS)) throw new Error(t.args);
        if (containsCredentials(c.function.arguments)) throw new Error(t.credentials);
      }
    }
    if (m.tool_call_id !== undefined && (m.role !== 'tool' || typeof m.tool_call_id !== 'string' || !m.tool_call_id)) throw new Error(t.answer);
  }
  return v;
}

export interface BridgeDeps {
  subscribe(cb: (e: EngineEvent) => void): () => void;
  reply(runId: string, requestId: string, ok: boolean, value?: unknown, error?: string | null): Promise<unknown>;
  stop(runId: string): Promise<unknown>;
}
export interface BridgeHandlers {
  assertAccess(): Promise<void>;
  complete(payload: unknown): Promise<unknown>;
  tool(payload: unknown): Promise<unknown>;
  /** Saves the history; may answer the history it actually saved. */
  save(messages: unknown[]): Promise<unknown[] | void>;
  onState(s: { running?: boolean; partialText?: string; activity?: string; approval?: unknown }): void;
  onMessages(messages: unknown[]): void;
}

const textOf = (err: unknown, fallback: string) => redact((err instanceof Error ? err.message : typeof err === 'string' ? err : '') || fallback) || fallback;

/** Streaming text as shown: withheld as soon as it starts to hold a credential. */
export class StreamScreen {
  text = '';
  hit = false;
  private tail = '';
  add(delta: string): string {
    this.text += delta;
    if (!this.hit) {
      // Only the new text and enough before it to hold a prefix that began
      // there; scanning (or slicing) the whole answer made each delta cost all of it.
      const scan = this.tail + delta;
      if (startsCredentials(scan)) this.hit = true;
      this.tail = scan.slice(-PREFIX_REACH);
    }
    return this.hit ? BT.withheld : this.text;
  }
}

export class EngineBridge {
  private seen = new Set<string>();
  private pending = new Map<string, string>();
  private queue: EngineEvent[] = [];
  private working = false;
  private stopped = false;
  private stopCalled = false;
  private saveTaken = false;
  private finalSaved = false;
  private messages: unknown[] = [];
  private settle!: { ok(m: unknown[]): void; fail(e: Error): void };
  private settled = false;
  readonly done: Promise<unknown[]>;
  private off: () => void;

  constructor(private runId: string, private deps: BridgeDeps, private h: BridgeHandlers) {
    this.done = new Promise((ok, fail) => (this.settle = { ok, fail }));
    this.done.catch(() => {});
    this.off = deps.subscribe((e) => this.onEvent(e));
  }

  private end(result: { ok: unknown[] } | { fail: Error }) {
    if (this.settled) return;
    this.settled = true;
    this.off();
    if ('ok' in result) this.settle.ok(result.ok);
    else this.settle.fail(result.fail);
  }
  private failRun(text: string) {
    this.end({ fail: new Error(text) });
    void this.stopRuntime().catch(() => {});
  }
  private stopRuntime() {
    if (this.stopCalled) return Promise.resolve();
    this.stopCalled = true;
    return this.deps.stop(this.runId);
  }
  private history(v: unknown): unknown[] {
    return checkHistory(v);
  }

  private onEvent(e: EngineEvent) {
    if (!isRec(e) || e.runId !== this.runId || this.settled || !KINDS.has(e.kind)) return;
    switch (e.kind) {
      case 'request': {
        if (!isUuid(e.requestId) || !OPERATIONS.has(e.operation as string)) return;
        const id = e.requestId;
        if (this.seen.has(id) || this.pending.size >= MAX_PENDING) return this.failRun(BT.tooMany);
        this.seen.add(id);
        this.pending.set(id, e.operation ?? '');
        this.queue.push(e);
        void this.drain();
        return;
      }
      case 'state': {
        if (this.stopped) return;
        const p = isRec(e.payload) ? e.payload : {};
        const s: Parameters<BridgeHandlers['onState']>[0] = {};
        if (typeof p.running === 'boolean') s.running = p.running;
        if (typeof p.partialText === 'string') s.partialText = containsCredentials(p.partialText) ? BT.withheld : p.partialText;
        if (typeof p.activity === 'string') s.activity = redact(p.activity);
        if ('approval' in p) s.approval = p.approval;
        this.h.onState(s);
        return;
      }
      case 'messages':
      case 'finished': {
        if (this.stopped && !this.finalSaved) return;
        try {
          const history = this.history(e.payload);
          // After a stop the final save is what the chat keeps (it may hold more than the runtime knew).
          if (!this.stopped) this.messages = history;
        } catch (err) {
          return this.failRun(textOf(err, BT.failed));
        }
        this.h.onMessages(this.messages);
        if (e.kind === 'finished') this.end({ ok: this.messages });
        return;
      }
      case 'failed':
        this.end({ fail: new Error(textOf(e.payload, BT.failed)) });
    }
  }

  private async drain() {
    if (this.working) return;
    this.working = true;
    try {
      while (this.queue.length && !this.settled) await this.handle(this.queue.shift()!);
    } finally {
      this.working = false;
    }
  }

  private async answer(id: string, ok: boolean, value?: unknown, error?: string) {
    if (!this.pending.delete(id)) return;
    try {
      await this.deps.reply(this.runId, id, ok, value, ok ? null : redact(error || BT.requestFailed) || BT.requestFailed);
    } catch {
      this.failRun(BT.failed);
    }
  }

  private async handle(e: EngineEvent) {
    const id = e.requestId!;
    if (!this.pending.has(id)) return;
    try {
      if (this.stopped && e.operation !== 'save') throw new Error(BT.stopped);
      let value: unknown = null;
      switch (e.operation) {
        case 'assertAccess':
          if (e.payload !== null && e.payload !== undefined) throw new Error(BT.badAccess);
          await this.h.assertAccess();
          break;
        case 'complete': value = await this.h.complete(e.payload); break;
        case 'tool': value = await this.h.tool(e.payload); break;
        case 'save': {
          if (this.stopped) {
            if (this.saveTaken) throw new Error(BT.saveTried);
            this.saveTaken = true;
          }
          const checked = this.history(e.payload);
          const history = (await this.h.save(checked)) ?? checked;
          if (this.stopped) this.finalSaved = true;
          this.messages = history;
          this.h.onMessages(history);
          break;
        }
        default: throw new Error(BT.unknown);
      }
      await this.answer(id, true, value);
    } catch (err) {
      await this.answer(id, false, undefined, textOf(err, BT.failed));
    }
  }

  /** Stops the run: open requests other than the final save are refused, the runtime is stopped once. */
  async stop(): Promise<unknown[]> {
    if (this.stopped) return this.done;
    this.stopped = true;
    for (const [id, op] of [...this.pending]) if (op !== 'save') await this.answer(id, false, undefined, BT.stopped);
    this.queue = this.queue.filter((q) => q.operation === 'save');
    try {
      await this.stopRuntime();
      this.end({ ok: this.messages });
    } catch {
      this.end({ fail: new Error(BT.notStopped) });
    }
    return this.done;
  }
}
