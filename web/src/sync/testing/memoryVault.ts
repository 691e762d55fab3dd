// An in-memory collaboration server and vault disk behind the registry, for
// the registry's own tests.
import { createHash } from 'node:crypto';
import type { TreeNode } from '../../ipc/types';
import { ApiError } from '../../server/errors';
import type { RegistryApi, RegistryDisk, RegistryHost } from '../registry';
import type { StateVector } from '../planner';

type Json = Record<string, unknown>;
export const sha = (t: string) => createHash('sha256').update(t, 'utf8').digest('hex');

export class MemoryServer {
  notes = new Map<string, { path: string; createdBy: string }>();
  folders = new Map<string, string>();
  noteTombstones = new Set<string>();
  folderTombstones = new Set<string>();
  refuse = new Map<string, { status: number; code: string }>();
  calls: string[] = [];
  extraNotes: Json[] = [];
  /** Batch answers by path, in place of a plain create; null leaves the item unanswered. */
  answers = new Map<string, Json | null>();
  batched = true;
  private n = 0;
  constructor(public user = 'u1') {}
  id(prefix: string) {
    return `${prefix}${++this.n}`;
  }
  api(): RegistryApi {
    const fail = (key: string) => {
      const r = this.refuse.get(key);
      if (r) throw new ApiError(r.status, r.code, { code: r.code });
    };
    return {
      listVaults: async () => [{ id: 'V', organizationId: 'O' }],
      createVault: async () => ({ id: 'V' }),
      listFolderRegistry: async () => ({
        folders: [...this.folders].map(([id, path]) => ({ id, path })),
        tombstones: [...this.folderTombstones],
      }),
      listNoteRegistryPaged: async () => ({
        notes: [...[...this.notes].map(([id, n]) => ({ id, relPath: n.path, createdBy: n.createdBy })), ...this.extraNotes],
        tombstones: [...this.noteTombstones],
      }),
      createFolder: async (b) => {
        this.calls.push(`createFolder ${b.path}`);
        fail(`folder ${b.path}`);
        const id = this.id('f');
        this.folders.set(id, String(b.path));
        return { id };
      },
      updateFolder: async (id, p) => {
        this.calls.push(`updateFolder ${id} ${p.path}`);
        const old = this.folders.get(id)!;
        this.folders.set(id, String(p.path));
        for (const n of this.notes.values()) if (n.path.startsWith(`${old}/`)) n.path = String(p.path) + n.path.slice(old.length);
        return {};
      },
      deleteFolder: async (id) => {
        this.calls.push(`deleteFolder ${id}`);
        fail(`deleteFolder ${this.folders.get(id)}`);
        this.folders.delete(id);
        this.folderTombstones.add(id);
        return {};
      },
      createNote: async (b) => {
        this.calls.push(`createNote ${b.relPath}`);
        fail(`note ${b.relPath}`);
        const id = String(b.docId ?? this.id('d'));
        this.notes.set(id, { path: String(b.relPath), createdBy: this.user });
        return { id, relPath: b.relPath, created: true };
      },
      batchCreateFolders: this.batched
        ? async (_v, items) => {
            this.calls.push(`batchCreateFolders ${items.length}`);
            return items.map((it) => {
              const id = this.id('f');
              this.folders.set(id, String(it.path));
              return { path: it.path, id, status: 'created' };
            });
          }
        : undefined,
      batchCreateNotes: this.batched
        ? async (_v, items) => {
            this.calls.push(`batchCreateNotes ${items.length}`);
            const out: (Json | null)[] = items.map((it) => {
              const p = String(it.relPath);
              if (this.answers.has(p)) return this.answers.get(p)!;
              const id = String(it.docId ?? this.id('d'));
              this.notes.set(id, { path: p, createdBy: this.user });
              return it.state ? { relPath: p, id, status: 'created', seeded: true, content: 'applied', sv: 'AQEB' } : { relPath: p, id, status: 'created' };
            });
            while (out.length && out[out.length - 1] === null) out.pop();
            return out.map((a) => a ?? {});
          }
        : undefined,
      updateNote: async (id, p) => {
        this.calls.push(`updateNote ${id} ${p.relPath}`);
        this.notes.get(id)!.path = String(p.relPath);
        return {};
      },
      deleteNote: async (id) => {
        this.calls.push(`deleteNote ${id}`);
        this.notes.delete(id);
        this.noteTombstones.add(id);
        return {};
      },
      accessCheck: async (_v, ids) => ids.filter((id) => !this.notes.has(id)),
    };
  }
}

