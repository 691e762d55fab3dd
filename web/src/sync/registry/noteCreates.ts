// Registers new local notes on the server: one by one, in batches, or with
// their first states in one step, and settles what each answer made of them.
import { bytesToBase64 } from '../../server';
import { baseName as nameOf, parentOf } from '../../files';
import { classifyCreated, errorBodyCode, errorText, is4xx, pathKey, seedGrouper } from '../planner';
import { BULK_THRESHOLD } from '../bulkThreshold';
import { runPool } from '../workPool';
import { str } from './checkpoint';
import { itemDone, once, oneStep, retried, type RegistryContext } from './context';
import { REGISTRY } from './registryLimits';
import type { Json, NoteSeed } from './ports';
import { quickSeedFor, storeSeeds } from './seeds';

export const aliasReason = (path: string) => `already registered at ${path} — left on disk, not synced`;
export const NO_ID = 'the server registered this note without an id';
export const NO_PATH = 'the server answered without a path — left on disk, not synced';
export const NOTE_REFUSED = 'the server refused this note';

interface CreatedNote {
  id: string;
  merge: boolean;
  seeded: boolean;
  loser: string | null;
}

interface Created {
  ids: string[];
  /** Neither seeded nor to merge: announced as created. */
  plain: string[];
  merge: string[];
  losers: string[];
}

const titleOf = (path: string, t: { title: string } | undefined) => t?.title || nameOf(path).replace(/\.[^.]+$/, '');

/**
 * Registers the notes once `foldersRegistered` settles; with one-step creates
 * their states are read meanwhile, as reading them needs no folder.
 */
export async function registerNotes(
  cx: RegistryContext,
  vid: string,
  paths: string[],
  titles: Map<string, { id: string; title: string }>,
  foldersRegistered: Promise<unknown> = Promise.resolve(),
): Promise<Created> {
  const out: Created = { ids: [], plain: [], merge: [], losers: [] };
  const steps = oneStep(cx);
  if (!steps || !cx.api.batchCreateNotes) {
    await foldersRegistered;
    if (cx.host.stale()) return out;
  }
  if (!cx.api.batchCreateNotes || (!steps && paths.length < BULK_THRESHOLD)) {
    await runPool(
      paths,
      async (p) => {
        const t = titles.get(p);
        const r = await createNoteOn(cx, vid, p, t, null);
        itemDone(cx, !!r);
        if (r) collect(out, r);
      },
      { concurrency: REGISTRY.concurrency, shouldStop: () => cx.host.stale() },
    );
    return out;
  }
  type Item = { path: string; docId?: string; state?: Uint8Array | null; seed: NoteSeed | null };
  const items: Item[] = paths.map((path) => ({ path, docId: titles.get(path)?.id, seed: null }));
  type Answer = Awaited<ReturnType<typeof retried<Json[]>>>;
  /** Sends one group; null once the pass went stale. */
  const request = async (g: Item[]): Promise<Answer | null> => {
    if (cx.host.stale()) return null;
    const body = g.map((it) => {
      const b: Json = { relPath: it.path, title: titleOf(it.path, titles.get(it.path)), folderPath: parentOf(it.path) || null };
      if (it.docId) b.docId = it.docId;
      if (it.seed) Object.assign(b, { state: bytesToBase64(it.seed.state), textSha256: it.seed.sha256 });
      return b;
    });
    const r = await retried(cx, () => cx.api.batchCreateNotes!(vid, body));
    return cx.host.stale() ? null : r;
  };
  /** Settles one group's answers. */
  const settle = async (g: Item[], r: Answer) => {
    if (cx.host.stale()) return;
    for (let k = 0; k < g.length; k++) {
      const it = g[k];
      const a = r.ok ? r.value[k] : undefined;
      let got: CreatedNote | null = null;
      if (!r.ok) cx.failures.record({ kind: 'note', path: it.path, docId: it.docId ?? null, reason: errorText(r.error), code: errorBodyCode(r.error) }, { holdTransient: !is4xx(r.error) });
      else if (!a || typeof a !== 'object') cx.failures.record({ kind: 'note', path: it.path, docId: it.docId ?? null, reason: NOTE_REFUSED, code: null }, { holdTransient: true });
      else if (a.status !== 'created' && a.status !== 'adopted') {
        cx.failures.record({ kind: 'note', path: it.path, docId: it.docId ?? null, reason: str(a.error) ?? str(a.code) ?? NOTE_REFUSED, code: str(a.code) }, { holdTransient: true });
        if (a.code === 'path_folder_mismatch') cx.m.folderByPath.delete(parentOf(it.path));
      }
      else got = await settleCreated(cx, it.path, a, it.docId ?? null, it.seed);
      itemDone(cx, !!got);
      if (got) collect(out, got);
    }
  };
  if (!steps) {
    for (let i = 0; i < items.length; i += REGISTRY.noteBatch) {
      const g = items.slice(i, i + REGISTRY.noteBatch);
      const r = await request(g);
      if (!r) break;
      await settle(g, r);
    }
    return out;
  }
  // States are built 4 at a time; a group goes out as soon as its notes are
  // built, while the next ones are built: the same requests in the same order.
  const groups = seedGrouper<Item>();
  // nothing is stored or sent before the folders are registered
  let foldersFailed = false;
  const started = foldersRegistered.then(() => !cx.host.stale());
  started.catch(() => void (foldersFailed = true));
  let chain: Promise<boolean> = started;
  // a group's answers are settled while the next group is sent, in order; a failed settle stops the sends
  let settled: Promise<void> = Promise.resolve();
  let settleError: { e: unknown } | null = null;
  const queue = (g: Item[] | null) => {
    if (!g) return;
    // the group's seeds are stored while the group before it is sent
    const ready = started.then((going) => (going ? storeSeeds(cx, g) : []));
    ready.catch(() => {});
    chain = chain.then(async (going) => {
      if (!going) return false;
      for (const part of await ready) {
        if (settleError) throw settleError.e;
        const r = await request(part);
        if (!r) return false;
        settled = settled.then(() => (settleError ? undefined : settle(part, r))).catch((e) => void (settleError ??= { e }));
      }
      return !cx.host.stale();
    });
    // a failure surfaces where the chain is awaited below
    chain.catch(() => {});
  };
  const built = new Array<boolean>(items.length).fill(false);
  let next = 0;
  await runPool(
    items,
    async (it, i) => {
      try {
        it.seed = await quickSeedFor(cx, it.docId, it.path);
        it.state = it.seed?.state ?? null;
      } finally {
        built[i] = true;
        while (next < items.length && built[next]) queue(groups.add(items[next++]));
      }
    },
    { concurrency: REGISTRY.stateBuilders, shouldStop: () => foldersFailed || cx.host.stale() },
  );
  if (!cx.host.stale()) queue(groups.end());
  try {
    await chain;
  } finally {
    await settled;
  }
  if (settleError) throw (settleError as { e: unknown }).e;
  return out;
}

