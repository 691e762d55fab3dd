// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  decodeServerFrame,
  decodeUpdateFrame,
  decodeVoiceFrame,
  encodeHello,
  encodeUpdateFrame,
  encodeVoiceFrame,
  bytesToBase64,
  safeColor,
  safeName,
  socketUrl,
  CLIENT_CAPS,
} from './syncCodec';
import { presenceColor } from '../ipc/avatar';

const j = (o: unknown) => JSON.stringify(o);
const ids = (n: number) => Array.from({ length: n }, (_, i) => `d${i}`);

describe('server text frames', () => {
  it.each([
    ['ready keeps only non-empty texts', { t: 'ready', empty: ['a', '', 3] }, { t: 'ready', empty: ['a'] }],
    ['ready drops an empty list and non-true flags', { t: 'ready', empty: [], emptyTruncated: 'yes', behindTruncated: true }, { t: 'ready', behindTruncated: true }],
    ['revoked of 2,000 ids', { t: 'revoked', docIds: ids(2000) }, { t: 'revoked', docIds: ids(2000) }],
    ['revoked of 2,001 ids', { t: 'revoked', docIds: ids(2001) }, null],
    ['revoked with an empty id', { t: 'revoked', docIds: ['a', ''] }, null],
    ['brake held with bad until and fractional count', { t: 'brake', held: true, until: -1, count: 3.7 }, { t: 'brake', held: true, count: 3 }],
    ['brake released carries nothing', { t: 'brake', held: false, until: 5, count: 2 }, { t: 'brake', held: false }],
    ['brake without held', { t: 'brake', until: 5 }, null],
    ['version of 64 characters', { t: 'version-available', version: 'v'.repeat(64) }, { t: 'version-available', version: 'v'.repeat(64) }],
    ['version of 65 characters', { t: 'version-available', version: 'v'.repeat(65) }, null],
    ['invitation defaults', { t: 'invitation', invitationId: 'i1', orgId: 5, role: '' }, { t: 'invitation', invitationId: 'i1', orgId: '', orgName: '', inviterName: '', role: 'member' }],
    ['invitation without id', { t: 'invitation', orgId: 'o' }, null],
    ['member-removed with an odd reason', { t: 'member-removed', orgId: 'o', userId: 'u', reason: 'kicked' }, null],
    ['presence with absent docId', { t: 'presence', userId: 'u', name: 'N', color: '#fff', status: 'online' }, { t: 'presence', userId: 'u', docId: null, name: 'N', color: '#fff', status: 'online' }],
    ['presence with unsafe name and colour', { t: 'presence', userId: 'u', docId: 'd', name: 'A\u0000B', color: 'red;x', status: 's' }, { t: 'presence', userId: 'u', docId: 'd', name: 'AB', color: presenceColor('u'), status: 's' }],
    ['presence missing status', { t: 'presence', userId: 'u', docId: null, name: 'N', color: '#fff' }, null],
    ['rejected for another reason', { t: 'rejected', docId: 'd', reason: 'other' }, null],
    ['registry meta only when true', { t: 'registry', meta: 1 }, { t: 'registry' }],
    ['org logo null kept', { t: 'org', name: 'X', logo: null }, { t: 'org', name: 'X', logo: null }],
    ['unknown frame', { t: 'shiny' }, null],
    ['not an object', [1, 2], null],
  ])('%s', (_name, frame, want) => {
    expect(decodeServerFrame(j(frame))).toEqual(want);
  });

  it('drops text that is not JSON and recognises appearance by type', () => {
    expect(decodeServerFrame('{nope')).toBeNull();
    expect(decodeServerFrame(j({ type: 'appearance-changed', orgId: 'o' }))).toMatchObject({ t: 'appearance-changed', orgId: 'o' });
  });

  it('hello keeps its member order', () => {
    const text = encodeHello({ token: 'k', manifest: {}, priority: [], origin: 'c', caps: CLIENT_CAPS });
    expect(Object.keys(JSON.parse(text))).toEqual(['t', 'token', 'manifest', 'priority', 'origin', 'caps']);
  });
});

describe('binary frames', () => {
  it.each([
    ['two bytes of length 0', [0, 0], { docId: '', update: [] }],
    ['length beyond the bytes', [0, 5, 97, 98], null],
    ['one byte', [0], null],
    ['id and update', [0, 1, 97, 9, 8], { docId: 'a', update: [9, 8] }],
  ])('update frame: %s', (_n, bytes, want) => {
    const got = decodeUpdateFrame(new Uint8Array(bytes));
    expect(got && { docId: got.docId, update: Array.from(got.update) }).toEqual(want);
  });

  it('round-trips an update frame', () => {
    const f = decodeUpdateFrame(encodeUpdateFrame('dé', new Uint8Array([1, 2, 3])));
    expect(f?.docId).toBe('dé');
  });

  it.each([
    ['with u', { s: 'x', n: 0, u: 'u1', fmt: 'pcm16', sr: 16000 }, true],
    ['without u', { s: 'x', n: 0 }, false],
    ['negative n', { s: 'x', n: -1, u: 'u' }, false],
    ['fractional n', { s: 'x', n: 1.5, u: 'u' }, false],
  ])('voice frame %s', (_n, header, ok) => {
    const got = decodeVoiceFrame(encodeVoiceFrame(header as never, new Uint8Array([1, 0])));
    expect(got !== null).toBe(ok);
  });

  it('final voice frame has f = 1 and no audio; a cut header is dropped', () => {
    const bytes = encodeVoiceFrame({ s: 'x', n: 4, f: 1, u: 'u' }, new Uint8Array());
    expect(decodeVoiceFrame(bytes)).toEqual({ header: { s: 'x', n: 4, f: 1, u: 'u' }, audio: new Uint8Array() });
    expect(decodeVoiceFrame(bytes.subarray(0, bytes.length - 2))).toBeNull();
  });

  it('base64 of bytes', () => {
    expect(bytesToBase64(new Uint8Array([255, 1]))).toBe('/wE=');
  });
});

describe('addresses and display values', () => {
  it.each([
    ['https://h.example/base/', '/vault-sync', 'wss://h.example/base/vault-sync'],
    ['http://127.0.0.1:5000', '/sync', 'ws://127.0.0.1:5000/sync'],
    ['not a url', '/sync', null],
  ])('%s', (base, path, want) => expect(socketUrl(base, path)).toBe(want));

  it.each([
    ['#abc', '#abc'],
    ['#A0b1C2', '#A0b1C2'],
    ['red', null],
    ['#abcd', null],
    ['#fff;background:url(x)', null],
  ])('colour %s', (c, want) => expect(safeColor(c)).toBe(want));

  it('names lose control characters and stop at 64', () => {
    expect(safeName('a\u0000b\nc')).toBe('abc');
    expect(safeName('x'.repeat(80))).toHaveLength(64);
    expect(safeName(42)).toBe('');
  });
});