export class MemoryDisk {
  files = new Map<string, string>();
  dirs = new Set<string>();
  ids = new Map<string, string>();
  config: string | null = null;
  /** Sizes of the batched materialise calls; paths in `links` answer as symbolic links. */
  materializeBatches: number[] = [];
  links = new Set<string>();
  configWrites = 0;
  trash: string[] = [];
  constructor(files: Record<string, string> = {}) {
    for (const [p, t] of Object.entries(files)) this.put(p, t);
  }
  put(p: string, t: string) {
    this.files.set(p, t);
    const segs = p.split('/');
    for (let k = 1; k < segs.length; k++) this.dirs.add(segs.slice(0, k).join('/'));
  }
  tree(): TreeNode {
    const node = (path: string): TreeNode => {
      const kids: TreeNode[] = [];
      for (const d of this.dirs) if (d.includes('/') ? d.slice(0, d.lastIndexOf('/')) === path : path === '') kids.push(node(d));
      for (const f of this.files.keys()) if ((f.includes('/') ? f.slice(0, f.lastIndexOf('/')) : '') === path) kids.push({ name: f, path: f });
      return { name: path, path, isDir: true, childrenLoaded: true, children: kids };
    };
    return node('');
  }
  disk(): RegistryDisk {
    return {
      getVaultConfig: async () => this.config,
      setVaultConfig: async (t) => {
        this.config = t;
        this.configWrites++;
      },
      listTree: async () => this.tree(),
      listNoteTitles: async () => [...this.files.keys()].filter((p) => this.ids.has(p)).map((p) => ({ id: this.ids.get(p)!, path: p, title: p })),
      readNote: async (p) => {
        if (!this.files.has(p)) throw new Error('not found');
        return this.files.get(p)!;
      },
      sha256: async (p) => (this.files.has(p) ? sha(this.files.get(p)!) : null),
      writeNoteIfMissing: async (p, c) => (this.files.has(p) ? false : (this.put(p, c), true)),
      materializeNotesBatch: async (items) => {
        this.materializeBatches.push(items.length);
        return items.map(({ relPath, docId }) => {
          if (this.links.has(relPath)) return { relPath, created: false, rebound: false, error: `${relPath} is a symbolic link` };
          const created = !this.files.has(relPath);
          if (created) this.put(relPath, '');
          this.ids.set(relPath, docId);
          return { relPath, created, rebound: true, error: null };
        });
      },
      rebindNoteId: async (p, id) => void this.ids.set(p, id),
      renamePath: async (a, b) => {
        this.put(b, this.files.get(a)!);
        this.files.delete(a);
      },
      ensureFolder: async (p) => void this.dirs.add(p),
      copyToTrash: async (p, s) => (this.trash.push(p), `.trash/${s}/${p}`),
      writeTrashCopy: async (p, s) => (this.trash.push(p), `.trash/${s}/${p}`),
      deleteFile: async (p) => void this.files.delete(p),
      deleteFilesBatch: async (items) => items.map((i) => (this.files.delete(i.path), { path: i.path, ok: true })),
      deleteFolderIfEmpty: async (p) => {
        if ([...this.files.keys()].some((f) => f.startsWith(`${p}/`))) return false;
        this.dirs.delete(p);
        return true;
      },
      deletePath: async (p) => void this.dirs.delete(p),
      getDiskBase: async () => null,
    };
  }
}

export function fakeHost(o: { texts?: Map<string, string>; svs?: Map<string, StateVector>; stale?: () => boolean } = {}) {
  const log: string[] = [];
  const host: RegistryHost = {
    localUserId: () => 'u1',
    confirmVaultRoot: async () => true,
    stale: o.stale ?? (() => false),
    revocationAuthority: () => false,
    authoritativeRevoked: () => null,
    revocationRefused: () => {},
    releaseDoc: () => {},
    notePathChanged: (id, a, b) => void log.push(`moved ${id} ${a} → ${b}`),
    noteRemoved: (id, p) => void log.push(`removed ${id} ${p}`),
    localText: (id) => o.texts?.get(id) ?? '',
    localStateVector: (id) => o.svs?.get(id) ?? null,
    recoverDeletedDoc: () => {},
    materializeContent: (id, p) => void log.push(`fill ${id} ${p}`),
    heldDocIds: () => new Set(),
    bootstrapWillDeliver: () => false,
    fileRemoved: () => {},
    suppressBinaryDelete: () => {},
    recordReview: (k, _id, p) => void log.push(`${k} ${p}`),
    selfRevoked: () => false,
  };
  return { host, log };
}
