// Copies of large open documents, fed with the same updates as the page's
// copies; encodes a copy's full state for a snapshot, or its text for a save, on request.
import * as Y from 'yjs';
import { insertAs } from './seedText';

type Message =
  | { id: number; op: 'apply'; update: Uint8Array }
  | { id: number; op: 'seed'; text: string; client: number }
  | { id: number; op: 'encode'; ask: number }
  | { id: number; op: 'text'; ask: number }
  | { id: number; op: 'drop' };

const docs = new Map<number, Y.Doc>();
const post = (m: unknown, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(m, transfer);

self.onmessage = async (e: MessageEvent<Message>) => {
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
  if (m.op === 'seed') {
    insertAs(doc, m.client, m.text);
    return;
  }
  if (m.op === 'text') {
    // The text as it is now: later updates queue behind this message and change it only after.
    const text = doc.getText('content').toString();
    const json = new Blob([JSON.stringify(text)]);
    const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
    const hash = Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
    post({ ask: m.ask, length: text.length, hash, json });
    return;
  }
  const snapshot = Y.encodeStateAsUpdate(doc);
  const stateVector = Y.encodeStateVector(doc);
  post({ ask: m.ask, snapshot, stateVector }, [snapshot.buffer, stateVector.buffer]);
};
