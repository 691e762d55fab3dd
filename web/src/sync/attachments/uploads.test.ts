// @vitest-environment node
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { AttachmentSync, PERMISSION_NOTICE, RefusalMemory, cutText, planAttachments, type AttachmentDeps, type LocalFile, type ServerBlob } from './attachmentSync';
import { ManualTimers } from '../testing/standIn';

const sha = (b: Uint8Array | string) => createHash('sha256').update(b).digest('hex');
const enc = (s: string) => new TextEncoder().encode(s);
const lf = (relPath: string, text: string): LocalFile => ({ relPath, sha256: sha(text), size: text.length });
const blob = (id: string, relPath: string, text: string, docId?: string): ServerBlob => ({ id, relPath, sha256: sha(text), docId });

describe('planAttachments', () => {
  const bases: Record<string, string> = { r1: sha('old') };
  const opts = (ids: Record<string, string>, tomb: string[] = []) => ({
    docIdFor: (p: string) => ids[p] ?? null,
    baseFor: (id: string) => bases[id] ?? null,
    isTombstoned: (id: string) => tomb.includes(id),
  });
  it.each([
    ['same bytes: agreed', [lf('a.pdf', 'x')], [blob('b', 'a.pdf', 'x', 'r1')], { 'a.pdf': 'r1' }, { agreed: 1 }],
    ['changed here since the base: upload', [lf('a.pdf', 'new')], [blob('b', 'a.pdf', 'old', 'r1')], { 'a.pdf': 'r1' }, { toUpload: 1 }],
    ['changed there, here at base: replace quietly', [lf('a.pdf', 'old')], [blob('b', 'a.pdf', 'theirs', 'r1')], { 'a.pdf': 'r1' }, { replace: 'teammate-edit:false' }],
    ['changed both sides: replace, keep a copy', [lf('a.pdf', 'mine')], [blob('b', 'a.pdf', 'theirs', 'r1')], { 'a.pdf': 'r1' }, { replace: 'conflict:true' }],
    ['row deleted on the server: trash', [lf('a.pdf', 'x')], [], { 'a.pdf': 'r9' }, { toTrash: 1, toUpload: 0 }],
    ['renamed while closed: move, no upload', [lf('new/a.pdf', 'old')], [blob('b', 'a.pdf', 'old', 'r1')], {}, { toMove: 1, toUpload: 0, toDownload: 0 }],
    ['missing attachment: download', [], [blob('b', 'attachments/p.png', 'png')], {}, { toDownload: 1 }],
  ])('%s', (_, local, server, ids, want) => {
    const p = planAttachments(local, server, opts(ids, ['r9']));
    const got: Record<string, unknown> = {
      agreed: p.agreed.length,
      toUpload: p.toUpload.length,
      toTrash: p.toTrash.length,
      toMove: p.toMove.length,
      toDownload: p.toDownload.length,
      replace: p.toReplace.map((r) => `${r.reason}:${r.keepCopy}`)[0],
    };
    expect(got).toMatchObject(want);
  });
});

function memStore() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
}

