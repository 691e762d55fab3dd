import { describe, expect, it, vi, beforeEach } from 'vitest';
import { buildFrame, decodeDocState, decodeStateVectors } from './frames';
import { bootstrapFrame, isDocumentsDenied, documentsDeniedText, isVaultMismatch } from './commands';
import { installBridge } from '../testing/harness';

const u32 = (v: number) => [v & 255, (v >> 8) & 255, (v >> 16) & 255, (v >>> 24) & 255];
const i64 = (v: number) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigInt64(0, BigInt(v), true);
  return [...b];
};
const meta = (frame: Uint8Array) => {
  const len = new DataView(frame.buffer).getUint32(0, true);
  return { len, json: JSON.parse(new TextDecoder().decode(frame.subarray(4, 4 + len))), rest: frame.subarray(4 + len) };
};

describe('binary command frame', () => {
  it.each([
    ['no payloads', { docId: 'a', expectedEpoch: null }, [], 0],
    ['one payload', { relPath: 'x.png', expectedEpoch: 3 }, [new Uint8Array([1, 2, 3])], 3],
    ['two payloads back to back', { snapshotLen: 2 }, [new Uint8Array([9, 8]), new Uint8Array([7])], 3],
  ])('%s: exact size, meta first', (_n, m, payloads, tail) => {
    const f = buildFrame(m, payloads);
    const { len, json, rest } = meta(f);
    expect(f.length).toBe(4 + len + tail);
    expect(json).toEqual(m);
    expect([...rest]).toEqual(payloads.flatMap((p) => [...p]));
  });

  it('keeps meta keys in the order written', () => {
    const f = buildFrame({ docId: 'd', expectedEpoch: 1, snapshotLen: 0, upTo: null });
    expect(new TextDecoder().decode(f.subarray(4, 4 + meta(f).len))).toBe('{"docId":"d","expectedEpoch":1,"snapshotLen":0,"upTo":null}');
  });

  it('bootstrap lengths count UTF-8 bytes', () => {
    const f = bootstrapFrame([{ docId: 'd', relPath: 'ä.md', content: 'Grüße ✓', snapshot: new Uint8Array(2), stateVector: new Uint8Array(1) }], 5);
    const { json, rest } = meta(f);
    expect(json.entries[0].contentLen).toBe(new TextEncoder().encode('Grüße ✓').length);
    expect(json.entries[0].contentLen).toBeGreaterThan('Grüße ✓'.length);
    expect(rest.length).toBe(json.entries[0].contentLen + 3);
  });
});

describe('DocStateFrame', () => {
  const frame = (parts: number[][]) => new Uint8Array(parts.flat());
  it.each([
    ['snapshot, two updates, last id', frame([[1], u32(2), [5, 6], u32(2), u32(1), [7], u32(0), [1], i64(42)]),
      { snapshot: [5, 6], updates: [[7], []], last: 42 }],
    ['flag 0 skips the snapshot bytes', frame([[0], u32(3), [1, 2, 3], u32(0), [1], i64(7)]),
      { snapshot: null, updates: [], last: 7 }],
    ['tail flag other than 1 gives no id', frame([[1], u32(0), u32(0), [2], i64(7)]),
      { snapshot: [], updates: [], last: undefined }],
    ['no tail at all', frame([[0], u32(0), u32(0)]), { snapshot: null, updates: [], last: undefined }],
    ['negative id as a number', frame([[0], u32(0), u32(0), [1], i64(-3)]), { snapshot: null, updates: [], last: -3 }],
  ])('%s', (_n, bytes, want) => {
    const d = decodeDocState(bytes);
    expect(d.snapshot === null ? null : [...d.snapshot]).toEqual(want.snapshot);
    expect(d.updates.map((u) => [...u])).toEqual(want.updates);
    expect(d.updateCount).toBe(want.updates.length);
    expect(d.lastUpdateId).toBe(want.last);
  });

  it('views share the answer buffer', () => {
    const bytes = frame([[1], u32(1), [9], u32(1), u32(1), [8], [1], i64(1)]);
    const d = decodeDocState(bytes.buffer);
    expect(d.snapshot!.buffer).toBe(bytes.buffer);
    expect(d.updates[0].buffer).toBe(bytes.buffer);
  });

  it.each([
    ['empty', frame([])],
    ['short header', frame([[1], [0, 0]])],
    ['snapshot longer than the frame', frame([[1], u32(100), [1, 2]])],
    ['missing update count', frame([[0], u32(0)])],
    ['update longer than the frame', frame([[0], u32(0), u32(1), u32(50), [1]])],
    ['count larger than the updates', frame([[0], u32(0), u32(3), u32(1), [1]])],
    ['updates run into the tail', frame([[0], u32(0), u32(0), [1], [0, 0, 0]])],
  ])('refuses a bad frame: %s', (_n, bytes) => {
    expect(() => decodeDocState(bytes)).toThrow(/binary ipc: bad DocStateFrame/);
  });
});

