// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { cutText } from './text';
import { rowWorld, settle, sha } from './testing/worlds';

describe('extracted text goes to the server', () => {
  const ok = { status: 'ok', chars: 5 };
  it.each([
    ['ok text of a sent file', ok, 1],
    ['extraction still pending', { status: 'pending', chars: 0 }, 0],
    ['no text in the file', { status: 'ok', chars: 0 }, 0],
    ['text of other bytes than any blob', { ...ok, sha: sha('elsewhere') }, 0],
  ])('%s', async (_, text, sent) => {
    const w = rowWorld({ 'docs/a.docx': 'a' }, { texts: { 'docs/a.docx': text } });
    await w.sync.reconcile();
    w.t.advance(800);
    await settle();
    // the index reporting the file again sends nothing twice
    w.sync.handleFilesIndexed(['docs/a.docx']);
    w.t.advance(800);
    await settle();
    expect(w.calls.texts).toHaveLength(sent);
  });

  it.each([
    ['404: no more text this session', 404, { asked: 1, refused: false }],
    ['403: refused in the memory, not asked again', 403, { asked: 2, refused: true }],
    ['409: not retried', 409, { asked: 2, refused: false }],
  ])('%s', async (_, status, want) => {
    const w = rowWorld({ 'docs/a.docx': 'a' }, { texts: { 'docs/a.docx': ok }, textError: status });
    await w.sync.reconcile();
    w.t.advance(800);
    await settle();
    const tries = async () => {
      w.sync.handleFilesIndexed(['docs/a.docx']);
      w.t.advance(800);
      await settle();
    };
    await tries();
    expect({ asked: w.calls.asked.length, refused: w.d.refusals.has(`text:${[...w.blobs.keys()][0]}`) }).toEqual(want);
  });

  it('refused text goes again once access changed', async () => {
    const w = rowWorld({ 'docs/a.docx': 'a' }, { texts: { 'docs/a.docx': ok }, textError: 403 });
    await w.sync.reconcile();
    w.t.advance(800);
    await settle();
    expect(w.calls.asked).toHaveLength(1);
    w.sync.forgetTextRefusals();
    w.t.advance(800);
    await settle();
    expect({ asked: w.calls.asked.length, refused: w.d.refusals.has(`text:${[...w.blobs.keys()][0]}`) }).toEqual({ asked: 2, refused: true });
  });

  it('a passing failure is tried at the next report', async () => {
    const w = rowWorld({ 'docs/a.docx': 'a' }, { texts: { 'docs/a.docx': ok }, textError: 500 });
    await w.sync.reconcile();
    w.t.advance(800);
    await settle();
    w.d.uploadText = async (id) => void w.calls.texts.push(id);
    w.sync.handleFilesIndexed(['docs/a.docx']);
    w.t.advance(800);
    await settle();
    expect(w.calls.texts).toHaveLength(1);
  });

  it('waits 800 ms after the last report, sends the first alone, then at most 6 at once', async () => {
    const files = Object.fromEntries(Array.from({ length: 13 }, (_, k) => [`docs/d${k}.docx`, `doc ${k}`]));
    const w = rowWorld(files, { oneStep: true, texts: Object.fromEntries(Object.keys(files).map((p) => [p, { status: 'ok', chars: 3 }])) });
    await w.sync.reconcile();
    w.t.advance(500);
    w.sync.handleFilesIndexed(['docs/d0.docx']);
    w.t.advance(799);
    await settle();
    expect(w.calls.asked).toEqual([]);
    w.t.advance(1);
    await settle();
    await settle();
    expect(w.calls.asked[0]).toBe('docs/d0.docx');
    expect(w.calls.texts).toHaveLength(13);
    expect(w.maxInFlight()).toBe(6);
  });

  it.each([
    ['short text stays whole', 'abc', 5, 'abc'],
    ['cut at the limit', 'abcdef', 4, 'abcd'],
    ['never inside a surrogate pair', 'abc😀', 4, 'abc'],
  ])('cutText: %s', (_, text, max, want) => {
    expect(cutText(text, max)).toBe(want);
  });
});
