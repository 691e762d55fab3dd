// How a note's document is filled from its file: one insert under a client of
// its own. The page's document, its copy off the page's thread and a state made
// again for a merge must come out the same, so all three fill it here.
import type * as Y from 'yjs';

export function insertAs(doc: Y.Doc, client: number, text: string, origin?: unknown) {
  const own = doc.clientID;
  doc.clientID = client;
  try {
    doc.transact(() => doc.getText('content').insert(0, text), origin);
  } finally {
    doc.clientID = own;
  }
}
