// A copy of a large note's document in a worker, fed with every update the
// page's copy gets, which encodes the full state for the bridge's snapshots:
// encoding a note of megabytes on the page's thread stalls typing.

export interface EncodedState {
  snapshot: Uint8Array;
  stateVector: Uint8Array;
}

/** A copy's text for a save: its length, SHA-256 and JSON string, made off the page's thread. */
export interface ReplicaText {
  length: number;
  hash: string;
  json: Blob;
}

export interface DocReplica {
  apply(update: Uint8Array): void;
  /** Fills the empty copy with `text` as `client`'s insert, as the note's own document was filled. */
  seed?(text: string, client: number): void;
  /** The state after every update applied before this call. */
  encode(): Promise<EncodedState>;
  /** The text after every update applied before this call. */
  text?(): Promise<ReplicaText>;
  close(): void;
}

let worker: Worker | null | undefined;
let nextId = 0;
let nextAsk = 0;
const asks = new Map<number, { ok: (s: never) => void; fail: (e: Error) => void }>();

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = typeof Worker === 'undefined' ? null : new Worker(new URL('./replica.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    worker = null;
  }
  worker?.addEventListener('message', (e: MessageEvent<{ ask: number }>) => {
    const a = asks.get(e.data.ask);
    asks.delete(e.data.ask);
    a?.ok(e.data as never);
  });
  worker?.addEventListener('error', () => {
    // The bridges encode on the page again.
    for (const a of asks.values()) a.fail(new Error('the snapshot worker failed'));
    asks.clear();
    worker = null;
  });
  return worker;
}

function ask<T>(w: Worker, id: number, op: 'encode' | 'text'): Promise<T> {
  return new Promise((ok, fail) => {
    if (worker !== w) return fail(new Error('the snapshot worker failed'));
    const ask = ++nextAsk;
    asks.set(ask, { ok: ok as (s: never) => void, fail });
    w.postMessage({ id, op, ask });
  });
}

/** A copy in the page's shared worker; null where workers are not available. */
export function workerReplica(): DocReplica | null {
  const w = theWorker();
  if (!w) return null;
  const id = ++nextId;
  return {
    // A view into a larger buffer (a loaded state) would send all of that buffer: its own copy goes,
    // handed over rather than copied once more.
    apply: (update) => {
      if (update.byteLength === update.buffer.byteLength) return w.postMessage({ id, op: 'apply', update });
      const own = update.slice();
      w.postMessage({ id, op: 'apply', update: own }, [own.buffer]);
    },
    seed: (text, client) => w.postMessage({ id, op: 'seed', text, client }),
    encode: () => ask<EncodedState>(w, id, 'encode'),
    text: () => ask<ReplicaText>(w, id, 'text'),
    close: () => w.postMessage({ id, op: 'drop' }),
  };
}