function world(files: Record<string, string>, o: { refuse?: Record<string, number>; store?: ReturnType<typeof memStore>; noEtag?: boolean; partBytes?: number; putFileError?: string } = {}) {
  const t = new ManualTimers();
  const disk = new Map<string, Uint8Array>(Object.entries(files).map(([p, s]) => [p, enc(s)]));
  const blobs = new Map<string, ServerBlob>();
  const puts: string[] = [];
  const notices: string[] = [];
  const copies: string[] = [];
  const intents: string[] = [];
  let n = 0;
  const store = o.store ?? memStore();
  const err = (status: number, code: string) => Object.assign(new Error(code), { status, code });
  const d: AttachmentDeps = {
    isCurrent: () => true,
    refusals: new RefusalMemory(store, 'http://s|V|', () => t.now()),
    baseUrl: () => 'http://127.0.0.1:9',
    authHeaders: () => ({ authorization: 'Bearer T' }),
    listLocal: async () => [...disk].map(([relPath, b]) => ({ relPath, sha256: sha(b), size: b.length })),
    readLocal: async (p) => disk.get(p)!,
    writeLocal: async (p, b) => void disk.set(p, b),
    writeTreeLocal: async (p, b) => void disk.set(p, b),
    listServer: async () => [...blobs.values()],
    uploadServer: async () => ({}),
    downloadServer: async (id) => enc(`server ${id}`),
    createIntent: async (i) => {
      intents.push(String(i.relPath));
      const s = o.refuse?.[String(i.relPath)];
      if (s) throw err(s, s === 409 ? 'stale_base' : 'refused');
      if ([...blobs.values()].some((b) => b.sha256 === i.sha256)) return { deduped: true };
      const id = `b${++n}`;
      const partBytes = o.partBytes;
      return {
        upload: partBytes
          ? { kind: 'multipart', partBytes, uploadId: 'u', partsUrl: 'http://127.0.0.1:9/parts', completeUrl: `http://127.0.0.1:9/done/${id}`, parts: [] }
          : { kind: 'single', url: `http://127.0.0.1:9/put/${id}`, completeUrl: `http://127.0.0.1:9/done/${id}` },
        _meta: { id, relPath: i.relPath, sha256: i.sha256 },
      };
    },
    completeUpload: async (url) => {
      const id = url.split('/').pop()!;
      blobs.set(id, { id, relPath: pending.get(id)!.relPath, sha256: pending.get(id)!.sha256 });
      return {};
    },
    requestParts: async (_u, parts) => ({ parts: parts.map((partNumber) => ({ partNumber, url: `http://127.0.0.1:9/part/${partNumber}` })) }),
    downloadUrl: async (id) => ({ url: `http://127.0.0.1:9/blob/${id}`, direct: false }),
    fetchBytes: async (url) => enc(`server ${url.split('/').pop()}`),
    putBytes: async ({ url }) => (puts.push(url), { status: 200, etag: o.noEtag ? null : 'e' }),
    putFile: o.putFileError
      ? async () => {
          throw new Error(o.putFileError);
        }
      : undefined,
    knownFileId: () => null,
    rememberFileId: () => {},
    confirmFileBytes: () => {},
    fileBase: () => null,
    setFileBase: () => {},
    markMaterialized: () => {},
    keepLocalCopy: async (p) => (copies.push(p), `.context/trash/x/${p}`),
    removeLocal: async (p) => void disk.delete(p),
    isDeletePending: () => false,
    notify: (text) => void notices.push(text),
  };
  // the intent answer tells completion what it was for
  const pending = new Map<string, { relPath: string; sha256: string }>();
  const createIntent = d.createIntent!;
  d.createIntent = async (i) => {
    const a = await createIntent(i);
    const meta = a._meta as { id: string; relPath: string; sha256: string } | undefined;
    if (meta) pending.set(meta.id, meta);
    return a;
  };
  const sync = new AttachmentSync(d, { timers: t });
  return { sync, d, t, disk, blobs, puts, notices, copies, intents, store };
}

