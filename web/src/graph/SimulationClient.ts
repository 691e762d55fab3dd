// The page's side of the layout worker: sends the messages, checks what comes
// back, drops answers of an older generation, and gives up on a worker that fails.
import type { ForceSettings } from './forces';
import type { FromWorker, InitMessage, ToWorker } from './simCore';

export interface WorkerLike {
  postMessage(msg: unknown, transfer?: Transferable[]): void;
  terminate(): void;
  addEventListener(type: 'message' | 'error' | 'messageerror', fn: (e: Event) => void): void;
}

export interface SimulationEvents {
  positions(buf: Float32Array, alpha: number): void;
  settled(): void;
  // The worker is gone; the page takes over.
  failed(reason: string): void;
}

export class SimulationClient {
  private worker: WorkerLike | null;
  private generation = 0;
  private count = 0;

  constructor(create: () => WorkerLike, private readonly on: SimulationEvents) {
    const w = create();
    this.worker = w;
    w.addEventListener('message', (e) => this.receive((e as MessageEvent).data));
    w.addEventListener('error', (e) => {
      (e as Event).preventDefault?.();
      this.fail(`worker error: ${(e as ErrorEvent).message || 'script failed'}`);
    });
    w.addEventListener('messageerror', () => this.fail('a message could not be read'));
  }

  get alive() {
    return this.worker !== null;
  }

  init(msg: Omit<InitMessage, 'type' | 'generation'>): number {
    this.generation++;
    this.count = msg.nodes.length;
    this.send({ type: 'init', generation: this.generation, ...msg });
    return this.generation;
  }
  settings(settings: ForceSettings) {
    this.send({ type: 'settings', settings });
  }
  reheat(alpha: number) {
    this.send({ type: 'reheat', alpha });
  }
  fix(i: number, x: number, y: number) {
    this.send({ type: 'fix', i, x, y });
  }
  release(i: number) {
    this.send({ type: 'release', i });
  }
  stop() {
    this.send({ type: 'stop' });
  }
  dispose() {
    if (!this.worker) return;
    this.stop();
    this.worker.terminate();
    this.worker = null;
  }

  private send(msg: ToWorker) {
    try {
      this.worker?.postMessage(msg);
    } catch (err) {
      this.fail(`could not post ${msg.type}: ${String(err)}`);
    }
  }

  private receive(data: unknown) {
    if (!this.worker) return;
    const m = data as Partial<FromWorker> | null;
    if (!m || typeof m !== 'object' || typeof m.generation !== 'number' || (m.type !== 'positions' && m.type !== 'settled')) {
      this.fail('unreadable message');
      return;
    }
    if (m.generation !== this.generation) return;
    if (m.type === 'settled') {
      this.on.settled();
      return;
    }
    const buf = (m as { buf?: unknown }).buf;
    const alpha = (m as { alpha?: unknown }).alpha;
    if (!(buf instanceof Float32Array) || buf.length !== this.count * 2 || typeof alpha !== 'number') {
      this.fail('unreadable positions');
      return;
    }
    this.on.positions(buf, alpha);
  }

  private fail(reason: string) {
    if (!this.worker) return;
    this.worker.terminate();
    this.worker = null;
    console.warn('[graph] layout worker failed, arranging on the page instead:', reason);
    this.on.failed(reason);
  }
}
