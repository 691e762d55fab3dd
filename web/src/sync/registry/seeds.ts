// A new note's first state, sent with its create: built by the host, or read
// fresh from the file and stored for a whole group at once.
import { EMPTY_SHA256 as EMPTY_SHA } from '../../files';
import { seedable, seedGrouper } from '../planner';
import { runPool } from '../workPool';
import type { RegistryContext } from './context';
import { REGISTRY } from './registryLimits';
import type { FreshSeed, NoteSeed } from './ports';

/** A seed worth sending: not empty, not above the limit, not a fresh note of empty text. */
function usableSeed<S extends NoteSeed>(seed: S | null): S | null {
  if (!seed || !seedable(seed.state) || (seed.fresh && seed.sha256 === EMPTY_SHA)) return null;
  return seed;
}

/** A note's state goes along unless it is empty, above 10 MiB, or a fresh note of empty text. */
export async function seedFor(cx: RegistryContext, docId: string | undefined, path: string): Promise<NoteSeed | null> {
  if (!docId || !cx.host.buildNoteState) return null;
  const seed = await cx.host.buildNoteState(docId, path).catch(() => null);
  return usableSeed(seed);
}

/** A fresh seed from the file alone when the host can store it with others; else the note's own state. */
export async function quickSeedFor(cx: RegistryContext, docId: string | undefined, path: string): Promise<NoteSeed | null> {
  if (!docId || !cx.host.readFreshSeed || !cx.host.storeFreshSeeds) return seedFor(cx, docId, path);
  const seed = await cx.host.readFreshSeed(docId, path).catch(() => null);
  return seed ? usableSeed(seed) : seedFor(cx, docId, path);
}

/**
 * The group's fresh seeds become their notes' local state in one step before
 * they go out; a note that holds state of its own, or whose file changed
 * since it was read, is built again from that state.
 */
export async function storeSeeds<T extends { path: string; docId?: string; state?: Uint8Array | null; seed: NoteSeed | null }>(cx: RegistryContext, g: T[]): Promise<T[][]> {
  const fresh = g.flatMap((it) => (it.docId && it.seed?.fresh && typeof (it.seed as FreshSeed).text === 'string' ? [{ it, docId: it.docId, seed: it.seed as FreshSeed }] : []));
  if (!fresh.length || !cx.host.storeFreshSeeds) return [g];
  const stored = await cx.host.storeFreshSeeds(fresh.map(({ docId, it, seed }) => ({ docId, path: it.path, seed }))).catch(() => new Set<string>());
  if (cx.host.stale()) return [];
  const again = fresh.filter((f) => !stored.has(f.docId)).map((f) => f.it);
  // a stored seed is the note's own state now: nothing is left to book after the create
  for (const { it, docId, seed } of fresh) if (stored.has(docId)) it.seed = { state: seed.state, sha256: seed.sha256, fresh: false };
  if (!again.length) return [g];
  await runPool(
    again,
    async (it) => {
      it.seed = await seedFor(cx, it.docId, it.path);
      it.state = it.seed?.state ?? null;
    },
    { concurrency: REGISTRY.stateBuilders, shouldStop: () => cx.host.stale() },
  );
  // a state built again may be larger: the group keeps within its byte cap
  const groups = seedGrouper<T>();
  const out: T[][] = [];
  for (const it of g) {
    const done = groups.add(it);
    if (done) out.push(done);
  }
  const last = groups.end();
  if (last) out.push(last);
  return out;
}
