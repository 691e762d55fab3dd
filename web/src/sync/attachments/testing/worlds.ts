// Stand-in disks and servers for the attachment sync's tests.
import { createHash } from 'node:crypto';
import { AttachmentSync } from '../attachmentSync';
import type { AttachmentDeps } from '../deps';
import type { LocalFile, ServerBlob } from '../plan';
import { RefusalMemory } from '../refusals';
import { ManualTimers } from '../../testing/standIn';
export const sha = (b: Uint8Array | string) => createHash('sha256').update(b).digest('hex');
export const enc = (s: string) => new TextEncoder().encode(s);
export const lf = (relPath: string, text: string): LocalFile => ({ relPath, sha256: sha(text), size: text.length });
export const blob = (id: string, relPath: string, text: string, docId?: string): ServerBlob => ({ id, relPath, sha256: sha(text), docId });

export function memStore() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
}

export function world(files: Record<string, string>, o: { refuse?: Record<string, number>; store?: ReturnType<typeof memStore>; noEtag?: boolean; partBytes?: number; putFileError?: string } = {}) {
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

export const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};
export const httpErr = (status: number, code: string) => Object.assign(new Error(code), { status, code });

/** A world whose server keeps file rows and takes extracted text. */
export function rowWorld(files: Record<string, string>, o: { oneStep?: boolean; registerError?: number; registerAs?: (a: { relPath: string; id?: string }) => string; texts?: Record<string, { status: string; chars: number; text?: string; sha?: string }>; textError?: number } = {}) {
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
export const treeFiles = (n: number) => Object.fromEntries(Array.from({ length: n }, (_, k) => [`docs/f${k}.pdf`, `pdf ${k}`]));
