// @vitest-environment node
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { freshTextState } from './freshState';

function yjsState(text: string, client: number) {
  const d = new Y.Doc();
  d.clientID = client;
  d.getText('content').insert(0, text);
  const out = { state: Y.encodeStateAsUpdate(d), stateVector: Y.encodeStateVector(d) };
  d.destroy();
  return out;
}

describe('a new document of one text, without a document', () => {
  // seeded texts of every kind of character, long and short, with clients of every varint length
  it.each([1, 2, 3, 4, 5, 6, 7, 8])('is the state Yjs gives it (seed %i)', (seed) => {
    let x = seed;
    const rand = () => ((x = (x * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    const pieces = ['a', 'Z', ' ', '\n', '\r\n', '#', '"', '\\', 'é', 'ß', '中', '😀', '👩‍💻', '\u0000', '\u2028', '\ud800', '\udfff', 'x'.repeat(200)];
    for (let k = 0; k < 40; k++) {
      const n = 1 + Math.floor(rand() * (k % 5 === 0 ? 3_000 : 40));
      let text = '';
      while (text.length < n) text += pieces[Math.floor(rand() * pieces.length)];
      const client = [0, 1, 127, 128, 16_383, 16_384, 2 ** 21, 2 ** 28, 2 ** 32 - 1][k % 9] ^ Math.floor(rand() * (k % 9 < 2 ? 1 : 100));
      const got = freshTextState(text, client >>> 0);
      const want = yjsState(text, client >>> 0);
      expect([...got.state], `seed ${seed}, text ${JSON.stringify(text.slice(0, 40))}, client ${client >>> 0}`).toEqual([...want.state]);
      expect([...got.stateVector]).toEqual([...want.stateVector]);
    }
  });
});
