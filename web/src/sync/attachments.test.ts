// @vitest-environment node
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { AttachmentSync, PERMISSION_NOTICE, RefusalMemory, planAttachments, type AttachmentDeps, type LocalFile, type ServerBlob } from './attachments';
import { ManualTimers } from './testing/standIn';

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