describe('StateVectorsFrame', () => {
  it('decodes entries in frame order; count 0 is empty', () => {
    const id = [...new TextEncoder().encode('doc-ä')];
    const f = new Uint8Array([...u32(2), ...u32(id.length), ...id, ...u32(2), 1, 2, ...u32(1), 0x61, ...u32(0)]);
    const out = decodeStateVectors(f);
    expect(out.map((x) => [x.docId, [...x.stateVector]])).toEqual([['doc-ä', [1, 2]], ['a', []]]);
    expect(decodeStateVectors(new Uint8Array(u32(0)))).toEqual([]);
  });
  it('refuses a truncated frame', () => {
    expect(() => decodeStateVectors(new Uint8Array([...u32(1), ...u32(5), 1]))).toThrow(/StateVectorsFrame/);
  });
});

describe('refusal tests', () => {
  it.each([
    ['vault-mismatch: expected 3, open 4', true],
    [new Error('vault-mismatch: expected 3, open 4'), true],
    [{ message: 'vault-mismatch' }, true],
    ['vault_mismatch: the open vault changed', false],
    ['binary ipc: vault-mismatch', false],
    [null, false],
  ])('isVaultMismatch(%o) = %s', (err, want) => {
    expect(isVaultMismatch(err)).toBe(want);
  });
  it.each([
    ['documents_denied: no access', true, 'no access'],
    [new Error('documents_denied: x'), true, 'x'],
    ['oauth: documents_denied: x', false, 'oauth: documents_denied: x'],
    [42, false, '42'],
  ])('documents denied %o', (err, is, text) => {
    expect(isDocumentsDenied(err)).toBe(is);
    expect(documentsDeniedText(err)).toBe(text);
  });
});

describe('wrappers', () => {
  const calls: [string, unknown][] = [];
  beforeEach(() => {
    calls.length = 0;
    installBridge(async (c: string, a: unknown) => {
      calls.push([c, a]);
      return c === 'detect_agents' ? [] : null;
    });
  });
  it('send optional keys as null and keys in order', async () => {
    const c = await import('./commands');
    await c.writeNote('a.md', 'x');
    await c.createNote('', 'Untitled');
    await c.uploadAttachment('a.png', 'https://s/u');
    expect(calls.map(([n, a]) => [n, Object.keys(a as object), Object.values(a as object)])).toEqual([
      ['write_note', ['path', 'content', 'expectedEpoch', 'docId', 'expectedSha'], ['a.md', 'x', null, null, null]],
      ['create_note', ['parent', 'name', 'expectedEpoch'], ['', 'Untitled', null]],
      ['upload_attachment', ['relPath', 'url', 'method', 'headers', 'range', 'expectedEpoch'], ['a.png', 'https://s/u', 'PUT', {}, null, null]],
    ]);
  });
  it('detect_agents is asked once per page', async () => {
    const c = await import('./commands');
    await Promise.all([c.detectAgents(), c.detectAgents()]);
    await c.detectAgents();
    expect(calls.filter(([n]) => n === 'detect_agents').length).toBe(1);
  });
  it('events without their lists reach subscribers as empty lists', async () => {
    const c = await import('./commands');
    const got: unknown[] = [];
    (window.__QUILL__!.listen as ReturnType<typeof vi.fn>).mockImplementation(async (_e: string, cb: (x: unknown) => void) => {
      cb({ event: _e, payload: {} });
      return () => {};
    });
    await c.onFilesChanged((x) => got.push(x));
    await c.onFilesIndexed((x) => got.push(x));
    expect(got).toEqual([[], []]);
  });
});
