// Mapped notes missing on disk are written empty and bound to their ids; the
// host fills in their content. From the bulk threshold on in batches.
import { materializeFailure } from '../planner';
import { BULK_THRESHOLD } from '../bulkThreshold';
import type { RegistryContext } from './context';
import { REGISTRY } from './registryLimits';

interface Missing {
  path: string;
  docId: string;
  /** Mapped before this pass: removed here without reaching the team. */
  restore: boolean;
}

export async function materializeAll(cx: RegistryContext, items: Missing[]) {
  const batch = cx.disk.materializeNotesBatch;
  if (items.length < BULK_THRESHOLD || !batch) {
    for (const it of items) {
      if (cx.host.stale()) return;
      await materialize(cx, it.path, it.docId, it.restore);
    }
    return;
  }
  for (let i = 0; i < items.length && !cx.host.stale(); i += REGISTRY.materializeBatch) {
    const part = items.slice(i, i + REGISTRY.materializeBatch);
    let out: Awaited<ReturnType<typeof batch>>;
    try {
      out = await batch.call(cx.disk, part.map((it) => ({ relPath: it.path, docId: it.docId })));
    } catch (e) {
      for (const it of part) materializeFailed(cx, it.path, it.docId, e);
      continue;
    }
    if (cx.host.stale()) return;
    part.forEach((it, k) => {
      const o = out[k];
      if (!o) return materializeFailed(cx, it.path, it.docId, new Error('no answer for this note'));
      if (o.error) return materializeFailed(cx, it.path, it.docId, new Error(o.error));
      if (o.created) settleMaterialized(cx, it.path, it.docId, it.restore);
    });
  }
}

function settleMaterialized(cx: RegistryContext, path: string, docId: string, restore: boolean) {
  cx.m.markMaterialized(path);
  if (restore && !cx.m.restored.has(docId)) {
    cx.m.restored.add(docId);
    cx.host.recordReview('restoredFromServer', docId, path, 'removed on this device without reaching the team; restored from the server');
  }
  cx.host.materializeContent(docId, path);
}

function materializeFailed(cx: RegistryContext, path: string, docId: string, e: unknown) {
  const f = materializeFailure(e);
  cx.failures.record({ kind: f.kind, path, docId, reason: f.reason, code: f.code ?? null });
}

async function materialize(cx: RegistryContext, path: string, docId: string, restore: boolean) {
  try {
    const made = await cx.disk.writeNoteIfMissing(path, '');
    if (!made) return;
    cx.m.markMaterialized(path);
    await cx.disk.rebindNoteId(path, docId);
    settleMaterialized(cx, path, docId, restore);
  } catch (e) {
    materializeFailed(cx, path, docId, e);
  }
}
