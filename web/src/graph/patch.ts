// Whether a batch of file changes can patch the graph or needs a full load,
// and the patch itself.
import type { FileChange, NoteMeta } from '../ipc';
import { isNotePath } from '../sync';
import { buildGraph, nodeTitle, type Graph, type GraphLink } from './model';

export interface PendingBatch {
  reload: boolean;
  paths: Set<string>;
}

export const emptyBatch = (): PendingBatch => ({ reload: false, paths: new Set() });

// Adds one files-changed event to the batch; false when nothing in it counts.
export function collectChanges(batch: PendingBatch, changes: readonly FileChange[]): boolean {
  let counted = false;
  for (const c of changes) {
    if (c.unchanged) continue;
    counted = true;
    if (c.kind === 'modified' && isNotePath(c.path)) batch.paths.add(c.path);
    else batch.reload = true;
  }
  return counted;
}

// The patched graph, or null when a full load must follow (a note it does not
// know yet, or a path the index has no note for).
export function patchGraph(graph: Graph, metas: readonly (NoteMeta | null)[], edges: readonly GraphLink[]): Graph | null {
  if (metas.some((m) => !m)) return null;
  const changed = new Map(metas.map((m) => [m!.id, m!]));
  const known = new Set(graph.nodes.map((n) => n.id));
  for (const id of changed.keys()) if (!known.has(id)) return null;
  const titles = graph.nodes.map((n) => {
    const m = changed.get(n.id);
    return m ? { id: n.id, path: m.path, title: nodeTitle({ id: m.id, path: m.path, title: m.title }) } : n;
  });
  const kept = graph.edges.filter((e) => !changed.has(e.source) && !changed.has(e.target));
  return buildGraph(titles, [...kept, ...edges]);
}
