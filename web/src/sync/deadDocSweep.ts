// Stored document state no note, registry entry or pin still names is removed.
export interface SweepReport {
  docsRemoved: number;
  updatesRemoved: number;
  bytesReclaimed: number;
}

/** Removes the stored state of every document outside the live set. */
export async function sweepDeadDocs(d: {
  registryIds(): string[];
  noteIds(): Promise<string[]>;
  pinnedIds?(): string[];
  prune(live: string[]): Promise<SweepReport>;
}): Promise<SweepReport | null> {
  try {
    const live = new Set([...d.registryIds(), ...(await d.noteIds()), ...(d.pinnedIds?.() ?? [])]);
    if (live.size === 0) return null;
    const r = await d.prune([...live]);
    if (r.docsRemoved > 0 || r.updatesRemoved > 0)
      console.info(
        `[crdt-gc] removed ${r.docsRemoved} dead doc(s), ${r.updatesRemoved} update row(s), reclaimed ${(r.bytesReclaimed / 1_048_576).toFixed(1)} MB`,
      );
    return r;
  } catch (e) {
    console.warn('[crdt-gc] sweep skipped', e);
    return null;
  }
}