describe('AttachmentSync passes', () => {
  it('two files with one content send the bytes once', async () => {
    const w = world({ 'attachments/a.png': 'same', 'attachments/b.png': 'same' });
    await w.sync.reconcile();
    expect(w.puts).toHaveLength(1);
  });

  it('a 403 on images: one notice, then a 60 s wait before asking again', async () => {
    const w = world({ 'attachments/a.png': 'a', 'attachments/b.png': 'b' }, { refuse: { 'attachments/a.png': 403, 'attachments/b.png': 403 } });
    await w.sync.reconcile();
    expect(w.notices).toEqual([PERMISSION_NOTICE]);
    w.intents.length = 0;
    await w.sync.reconcile();
    expect(w.intents).toEqual([]);
    w.t.clock += 60_000;
    await w.sync.reconcile();
    expect(w.intents.sort()).toEqual(['attachments/a.png', 'attachments/b.png']);
    expect(w.notices).toHaveLength(1);
  });

  it('a change of access ends the 60 s wait at once', async () => {
    const w = world({ 'attachments/a.png': 'a' }, { refuse: { 'attachments/a.png': 403 } });
    await w.sync.reconcile();
    w.intents.length = 0;
    w.sync.recheckEmbedUploads();
    w.t.advance(400);
    await settle();
    expect(w.intents).toEqual(['attachments/a.png']);
  });

  it('a file without a row waits while a rename has not settled; a known one and an image do not', async () => {
    const w = world({ 'docs/new.pdf': 'n', 'docs/known.pdf': 'k', 'attachments/i.png': 'i' });
    let unsettled = true;
    w.d.isRenamePending = () => unsettled;
    w.d.knownFileId = (p) => (p === 'docs/known.pdf' ? 'r1' : null);
    await w.sync.reconcile();
    expect(w.intents.sort()).toEqual(['attachments/i.png', 'docs/known.pdf']);
    unsettled = false;
    await w.sync.reconcile();
    expect(w.intents).toContain('docs/new.pdf');
  });

  it('a 413 is remembered across a restart until retried', async () => {
    const w = world({ 'big.pdf': 'huge' }, { refuse: { 'big.pdf': 413 } });
    await w.sync.reconcile();
    const again = world({ 'big.pdf': 'huge' }, { refuse: { 'big.pdf': 413 }, store: w.store });
    await again.sync.reconcile();
    expect(again.intents).toEqual([]);
    await again.sync.retryFiles(['big.pdf']);
    expect(again.intents).toEqual(['big.pdf']);
  });

  it('a part without an ETag fails the upload; nothing completes', async () => {
    const w = world({ 'doc.pdf': 'x'.repeat(10) }, { partBytes: 4, noEtag: true });
    await w.sync.reconcile();
    expect(w.puts.length).toBeGreaterThan(0);
    expect(w.blobs.size).toBe(0);
  });

  it('multipart sends every range and completes', async () => {
    const w = world({ 'doc.pdf': 'x'.repeat(10) }, { partBytes: 4 });
    await w.sync.reconcile();
    expect(w.puts).toHaveLength(3);
    expect(w.blobs.size).toBe(1);
  });

  it('a stale base keeps a copy and takes the server’s version', async () => {
    const w = world({ 'doc.pdf': 'mine' }, { refuse: { 'doc.pdf': 409 } });
    w.blobs.set('s1', { id: 's1', relPath: 'other.pdf', sha256: sha('zzz') });
    // the server's current record for this path arrives with the refusal listing
    const listServer = w.d.listServer;
    let calls = 0;
    w.d.listServer = async () => (++calls > 1 ? [{ id: 's2', relPath: 'doc.pdf', sha256: sha('server s2') }] : listServer());
    await w.sync.reconcile();
    expect(w.copies).toEqual(['doc.pdf']);
    expect(new TextDecoder().decode(w.disk.get('doc.pdf'))).toBe('server s2');
  });

  it.each([
    ['direct URL', 'http://cdn.example/x', true, {}],
    ['own origin', 'http://127.0.0.1:9/api/blobs/x', false, { authorization: 'Bearer T' }],
    ['other origin, not direct', 'http://elsewhere.example/x', false, {}],
  ])('download headers: %s', (_, url, direct, want) => {
    expect(world({}).sync.headersFor(url, direct)).toEqual(want);
  });

  it.each([
    ['the bridge refusing the command switches to the page', 'Command upload_attachment not found', 1],
    ['another error mentioning “not found” does not', 'file not found on disk', 0],
  ])('%s', async (_, message, puts) => {
    const w = world({ 'attachments/a.png': 'a' }, { putFileError: message });
    await w.sync.reconcile();
    expect(w.puts).toHaveLength(puts);
  });
});

// ---- rows, extracted text, fetching named files

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};
const httpErr = (status: number, code: string) => Object.assign(new Error(code), { status, code });

