// A copy of a large note's document in a worker, fed with every update the
// page's copy gets, which encodes the full state for the bridge's snapshots:
// encoding a note of megabytes on the page's thread stalls typing.

export interface EncodedState {
  snapshot: Uint8Array;
  stateVector: Uint8Array;
}

export interface DocReplica {
  apply(update: Uint8Array): void;
  /** The state after every update applied before this call. */
  encode(): Promise<EncodedState>;
  close(): void;
}

let worker: Worker | null | undefined;
let nextId = 0;
let nextAsk = 0;
const asks = new Map<number, { ok: (s: EncodedState) => void; fail: (e: Error) => void }>();

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = typeof Worker === 'undefined' ? null : new Worker(new URL('./replica.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    worker = null;
  }
  worker?.addEventListener('message', (e: MessageEvent<EncodedState & { ask: number }>) => {
    const a = asks.get(e.data.ask);
    asks.delete(e.data.ask);
    a?.ok(e.data);
  });
  worker?.addEventListener('error', () => {
    // The bridges encode on the page again.
    for (const a of asks.values()) a.fail(new Error('the snapshot worker failed'));
    asks.clear();
    worker = null;
  });
  return worker;
}

/** A copy in the page's shared worker; null where workers are not available. */
export function workerReplica(): DocReplica | null {
  const w = theWorker();
  if (!w) return null;
  const id = ++nextId;
  return {
    // A view into a larger buffer (a loaded state) would send all of that buffer.
    apply: (update) => w.postMessage({ id, op: 'apply', update: update.byteLength === update.buffer.byteLength ? update : update.slice() }),
    encode: () =>
      new Promise((ok, fail) => {
        if (worker !== w) return fail(new Error('the snapshot worker failed'));
        const ask = ++nextAsk;
        asks.set(ask, { ok, fail });
        w.postMessage({ id, op: 'encode', ask });
      }),
    close: () => w.postMessage({ id, op: 'drop' }),
  };
}
