// A note's stored document state and the first states of creates that carry
// their content: read, built and booked.
import * as Y from 'yjs';
import * as cmd from '../../ipc';
import { freshTextState, sha256Text, type FreshSeed, type NoteSeed, VaultDocStore } from '../../sync';

/** A note's text from its stored document state; empty when none is stored. */
export async function storedText(docId: string, epoch: number | null): Promise<string> {
  try {
    const f = await cmd.loadYjsState(docId, epoch);
    const d = new Y.Doc({ guid: docId });
    if (f.snapshot) Y.applyUpdate(d, f.snapshot);
    for (const u of f.updates) Y.applyUpdate(d, u);
    const text = d.getText('content').toString();
    d.destroy();
    return text;
  } catch {
    return '';
  }
}
/** A note's first state for a create with content: its document when that has text, else a fresh one of the file's text. */
export async function buildNoteState(docId: string, path: string, epoch: number | null): Promise<NoteSeed | null> {
  const d = new Y.Doc({ guid: docId });
  try {
    const f = await cmd.loadYjsState(docId, epoch).catch(() => null);
    if (f?.snapshot) Y.applyUpdate(d, f.snapshot);
    for (const u of f?.updates ?? []) Y.applyUpdate(d, u);
    const held = d.getText('content').toString();
    if (held) return { state: Y.encodeStateAsUpdate(d), sha256: await sha256Text(held), fresh: false };
    return await freshSeed(await cmd.readNote(path, epoch));
  } finally {
    d.destroy();
  }
}
/** A first state holding the text alone. */
export async function freshSeed(text: string): Promise<FreshSeed> {
  if (text === '') {
    // scratch documents here get a guid: a random one takes some thirty draws of the platform's random source
    const fresh = new Y.Doc({ guid: 'seed' });
    const state = Y.encodeStateAsUpdate(fresh);
    fresh.destroy();
    return { state, sha256: await sha256Text(text), fresh: true, text };
  }
  const { state, stateVector } = freshTextState(text);
  return { state, sha256: await sha256Text(text), fresh: true, text, stateVector };
}
/**
 * Fresh seeds stored as their notes' first snapshot, in one transaction; a
 * note that already holds state is refused, and so is one whose file no
 * longer holds the text read.
 */
export async function storeFreshSeeds(seeds: { docId: string; path: string; seed: FreshSeed }[], epoch: number | null, store: VaultDocStore): Promise<Set<string>> {
  const vectors = new Map(seeds.map((s) => [s.docId, s.seed.stateVector ?? Y.encodeStateVectorFromUpdate(s.seed.state)]));
  const out = await cmd.applyBootstrapBatch(
    seeds.map((s) => ({ docId: s.docId, relPath: s.path, content: s.seed.text, snapshot: s.seed.state, stateVector: vectors.get(s.docId)! })),
    epoch,
  );
  const stored = new Set<string>();
  for (const r of out) {
    if (r.status !== 'written' && r.status !== 'unchanged') continue;
    stored.add(r.docId);
    store.noteStored(r.docId, vectors.get(r.docId)!);
  }
  return stored;
}

/** A fresh seed the server took becomes the note's local state too; false when the document got text meanwhile. */
export async function noteSeeded(docId: string, seed: NoteSeed, epoch: number | null): Promise<boolean> {
  if (!seed.fresh) return true;
  try {
    if ((await storedText(docId, epoch)) !== '') return false;
    await cmd.appendYjsUpdate(docId, seed.state, epoch);
    return true;
  } catch {
    return false;
  }
}
/** The bookkeeping after creates that took a first state: a few at a time, and awaited by the next content run. */
export function seedBookkeeping(limit: number) {
  const pending = new Set<Promise<unknown>>();
  const waiting: (() => void)[] = [];
  let active = 0;
  const release = () => {
    const next = waiting.shift();
    if (next) next();
    else active--;
  };
  return {
    run<T>(fn: () => Promise<T>): Promise<T> {
      const slot = active < limit ? (active++, Promise.resolve()) : new Promise<void>((ok) => waiting.push(ok));
      return slot.then(fn).finally(release);
    },
    track(p: Promise<unknown>) {
      const q = p.catch(() => {});
      pending.add(q);
      void q.then(() => pending.delete(q));
    },
    async settled() {
      while (pending.size) await Promise.all([...pending]);
    },
  };
}
export const SEED_BOOKKEEPERS = 4;