/** A world whose server keeps file rows and takes extracted text. */
function rowWorld(files: Record<string, string>, o: { oneStep?: boolean; registerError?: number; registerAs?: (a: { relPath: string; id?: string }) => string; texts?: Record<string, { status: string; chars: number; text?: string; sha?: string }>; textError?: number } = {}) {
  const w = world(files);
  const rows = new Map<string, string>();
  const authored: string[] = [];
  const calls = { single: [] as string[], bulks: [] as number[], registers: [] as unknown[], texts: [] as string[], asked: [] as string[] };
  let inFlight = 0;
  let maxInFlight = 0;
  Object.assign(w.d, {
    filesWithBytes: () => !!o.oneStep,
    localFileIds: async () => new Map(Object.keys(files).map((p) => [p, `ix-${p}`])),
    knownFileId: (p: string) => rows.get(p) ?? null,
    rememberFileId: (p: string, id: string, x?: { authored?: boolean }) => {
      rows.set(p, id);
      if (x?.authored) authored.push(p);
    },
    forgetFileId: (p: string) => void rows.delete(p),
    registerFile: async (a: { relPath: string; id?: string }) => {
      calls.single.push(a.relPath);
      if (o.registerError) throw httpErr(o.registerError, 'nope');
      return { docId: o.registerAs?.(a) ?? `row-${a.relPath}`, status: 'created' };
    },
    registerFiles: async (items: Record<string, unknown>[]) => {
      calls.bulks.push(items.length);
      return items.map((i) => ({ relPath: i.relPath, id: `row-${i.relPath}`, status: 'created' }));
    },
    moveFileId: (a: string, b: string) => {
      const id = rows.get(a);
      rows.delete(a);
      if (id) rows.set(b, id);
    },
    fileText: async (p: string) => {
      calls.asked.push(p);
      const t = o.texts?.[p];
      return t ? { sha256: t.sha ?? sha(files[p]), status: t.status, chars: t.chars, text: t.text ?? 'words' } : null;
    },
    uploadText: async (blobId: string) => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise((r) => setImmediate(r));
      inFlight--;
      if (o.textError) throw httpErr(o.textError, 'x');
      calls.texts.push(blobId);
    },
  });
  const createIntent = w.d.createIntent!;
  w.d.createIntent = async (i) => {
    calls.registers.push(i.register ?? null);
    const a = await createIntent(i);
    return i.register ? { ...a, file: { id: `row1-${(i.register as { relPath: string }).relPath}`, status: 'created' } } : a;
  };
  const completeUpload = w.d.completeUpload;
  w.d.completeUpload = async (url, body) => ({ ...(await completeUpload(url, body)), blobId: url.split('/').pop() });
  return { ...w, rows, authored, calls, maxInFlight: () => maxInFlight };
}
const treeFiles = (n: number) => Object.fromEntries(Array.from({ length: n }, (_, k) => [`docs/f${k}.pdf`, `pdf ${k}`]));

describe('tree files get server rows before their bytes', () => {
  it.each([
    ['one step with the bytes where the server offers it', 3, true, { single: 0, bulks: [], oneStep: 3 }],
    ['a few without it: one registration each', 3, false, { single: 3, bulks: [], oneStep: 0 }],
    ['25 or more: in bulk', 25, false, { single: 0, bulks: [25], oneStep: 0 }],
    ['more than 200: bulks of 200', 450, false, { single: 0, bulks: [200, 200, 50], oneStep: 0 }],
  ])('%s', async (_, n, oneStep, want) => {
    const w = rowWorld({ ...treeFiles(n), 'attachments/p.png': 'png' }, { oneStep });
    await w.sync.reconcile();
    expect({ single: w.calls.single.length, bulks: w.calls.bulks, oneStep: w.calls.registers.filter(Boolean).length }).toEqual(want);
    // every tree file has its row, authored here; the attachment none
    expect(w.rows.size).toBe(n);
    expect(w.authored).toHaveLength(n);
    expect(w.rows.has('attachments/p.png')).toBe(false);
    if (oneStep) expect(w.calls.registers[0]).toEqual({ docId: 'ix-docs/f0.pdf', relPath: 'docs/f0.pdf' });
  });

  it.each([
    ['a 403 refuses the row for this path until retried', 403, 1],
    ['a 500 tries again next pass', 500, 2],
  ])('%s', async (_, status, asked) => {
    const w = rowWorld({ 'docs/a.pdf': 'a', 'docs/b.pdf': 'b' }, { registerError: status });
    await w.sync.reconcile();
    // the bytes went anyway, without a row
    expect(w.blobs.size).toBe(2);
    w.blobs.clear();
    await w.sync.reconcile();
    expect(w.calls.single.filter((p) => p === 'docs/a.pdf')).toHaveLength(asked);
    w.blobs.clear();
    await w.sync.retryFiles(['docs/a.pdf']);
    expect(w.calls.single.filter((p) => p === 'docs/a.pdf')).toHaveLength(asked + 1);
  });

  it.each([
    ['the server keeps the row: it moves here', 'r1', { 'new/a.pdf': 'r1' }],
    ['the server answers another row: left as it was', 'r7', { 'a.pdf': 'r1' }],
  ])('renamed while closed — %s', async (_, answer, rows) => {
    const w = rowWorld({ 'new/a.pdf': 'old' }, { registerAs: () => answer });
    w.rows.set('a.pdf', 'r1');
    w.d.fileBase = (id) => (id === 'r1' ? sha('old') : null);
    w.blobs.set('b1', blob('b1', 'a.pdf', 'old', 'r1'));
    await w.sync.reconcile();
    expect(w.calls.single).toEqual(['new/a.pdf']);
    expect(Object.fromEntries(w.rows)).toEqual(rows);
    // never sent again, never fetched back to the old path
    expect([w.intents, w.disk.has('a.pdf')]).toEqual([[], false]);
  });

  it('file states: queued while the pass plans, synced once sent, error when the content is refused for good', async () => {
    const w = rowWorld({ 'docs/a.pdf': 'a', 'docs/big.pdf': 'big' });
    const createIntent = w.d.createIntent!;
    w.d.createIntent = async (i) => {
      if (i.relPath === 'docs/big.pdf') throw httpErr(413, 'too_large');
      return createIntent(i);
    };
    const seen: Record<string, string | null>[] = [];
    w.d.onFileStates = (p) => void seen.push(p);
    await w.sync.reconcile();
    expect(seen[0]).toEqual({ 'docs/a.pdf': 'queued', 'docs/big.pdf': 'queued' });
    expect(Object.assign({}, ...seen)).toEqual({ 'docs/a.pdf': 'synced', 'docs/big.pdf': 'error' });
    expect(w.sync.failedPaths()).toEqual(['docs/big.pdf']);
    w.sync.stop();
    expect(seen.at(-1)).toEqual({ 'docs/a.pdf': null, 'docs/big.pdf': null });
  });
});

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

