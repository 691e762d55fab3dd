// Binary command frames and the decoders of the two binary answers.
// Layout: u32 LE meta length, compact JSON meta (UTF-8), then the payloads.

const utf8 = new TextEncoder();
const utf8d = new TextDecoder('utf-8', { fatal: false });

export function buildFrame(meta: Record<string, unknown>, payloads: Uint8Array[] = []): Uint8Array {
  const m = utf8.encode(JSON.stringify(meta));
  let total = 4 + m.length;
  for (const p of payloads) total += p.length;
  const out = new Uint8Array(total);
  new DataView(out.buffer).setUint32(0, m.length, true);
  out.set(m, 4);
  let at = 4 + m.length;
  for (const p of payloads) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export interface DocStateFrame {
  snapshot: Uint8Array | null;
  updates: Uint8Array[];
  updateCount: number;
  lastUpdateId?: number;
}

export class FrameError extends Error {
  constructor(what: string) {
    super(`binary ipc: bad ${what}`);
    this.name = 'FrameError';
  }
}

function asBytes(buf: ArrayBuffer | Uint8Array): Uint8Array {
  return buf instanceof Uint8Array ? buf : new Uint8Array(buf);
}

const TAIL = 9;

// Every length is checked against what is left, and the updates must end
// before the 9-byte tail (when the frame is long enough to carry one).
export function decodeDocState(answer: ArrayBuffer | Uint8Array): DocStateFrame {
  const b = asBytes(answer);
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const need = (at: number, n: number, what: string) => {
    if (at + n > b.length) throw new FrameError(`DocStateFrame: ${what} runs past the end (${b.length} bytes)`);
  };
  need(0, 5, 'snapshot header');
  const hasSnapshot = b[0] === 1;
  const snapLen = dv.getUint32(1, true);
  need(5, snapLen, 'snapshot');
  const snapshot = hasSnapshot ? b.subarray(5, 5 + snapLen) : null;
  let at = 5 + snapLen;
  need(at, 4, 'update count');
  const count = dv.getUint32(at, true);
  at += 4;
  const updates: Uint8Array[] = [];
  for (let i = 0; i < count; i++) {
    need(at, 4, `length of update ${i}`);
    const len = dv.getUint32(at, true);
    at += 4;
    need(at, len, `update ${i}`);
    updates.push(b.subarray(at, at + len));
    at += len;
  }
  const out: DocStateFrame = { snapshot, updates, updateCount: count };
  if (b.length - at >= TAIL) {
    const t = b.length - TAIL;
    if (b[t] === 1) out.lastUpdateId = Number(dv.getBigInt64(t + 1, true));
  } else if (b.length - at !== 0) {
    throw new FrameError(`DocStateFrame: ${b.length - at} stray bytes overlap the tail`);
  }
  return out;
}

export interface StateVectorEntry {
  docId: string;
  stateVector: Uint8Array;
}

export function decodeStateVectors(answer: ArrayBuffer | Uint8Array): StateVectorEntry[] {
  const b = asBytes(answer);
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const need = (at: number, n: number, what: string) => {
    if (at + n > b.length) throw new FrameError(`StateVectorsFrame: ${what} runs past the end`);
  };
  need(0, 4, 'count');
  const count = dv.getUint32(0, true);
  let at = 4;
  const out: StateVectorEntry[] = [];
  for (let i = 0; i < count; i++) {
    need(at, 4, `id length ${i}`);
    const idLen = dv.getUint32(at, true);
    at += 4;
    need(at, idLen, `id ${i}`);
    const docId = utf8d.decode(b.subarray(at, at + idLen));
    at += idLen;
    need(at, 4, `vector length ${i}`);
    const svLen = dv.getUint32(at, true);
    at += 4;
    need(at, svLen, `vector ${i}`);
    out.push({ docId, stateVector: b.subarray(at, at + svLen) });
    at += svLen;
  }
  return out;
}

export function utf8Bytes(text: string): Uint8Array {
  return utf8.encode(text);
}
