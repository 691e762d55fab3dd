// One structure pass against a server vault: inbound changes against the
// baseline, then the folders and notes of both sides matched, renames made
// while the app was closed paired by their bytes, what is new here
// registered, and what is mapped but missing written back.
import { EMPTY_SHA256 as EMPTY_SHA, parentOf } from '../../files';
import { applyInboundPlan } from '../inbound';
import { errorBodyCode, errorText, isSafeServerPath, pathKey, planReconcile } from '../planner';
import { BULK_THRESHOLD } from '../bulkThreshold';
import type { RegistryContext } from './context';
import { registerFolders } from './folderCreates';
import { inboundDeps } from './inboundDeps';
import { metaAndColors, readListings, readTree } from './listings';
import { materializeAll } from './materialize';
import { registerNotes } from './noteCreates';
import { sha256Text } from './sha256Text';

export interface PassHooks {
  /** Each note's last edit and the items' colours, after the listings are read. */
  listed(l: ReturnType<typeof metaAndColors>): void;
  /** Mapped notes gone from disk and new local notes, as the pass found them. */
  found(f: { missing: number; appeared: number }): void;
}

export async function structurePass(cx: RegistryContext, vid: string, hooks: PassHooks): Promise<{ changed: boolean } | null> {
  const { api, disk, host, m, failures } = cx;
  // a pass that fails before it weighs the holds leaves the due ones to the next pass, not to a retry at once
  failures.startPass();
  m.spaceWrites();
  let changed = false;
  // the server's listings, the tree and the index's titles are read together: none depends on another
  const read = await Promise.all([readListings(cx, vid), readTree(disk), disk.listNoteTitles().catch(() => [])]);
  if (host.stale()) return null;
  let [L, tree] = read;
  const titles = read[2];
  const me = host.localUserId();
  if (me && m.authoredBy !== me) {
    m.authoredBy = me;
    m.authored.clear();
  }
  for (const [id, n] of L.meta) if (me && (n.createdBy === me || n.userId === me)) m.authored.add(id);

  // inbound changes, against the baseline of this server vault
  if (m.baselineVaultId === vid) {
    const onDisk = new Set(tree.notes.map(pathKey));
    const local = new Map<string, string>();
    for (const [p, id] of m.byPath) if (onDisk.has(pathKey(p))) local.set(id, p);
    for (const x of titles) if (!m.byPath.has(x.path) && !local.has(x.id)) local.set(x.id, x.path);
    const localFolderIds = new Map<string, string>([...m.revokedFolders, ...m.folderByPath]);
    const localFiles = new Map<string, string>();
    for (const [p, id] of m.fileByPath) localFiles.set(id, p);
    const plan = planReconcile({
      server: L.server,
      tombstones: L.tombstones ? new Set([...L.tombstones, ...m.tombstoned]) : null,
      baseline: new Map([...m.baselineDocs].filter(([id]) => !L.refused.has(id))),
      local: new Map([...local].filter(([id]) => !L.refused.has(id))),
      serverFolders: new Set(L.folderIds.values()),
      serverFolderIds: L.folderIds,
      localFolders: new Set(tree.folders),
      localFolderIds,
      folderTombstones: L.folderTombstones ?? undefined,
      authoritative: host.revocationAuthority(),
      authoritativeRevoked: host.authoritativeRevoked(),
      localFiles,
    });
    const res = await applyInboundPlan(inboundDeps(cx, vid, titles, L.folderTombstones), plan);
    if (host.stale()) return null;
    for (const p of plan.suppress) m.suppressed.add(pathKey(p));
    for (const r of plan.renames) if (!failures.any((f) => f.docId === r.docId && f.kind === 'inbound')) m.mapNote(r.to, r.docId);
    for (const p of res.removed) m.unmapNote(p);
    if (res.changed) {
      changed = true;
      [tree, L] = await Promise.all([readTree(disk), readListings(cx, vid)]);
      if (host.stale()) return null;
    }
  }

  hooks.listed(metaAndColors(L));

  // folders
  const listedFolders = new Map<string, string>();
  for (const [id, p] of L.folderIds) listedFolders.set(pathKey(p), id);
  const localFolderByKey = new Map(tree.folders.map((p) => [pathKey(p), p]));
  for (const [p, id] of [...m.folderByPath]) {
    if (listedFolders.get(pathKey(p)) === id) continue;
    m.folderByPath.delete(p);
    if (!L.folderIds.has(id) && !L.folderTombstones?.has(id) && localFolderByKey.has(pathKey(p))) m.revokedFolders.set(p, id);
  }
  for (const [p, id] of [...m.revokedFolders])
    if (L.folderIds.has(id) || L.folderTombstones?.has(id) || !localFolderByKey.has(pathKey(p))) m.revokedFolders.delete(p);
  for (const [k, id] of listedFolders) {
    const lp = localFolderByKey.get(k);
    if (lp && !m.isOwnDelete(lp)) {
      m.folderByPath.set(lp, id);
      failures.release(lp);
    }
  }
  failures.weighed();
  const folderKeys = new Set([...m.folderByPath.keys()].map(pathKey));
  const newFolders = tree.folders.filter(
    (p) => !folderKeys.has(pathKey(p)) && !failures.isHidden(p) && !m.isOwnDelete(p) && !failures.isHeld(p) && isSafeServerPath(p),
  );

  // notes
  const before = new Map(m.byPath);
  const confirmed = new Set<string>();
  // a refused listing entry keeps what we had, untouched
  for (const id of L.refused) {
    const p = m.byDocId.get(id);
    if (p != null) confirmed.add(p);
  }
  const localByKey = new Map(tree.notes.map((p) => [pathKey(p), p]));
  for (const [id, sp] of L.server) {
    const lp = localByKey.get(pathKey(sp));
    const mapped = m.byDocId.get(id);
    if (lp != null) {
      const owner = m.byPath.get(lp);
      if (owner != null && owner !== id) continue;
      m.mapNote(lp, id);
      confirmed.add(lp);
    } else if (mapped != null) confirmed.add(mapped);
    else {
      m.mapNote(sp, id);
      confirmed.add(sp);
    }
  }
  const mappedKeys = new Set([...m.byPath.keys()].map(pathKey));
  const titleId = new Map(titles.map((x) => [x.path, x]));
  let newNotes = tree.notes.filter(
    (p) =>
      !mappedKeys.has(pathKey(p)) &&
      !m.suppressed.has(pathKey(p)) &&
      !m.aliases.has(pathKey(p)) &&
      !failures.isHidden(p) &&
      !m.isOwnDelete(p) &&
      !failures.isHeld(p),
  );

  // renames made while the app was closed: same bytes, never just the same name
  const onDiskKeys = new Set(tree.notes.map(pathKey));
  const held = host.heldDocIds();
  const vanished = [...before].filter(([p, id]) => !onDiskKeys.has(pathKey(p)) && !m.isOwnDelete(p) && !held.has(id) && L.server.has(id));
  hooks.found({ missing: vanished.length, appeared: newNotes.length });
  if (vanished.length && newNotes.length) {
    const paired = await pairRenames(cx, vanished, newNotes, titleId);
    if (host.stale()) return null;
    for (const [from, to, id] of paired) {
      try {
        await api.updateNote(id, { relPath: to, folderId: m.folderByPath.get(parentOf(to)) ?? null });
        await disk.rebindNoteId(to, id);
        m.unmapNote(from);
        m.mapNote(to, id);
        confirmed.add(to);
        L.server.set(id, to);
        newNotes = newNotes.filter((p) => p !== to);
        console.info(`[registry] ${from} → ${to} (renamed while the app was closed; keeping doc ${id})`);
      } catch (e) {
        failures.record({ kind: 'rename', path: to, docId: id, reason: errorText(e), code: errorBodyCode(e) });
      }
    }
  }

  // register: folders first, then notes
  const total = newFolders.length + newNotes.length;
  cx.prog().phase('registering', total);
  const bulk = total >= BULK_THRESHOLD;
  if (bulk) m.bulkPass(true);
  try {
    const folders = registerFolders(cx, vid, newFolders);
    folders.catch(() => {});
    const made = await registerNotes(cx, vid, newNotes, titleId, folders);
    await folders;
    if (host.stale()) return null;
    for (const id of made.ids) confirmed.add(m.byDocId.get(id)!);
    if (made.ids.length) {
      changed = true;
      if (made.plain.length) host.noteServerCreated?.(made.plain);
    }
    if (made.merge.length || made.losers.length) host.noteNeedsMerge?.(made.merge, made.losers);
  } finally {
    if (bulk) m.bulkPass(false);
  }

  // unmap what the server did not confirm; missing notes come back from the server
  for (const p of [...m.byPath.keys()]) if (!confirmed.has(p)) m.unmapNote(p);
  for (const id of [...m.pushed]) if (!m.byDocId.has(id) && !m.baselineDocs.has(id)) m.pushed.delete(id);
  for (const id of [...m.ackedSvs.keys()]) if (!m.byDocId.has(id) && !m.baselineDocs.has(id)) m.ackedSvs.delete(id);
  const missing = [...m.byPath].filter(([p, id]) => !onDiskKeys.has(pathKey(p)) && !m.isOwnDelete(p) && !held.has(id));
  // a note left to a delivery that has not come yet was never on this device: no restore candidate
  const awaited = new Set(m.awaited);
  m.awaited.clear();
  const restore = (p: string, id: string) => before.has(p) && !awaited.has(id);
  const fresh = missing.filter(([p, id]) => !restore(p, id)).length;
  const due = missing.filter(([p, id]) => {
    if (restore(p, id) || !host.bootstrapWillDeliver(id, fresh)) return true;
    m.awaited.add(id);
    return false;
  });
  await materializeAll(cx, due.map(([p, id]) => ({ path: p, docId: id, restore: restore(p, id) })));
  if (host.stale()) return null;

  m.baselineDocs = new Map([...m.byPath].map(([p, id]) => [id, p]));
  m.baselineVaultId = vid;
  m.suppressed.clear();
  m.touch();
  await m.flushCheckpoint();
  return { changed };
}

/** Vanished mapped notes and new local ones of the same bytes, one to one. */
async function pairRenames(cx: RegistryContext, vanished: [string, string][], fresh: string[], titles: Map<string, { id: string }>): Promise<[string, string, string][]> {
  const want = new Map<string, string[]>();
  for (const [p, id] of vanished) {
    const text = await cx.host.localText(id);
    if (text === '') continue;
    const sha = await sha256Text(text);
    want.set(sha, [...(want.get(sha) ?? []), p]);
  }
  const have = new Map<string, string[]>();
  for (const p of fresh) {
    const sha = await cx.disk.sha256(p).catch(() => null);
    if (!sha || sha === EMPTY_SHA) continue;
    have.set(sha, [...(have.get(sha) ?? []), p]);
  }
  const out: [string, string, string][] = [];
  for (const [sha, froms] of want) {
    const tos = have.get(sha);
    if (froms.length !== 1 || !tos || tos.length !== 1) continue;
    const id = cx.m.byPath.get(froms[0])!;
    const x = titles.get(tos[0]);
    if (x && x.id !== id && cx.m.byDocId.has(x.id)) continue;
    out.push([froms[0], tos[0], id]);
  }
  return out;
}