describe('downloadMissing', () => {
  it('fetches the named files, skips those on disk and lists every path it could not fetch', async () => {
    const w = rowWorld({ 'docs/here.pdf': 'here' });
    w.blobs.set('b1', blob('b1', 'docs/a.pdf', 'server b1', 'r1'));
    w.blobs.set('b2', blob('b2', 'docs/broken.pdf', 'x'));
    w.blobs.set('b3', blob('b3', 'docs/here.pdf', 'older'));
    w.d.fetchBytes = async (url) => {
      if (url.endsWith('b2')) throw new Error('the network went away');
      return enc(`server ${url.split('/').pop()}`);
    };
    const err = await w.sync.downloadMissing(['docs/a.pdf', 'docs/here.pdf', 'docs/gone.pdf', 'docs/broken.pdf']).catch((e: Error) => e);
    expect((err as Error).message.split('\n').sort()).toEqual([
      'docs/broken.pdf: the network went away',
      'docs/gone.pdf: no downloadable copy is available. Check access or ask the owner to upload it again.',
    ]);
    expect(new TextDecoder().decode(w.disk.get('docs/a.pdf'))).toBe('server b1');
    expect(new TextDecoder().decode(w.disk.get('docs/here.pdf'))).toBe('here');
    expect(w.rows.get('docs/a.pdf')).toBe('r1');
  });

  it.each([
    ['the vault changed', false, 'The open vault changed. Reopen Health and try again.'],
    ['a pass runs', true, 'Files are syncing. Wait for this pass to finish, then try again.'],
  ])('refused while %s', async (_, current, message) => {
    const w = rowWorld({});
    w.d.isCurrent = () => current;
    let release!: () => void;
    w.d.listServer = () => new Promise((r) => (release = () => r([])));
    const pass = w.sync.reconcile();
    await expect(w.sync.downloadMissing(['docs/a.pdf'])).rejects.toThrow(message);
    release?.();
    await pass;
  });

  it('a teammate’s deletion sets the file aside and forgets its row', async () => {
    const w = rowWorld({ 'docs/a.pdf': 'a' });
    w.rows.set('docs/a.pdf', 'r1');
    w.d.listFileTombstones = async () => ['r1'];
    await w.sync.reconcile();
    expect([w.copies, w.disk.has('docs/a.pdf'), w.rows.has('docs/a.pdf'), w.intents]).toEqual([['docs/a.pdf'], false, false, []]);
  });
});
