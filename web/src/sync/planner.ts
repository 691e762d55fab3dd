// The registry's pure planning step: from the server's listing, the last
// agreed mapping and the disk it works out what to create, rename, trash or
// refuse. Caps refuse whole kinds of change so a broken listing can never
// empty a vault. Also the small pure routines the registry uses around it.
import { ApiError } from '../server';
import type { TreeNode } from '../ipc';
import { NOTE_EXTS } from './fileTypes';
import { parentOf } from '../files';

// ---- paths

export const pathKey = (p: string) => p.normalize('NFC').toLowerCase();
export const samePath = (a: string | null | undefined, b: string | null | undefined) =>
  a != null && b != null && (a === b || pathKey(a) === pathKey(b));

const BLOCKED_SEGMENTS = new Set(['.context', '.git', 'node_modules', 'dist', 'build', 'target', 'vendor', '__pycache__', 'venv']);

export function isSafeServerPath(p: unknown): p is string {
  if (typeof p !== 'string' || p.length < 1 || p.length > 1024) return false;
  if (p.startsWith('/') || p.includes('\\')) return false;
  for (let i = 0; i < p.length; i++) {
    const c = p.charCodeAt(i);
    if (c < 0x20 || c === 0x7f) return false;
  }
  return p.split('/').every((s) => s !== '' && s !== '.' && s !== '..' && !s.startsWith('.') && !BLOCKED_SEGMENTS.has(s) && s.length <= 255);
}

