// The first state of a new document that holds a text and nothing else, in
// the bytes Yjs gives it (update format 1): one client with one string item at
// clock 0 in the root text "content", and no deletions. A first upload needs
// one per note, and making, encoding and dropping a document for each costs
// the page more than reading the note.
const utf8 = new TextEncoder();
const CONTENT = utf8.encode('content');
// an item of string content, neither origin nor parent key: the parent follows as a root key
const STRING_ITEM = 4;

function varUint(out: number[], n: number) {
  while (n > 0x7f) {
    out.push(0x80 | (n & 0x7f));
    n = Math.floor(n / 128);
  }
  out.push(n);
}

/** A random client id, as a new document draws one. */
const newClientId = () => crypto.getRandomValues(new Uint32Array(1))[0];

/** The state and state vector of a new document of client `client` whose "content" text is `text` (not empty). */
export function freshTextState(text: string, client = newClientId()): { state: Uint8Array; stateVector: Uint8Array } {
  const bytes = utf8.encode(text);
  const head: number[] = [];
  varUint(head, 1);
  varUint(head, 1);
  varUint(head, client);
  varUint(head, 0);
  head.push(STRING_ITEM);
  varUint(head, 1);
  varUint(head, CONTENT.length);
  head.push(...CONTENT);
  varUint(head, bytes.length);
  const state = new Uint8Array(head.length + bytes.length + 1);
  state.set(head);
  state.set(bytes, head.length);
  // no deletions
  state[state.length - 1] = 0;
  const sv: number[] = [];
  varUint(sv, 1);
  varUint(sv, client);
  varUint(sv, text.length);
  return { state, stateVector: Uint8Array.from(sv) };
}