function collect(out: Created, r: CreatedNote) {
  out.ids.push(r.id);
  if (!r.merge && !r.seeded) out.plain.push(r.id);
  if (r.merge) out.merge.push(r.id);
  if (r.loser) out.losers.push(r.loser);
}

/** Maps a note the server created or adopted, and applies what became of its sent state. */
async function settleCreated(cx: RegistryContext, path: string, a: Json, sentId: string | null, seed: NoteSeed | null): Promise<CreatedNote | null> {
  const id = str(a.id) ?? str(a.docId);
  const at = str(a.relPath) ?? str(a.path);
  if (!id) return cx.failures.record({ kind: 'note', path, docId: null, reason: NO_ID, code: null }), null;
  if (!at) return cx.failures.record({ kind: 'note', path, docId: id, reason: NO_PATH, code: null }), null;
  if (pathKey(at) !== pathKey(path)) {
    cx.m.aliases.add(pathKey(path));
    cx.failures.record({ kind: 'note', path, docId: id, reason: aliasReason(at), code: null });
    return null;
  }
  cx.m.mapNote(path, id);
  cx.m.authored.add(id);
  cx.failures.release(path);
  if (sentId && sentId !== id) await cx.disk.rebindNoteId(path, id).catch(() => {});
  const v = classifyCreated(a, sentId ?? '', !!seed);
  if (v.kind === 'seeded' && seed) {
    if (cx.host.noteSeeded) cx.host.noteSeeded(id, v.sv, seed);
    else {
      cx.m.markPushed(id);
      if (v.sv) cx.m.recordAck(id, v.sv);
    }
  }
  const merge = v.kind === 'merge';
  return { id, merge, seeded: v.kind === 'seeded' && !!seed, loser: merge && sentId && sentId !== id ? sentId : null };
}

export async function createNoteOn(cx: RegistryContext, vid: string, path: string, title: { id: string; title: string } | undefined, seed: NoteSeed | null): Promise<CreatedNote | null> {
  try {
    const body: Json = { vaultId: vid, relPath: path, title: titleOf(path, title), folderId: cx.m.folderByPath.get(parentOf(path)) ?? null, docId: title?.id ?? null };
    if (seed) body.state = bytesToBase64(seed.state);
    return await settleCreated(cx, path, await once(cx, () => cx.api.createNote(body)), title?.id ?? null, seed);
  } catch (e) {
    const code = errorBodyCode(e);
    cx.failures.record({ kind: 'note', path, docId: title?.id ?? null, reason: errorText(e), code });
    if (code === 'path_folder_mismatch') cx.m.folderByPath.delete(parentOf(path));
    return null;
  }
}