function extOf(p: string): string | null {
  const name = p.slice(p.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : null;
}
export const isSafeNotePath = (p: unknown): p is string => isSafeServerPath(p) && NOTE_EXTS.includes(extOf(p) ?? '');
export const isSafeBinaryPath = (p: unknown): p is string => isSafeServerPath(p) && extOf(p) !== null && !NOTE_EXTS.includes(extOf(p)!);

const depth = (p: string) => p.split('/').length;

// ---- caps

export const deletionCap = (n: number) => Math.max(5, Math.ceil(0.2 * n));
export const accessCap = (n: number) => Math.max(20, Math.ceil(0.5 * n));
export const moveCap = (n: number) => Math.max(20, Math.ceil(0.3 * n));

// ---- plan

export interface PlanInput {
  server: Map<string, string>;
  tombstones: Set<string> | null;
  baseline: Map<string, string>;
  local: Map<string, string>;
  serverFolders: Set<string>;
  serverFolderIds?: Map<string, string>;
  localFolders: Set<string>;
  localFolderIds?: Map<string, string>;
  folderTombstones?: Set<string>;
  authoritative?: boolean;
  authoritativeRevoked?: Set<string> | null;
  localFiles?: Map<string, string>;
}

export interface PlanRename {
  docId: string;
  from: string;
  to: string;
}
export interface PlanTrash {
  docId: string;
  path: string;
  reason: 'deleted' | 'revoked';
  binary?: boolean;
}
export interface PlanRejected {
  kind: 'folder' | 'rename' | 'trash';
  path: string;
  docId: string | null;
  reason: string;
}
export interface ReconcilePlan {
  createFolders: string[];
  removeFolders: string[];
  renames: PlanRename[];
  trash: PlanTrash[];
  suppress: string[];
  stubs: string[];
  releaseClaims: string[];
  needsAccessCheck: string[];
  rejected: PlanRejected[];
}

export const BOTH_LISTED_AND_DELETED = 'the server lists this note and also reports it deleted — left as it is';

class KeySet {
  private keys = new Set<string>();
  constructor(items: Iterable<string> = []) {
    for (const p of items) this.add(p);
  }
  add(p: string) {
    this.keys.add(pathKey(p));
  }
  has(p: string) {
    return this.keys.has(pathKey(p));
  }
}

export function planReconcile(i: PlanInput): ReconcilePlan {
  const plan: ReconcilePlan = {
    createFolders: [],
    removeFolders: [],
    renames: [],
    trash: [],
    suppress: [],
    stubs: [],
    releaseClaims: [],
    needsAccessCheck: [],
    rejected: [],
  };
  const localFolderKeys = new KeySet(i.localFolders);
  const serverFolderKeys = new KeySet(i.serverFolders);
  const removeFolder = (p: string) => {
    if (!isSafeServerPath(p)) plan.rejected.push({ kind: 'folder', path: p, docId: null, reason: 'unsafe local folder path' });
    else if (!plan.removeFolders.some((x) => samePath(x, p))) plan.removeFolders.push(p);
  };

  // 1. server folders missing on disk
  for (const f of i.serverFolders) {
    if (localFolderKeys.has(f)) continue;
    if (!isSafeServerPath(f)) plan.rejected.push({ kind: 'folder', path: f, docId: null, reason: 'unsafe folder path from server' });
    else plan.createFolders.push(f);
  }
  // 2. folders the server moved
  if (i.serverFolderIds && i.localFolderIds) {
    for (const [lp, id] of i.localFolderIds) {
      const sp = i.serverFolderIds.get(id);
      if (sp == null || samePath(sp, lp) || serverFolderKeys.has(lp)) continue;
      removeFolder(lp);
    }
  }
  // 3. deleted folders
  if (i.folderTombstones && i.localFolderIds) {
    for (const [lp, id] of i.localFolderIds)
      if (i.folderTombstones.has(id) && localFolderKeys.has(lp) && !serverFolderKeys.has(lp)) removeFolder(lp);
  }
  // 4. folders whose access went away
  if (i.folderTombstones && i.serverFolderIds && i.localFolderIds) {
    const gone = [...i.localFolderIds].filter(
      ([lp, id]) => !i.serverFolderIds!.has(id) && !i.folderTombstones!.has(id) && localFolderKeys.has(lp) && !serverFolderKeys.has(lp),
    );
    const cap = accessCap(i.localFolderIds.size);
    if (gone.length > cap && !i.authoritative) {
      const reason = `refused: ${gone.length} folder access removals in one pass exceeds the ${cap} safety limit`;
      for (const [lp] of gone) plan.rejected.push({ kind: 'folder', path: lp, docId: null, reason });
    } else for (const [lp] of gone) removeFolder(lp);
  }

  // 5. notes
  const localOwner = new Map<string, string>();
  for (const [id, p] of i.local) localOwner.set(pathKey(p), id);
  const ids = new Set<string>([...i.baseline.keys(), ...i.server.keys()]);
  if (i.tombstones) for (const id of i.local.keys()) if (i.tombstones.has(id)) ids.add(id);
  const serverExact = new Map<string, string>();
  for (const [id, p] of i.server) serverExact.set(p, id);

  const renames: PlanRename[] = [];
  const trash: PlanTrash[] = [];
  for (const id of ids) {
    const B = i.baseline.get(id);
    const S = i.server.get(id);
    const L = i.local.get(id);
    const dead = !!i.tombstones?.has(id);
    if (S != null) {
      if (dead) {
        plan.rejected.push({ kind: 'trash', path: L ?? S, docId: id, reason: BOTH_LISTED_AND_DELETED });
        continue;
      }
      if (L == null || samePath(L, S) || B == null) continue;
      if (!samePath(L, B) && samePath(S, B)) continue;
      renames.push({ docId: id, from: L, to: S });
      continue;
    }
    if (B == null) {
      if (dead && L != null) trash.push({ docId: id, path: L, reason: 'deleted' });
      continue;
    }
    if (dead) {
      if (L != null) trash.push({ docId: id, path: L, reason: 'deleted' });
      else {
        const other = serverExact.get(B);
        if (other != null && other !== id) plan.releaseClaims.push(id);
        else if (localOwner.has(pathKey(B))) {
          plan.suppress.push(B);
          plan.stubs.push(B);
        }
      }
      continue;
    }
    if (L != null) {
      plan.suppress.push(L);
      if (i.tombstones) trash.push({ docId: id, path: L, reason: 'revoked' });
    }
  }

  // 6. revoked binaries
  if (i.authoritative && i.authoritativeRevoked && i.localFiles) {
    for (const [id, p] of i.localFiles) if (i.authoritativeRevoked.has(id)) trash.push({ docId: id, path: p, reason: 'revoked', binary: true });
  }

  // renames need a safe free target
  const okRenames: PlanRename[] = [];
  for (const r of renames) {
    if (!isSafeNotePath(r.to)) plan.rejected.push({ kind: 'rename', path: r.from, docId: r.docId, reason: 'unsafe path from server' });
    else {
      const owner = localOwner.get(pathKey(r.to));
      if (owner != null && owner !== r.docId)
        plan.rejected.push({
          kind: 'rename',
          path: r.from,
          docId: r.docId,
          reason: `the server moved this note to ${r.to}, but another note already occupies that path — left at ${r.from}`,
        });
      else okRenames.push(r);
    }
  }
  const mCap = moveCap(i.baseline.size);
  if (okRenames.length > mCap) {
    const reason = `refused: ${okRenames.length} moves in one pass exceeds the ${mCap} safety limit`;
    for (const r of okRenames) plan.rejected.push({ kind: 'rename', path: r.from, docId: r.docId, reason });
  } else {
    plan.renames = okRenames;
    for (const r of okRenames) plan.suppress.push(r.from, r.to);
  }

  // 7. trash: safe paths, deepest first, then the caps
  const okTrash: PlanTrash[] = [];
  for (const t of trash) {
    if (!(t.binary ? isSafeBinaryPath(t.path) : isSafeNotePath(t.path)))
      plan.rejected.push({ kind: 'trash', path: t.path, docId: t.docId, reason: 'unsafe local path' });
    else okTrash.push(t);
  }
  okTrash.sort((a, b) => depth(b.path) - depth(a.path));
  const n = i.baseline.size;
  const deleted = okTrash.filter((t) => t.reason === 'deleted');
  const revoked = okTrash.filter((t) => t.reason === 'revoked');
  const exempt = (t: PlanTrash) => !!i.authoritative && (i.authoritativeRevoked == null || i.authoritativeRevoked.has(t.docId));
  const dCap = deletionCap(n);
  const aCap = accessCap(n);
  const keep = new Set<PlanTrash>(okTrash);
  if (deleted.length > dCap) {
    const reason = `refused: ${deleted.length} deletions in one pass exceeds the ${dCap} safety limit`;
    for (const t of deleted) {
      keep.delete(t);
      plan.rejected.push({ kind: 'trash', path: t.path, docId: t.docId, reason });
    }
  }
  const capped = revoked.filter((t) => !exempt(t));
  if (capped.length > aCap) {
    const reason = `refused: ${capped.length} access removals in one pass exceeds the ${aCap} safety limit`;
    for (const t of capped) {
      keep.delete(t);
      plan.rejected.push({ kind: 'trash', path: t.path, docId: t.docId, reason });
    }
  }
  plan.trash = okTrash.filter((t) => keep.has(t));
  for (const t of plan.trash) if (!plan.suppress.includes(t.path)) plan.suppress.push(t.path);
  const manyRevoked = revoked.length > aCap;
  for (const t of plan.trash)
    if (t.reason === 'revoked' && (t.binary || manyRevoked) && !plan.needsAccessCheck.includes(t.docId)) plan.needsAccessCheck.push(t.docId);

  plan.createFolders.sort((a, b) => depth(a) - depth(b));
  plan.removeFolders.sort((a, b) => depth(b) - depth(a));
  return plan;
}

// ---- refusal summary

export interface FailureLike {
  kind: string;
  code?: string | null;
  path: string;
}

export function refusalSummary(failures: readonly FailureLike[], isNote: (p: string) => boolean = (p) => NOTE_EXTS.includes(extOf(p) ?? '')): { lead: string; detail: string } | null {
  const seen = new Set<string>();
  const groups = new Map<string, { code: string; folder: string; paths: string[] }>();
  for (const f of failures) {
    if (f.kind !== 'note' && f.kind !== 'folder') continue;
    if (f.code !== 'no_write_access' && f.code !== 'root_frozen') continue;
    const k = `${f.code}\u0000${f.path.toLowerCase()}`;
    if (seen.has(k)) continue;
    seen.add(k);
    const folder = f.code === 'root_frozen' ? '' : parentOf(f.path);
    const gk = `${f.code}\u0000${folder}`;
    const g = groups.get(gk) ?? { code: f.code, folder, paths: [] };
    g.paths.push(f.path);
    groups.set(gk, g);
  }
  if (groups.size === 0) return null;
  const list = [...groups.values()].sort((a, b) => b.paths.length - a.paths.length || a.folder.localeCompare(b.folder));
  const all = list.flatMap((g) => g.paths);
  const n = all.length;
  const noun = all.every((p) => isNote(p)) ? 'new note' : 'new item';
  const lead = `${n} ${noun}${n === 1 ? '' : 's'} on this computer ${n === 1 ? "isn't" : "aren't"} syncing.`;
  const perm = list.filter((g) => g.code === 'no_write_access');
  const parts: string[] = [];
  if (perm.length === 1)
    parts.push(
      `You don't have permission to add notes ${perm[0].folder === '' ? 'at the top of this vault' : `in ${perm[0].folder}`}. Ask an owner to give you edit access.`,
    );
  else if (perm.length > 1) parts.push(`You don't have permission to add notes in ${perm.length} places. Ask an owner to give you edit access.`);
  if (list.some((g) => g.code === 'root_frozen')) parts.push("New notes can't be added at the top of this vault. Move them into a folder.");
  return { lead, detail: parts.join(' ') };
}

// ---- conflict names

// ---- the local tree

export function partialTreeError(root: readonly TreeNode[]): Error | null {
  const stack = [...root];
  while (stack.length) {
    const n = stack.pop()!;
    if (!n.isDir) continue;
    if (n.childrenLoaded === false || (n.children == null && n.childrenLoaded !== true))
      return new Error(`[registry] partial tree at "${n.path}" — refusing to reconcile`);
    stack.push(...(n.children ?? []));
  }
  return null;
}

// ---- state vectors

export type StateVector = Map<number, number>;

export function decodeStateVector(bytes: Uint8Array): StateVector {
  let pos = 0;
  const read = () => {
    let n = 0;
    let mult = 1;
    for (;;) {
      if (pos >= bytes.length) throw new Error('truncated state vector');
      const b = bytes[pos++];
      n += (b & 0x7f) * mult;
      if (b < 0x80) return n;
      mult *= 128;
      if (mult > 2 ** 53) throw new Error('state vector number too large');
    }
  };
  const sv: StateVector = new Map();
  const count = read();
  for (let k = 0; k < count; k++) {
    const client = read();
    const clock = read();
    sv.set(client, Math.max(sv.get(client) ?? 0, clock));
  }
  return sv;
}

export function encodeStateVector(sv: StateVector): Uint8Array {
  const out: number[] = [];
  const write = (n: number) => {
    while (n >= 0x80) {
      out.push((n % 128) | 0x80);
      n = Math.floor(n / 128);
    }
    out.push(n);
  };
  const entries = [...sv].sort((a, b) => b[0] - a[0]);
  write(entries.length);
  for (const [c, k] of entries) {
    write(c);
    write(k);
  }
  return Uint8Array.from(out);
}

export function mergeStateVectors(a: StateVector, b: StateVector): StateVector {
  const m = new Map(a);
  for (const [c, k] of b) m.set(c, Math.max(m.get(c) ?? 0, k));
  return m;
}
export const covers = (a: StateVector, b: StateVector) => [...b].every(([c, k]) => k <= (a.get(c) ?? 0));
export const isEmptyStateVector = (sv: StateVector) => [...sv.values()].every((k) => k <= 0);

const b64 = (bytes: Uint8Array) => {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
};
export function fromBase64(text: string): Uint8Array | null {
  try {
    const s = atob(text);
    return Uint8Array.from(s, (ch) => ch.charCodeAt(0));
  } catch {
    return null;
  }
}
export const svToBase64 = (sv: StateVector) => b64(encodeStateVector(sv));
export function svFromBase64(text: string | null | undefined): StateVector | null {
  if (!text) return null;
  const bytes = fromBase64(text);
  if (!bytes) return null;
  try {
    return decodeStateVector(bytes);
  } catch {
    return null;
  }
}

// ---- self-revocation marks

export const SELF_REVOKE_MS = 60_000;
const selfMarks = new Map<string, number>();
const pruneMarks = (now: number) => {
  for (const [id, at] of selfMarks) if (now - at > SELF_REVOKE_MS) selfMarks.delete(id);
};
export function markSelfRevoked(ids: readonly string[], now = Date.now()) {
  pruneMarks(now);
  for (const id of ids) selfMarks.set(id, now);
}
export function isSelfRevoked(
  t: { docId?: string | null; orgId?: string | null; vaultId?: string | null; folderIds?: readonly string[] },
  now = Date.now(),
): boolean {
  pruneMarks(now);
  return [t.docId, t.orgId, t.vaultId, ...(t.folderIds ?? [])].some((id) => id != null && selfMarks.has(id));
}

// ---- notes created with their first state

export const SEED_GROUP_NOTES = 100;
export const SEED_GROUP_BYTES = 4_194_304;
export const SEED_MAX_BYTES = 10_485_760;

export const seedable = (state: Uint8Array | null | undefined): state is Uint8Array =>
  !!state && state.byteLength >= 1 && state.byteLength <= SEED_MAX_BYTES;

/** Groups of notes created with their first state, fed one note at a time: `add` answers a group once the next note no longer fits it. */
export function seedGrouper<T extends { state?: Uint8Array | null }>() {
  let cur: T[] = [];
  let bytes = 0;
  return {
    add(n: T): T[] | null {
      const size = seedable(n.state) ? n.state.byteLength : 0;
      let done: T[] | null = null;
      if (cur.length && (cur.length >= SEED_GROUP_NOTES || bytes + size > SEED_GROUP_BYTES)) {
        done = cur;
        cur = [];
        bytes = 0;
      }
      cur.push(n);
      bytes += size;
      return done;
    },
    end(): T[] | null {
      const done = cur.length ? cur : null;
      cur = [];
      bytes = 0;
      return done;
    },
  };
}

export type SeedVerdict = { kind: 'legacy' } | { kind: 'seeded'; sv: StateVector | null } | { kind: 'merge' } | { kind: 'none' };

export function classifyCreated(answer: Record<string, unknown>, sentId: string, sentState: boolean): SeedVerdict {
  if (!sentState || typeof answer.seeded !== 'boolean') return { kind: 'legacy' };
  if (answer.seeded && (answer.content === 'applied' || answer.content === 'covered'))
    return { kind: 'seeded', sv: typeof answer.sv === 'string' ? svFromBase64(answer.sv) : null };
  if (answer.content === 'conflict' || (answer.status === 'adopted' && answer.id !== sentId)) return { kind: 'merge' };
  return { kind: 'none' };
}

// ---- errors

export const errorText = (e: unknown) => (e instanceof ApiError ? `${e.status}: ${e.message}` : e instanceof Error ? e.message : String(e));
export function errorBodyCode(e: unknown): string | null {
  if (!(e instanceof ApiError)) return null;
  const b = e.body as Record<string, unknown> | undefined;
  if (b && typeof b === 'object') {
    if (typeof b.code === 'string') return b.code;
    if (typeof b.error === 'string') return b.error;
  }
  return (e as { code?: unknown }).code != null ? String((e as { code?: unknown }).code) : null;
}
export const is4xx = (e: unknown) => e instanceof ApiError && e.status >= 400 && e.status <= 499;

export function materializeFailure(e: unknown): { kind: 'inbound-blocked' | 'materialize'; code?: string; reason: string } {
  const text = errorText(e);
  if (/symbolic link|symlink/i.test(text))
    return { kind: 'inbound-blocked', code: 'symlink', reason: 'This path is a symbolic link. ORLA Quill syncs regular files only.' };
  return { kind: 'materialize', reason: text };
}
export const NOT_CREATOR = 'Only the person who created this, or an admin, can delete it';
