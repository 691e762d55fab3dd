// The page's side of a runtime run: answers the runtime's requests one after
// another, mirrors its state and history, and stops it exactly once.
import type { EngineEvent } from '../ipc/types';
import { PREFIX_REACH, containsCredentials, redact, startsCredentials } from './credentials';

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
} as const;
export const MAX_PENDING = 32;

export interface BridgeDeps {
  subscribe(cb: (e: EngineEvent) => void): () => void;
  reply(runId: string, requestId: string, ok: boolean, value?: unknown, error?: string | null): Promise<unknown>;
  stop(runId: string): Promise<unknown>;
}
export interface BridgeHandlers {
  assertAccess(): Promise<void>;
  complete(payload: unknown): Promise<unknown>;
  tool(payload: unknown): Promise<unknown>;
  save(messages: unknown[]): Promise<void>;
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
    if (!Array.isArray(v) || v.length > 1000) throw new Error(BT.badHistory);
    return v;
  }

  private onEvent(e: EngineEvent) {
    if (e.runId !== this.runId || this.settled) return;
    switch (e.kind) {
      case 'request': {
        const id = e.requestId ?? '';
        if (!id || this.seen.has(id) || this.pending.size >= MAX_PENDING) return this.failRun(BT.tooMany);
        this.seen.add(id);
        this.pending.set(id, e.operation ?? '');
        this.queue.push(e);
        void this.drain();
        return;
      }
      case 'state': {
        if (this.stopped) return;
        const p = (e.payload ?? {}) as Record<string, unknown>;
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
          this.messages = this.history(e.payload);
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
          const history = this.history(e.payload);
          await this.h.save(history);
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
