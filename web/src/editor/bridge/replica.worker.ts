// Copies of large open documents, fed with the same updates as the page's
// copies; encodes a copy's full state for a snapshot on request.
import * as Y from 'yjs';

type Message = { id: number; op: 'apply'; update: Uint8Array } | { id: number; op: 'encode'; ask: number } | { id: number; op: 'drop' };

const docs = new Map<number, Y.Doc>();
self.onmessage = (e: MessageEvent<Message>) => {
  const m = e.data;
  let doc = docs.get(m.id);
  if (m.op === 'drop') {
    doc?.destroy();
    docs.delete(m.id);
    return;
  }
  if (!doc) docs.set(m.id, (doc = new Y.Doc()));
  if (m.op === 'apply') {
    Y.applyUpdate(doc, m.update);
    return;
  }
  const snapshot = Y.encodeStateAsUpdate(doc);
  const stateVector = Y.encodeStateVector(doc);
  (self as unknown as Worker).postMessage({ ask: m.ask, snapshot, stateVector }, [snapshot.buffer, stateVector.buffer]);
};
