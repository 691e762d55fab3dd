// Registers new local folders on the server, parents first: in batches from
// the bulk threshold on, else one level at a time.
import { baseName as nameOf, parentOf } from '../../files';
import { errorBodyCode, errorText, is4xx } from '../planner';
import { BULK_THRESHOLD } from '../bulkThreshold';
import { runPool } from '../workPool';
import { str } from './checkpoint';
import { itemDone, once, retried, type RegistryContext } from './context';
import { REGISTRY } from './registryLimits';
import type { Json } from './ports';

export async function registerFolders(cx: RegistryContext, vid: string, folders: string[]) {
  const byDepth = [...folders].sort((a, b) => a.split('/').length - b.split('/').length);
  if (folders.length >= BULK_THRESHOLD && cx.api.batchCreateFolders) {
    for (let i = 0; i < byDepth.length && !cx.host.stale(); i += REGISTRY.folderBatch) {
      const part = byDepth.slice(i, i + REGISTRY.folderBatch);
      const r = await retried(cx, () => cx.api.batchCreateFolders!(vid, part.map((path) => ({ path, name: nameOf(path) }))));
      if (cx.host.stale()) return;
      part.forEach((path, k) => {
        const a = r.ok ? r.value[k] : undefined;
        const id = a && (a.status === 'created' || a.status === 'adopted') ? str(a.id) : null;
        if (id) cx.m.mapFolder(path, id);
        else if (!r.ok) cx.failures.record({ kind: 'folder', path, docId: null, reason: errorText(r.error), code: errorBodyCode(r.error) }, { holdTransient: !is4xx(r.error) });
        else cx.failures.record({ kind: 'folder', path, docId: null, reason: str(a?.error) ?? str(a?.code) ?? 'the server refused this folder', code: str(a?.code) }, { holdTransient: !a });
        itemDone(cx, !!id);
      });
    }
    return;
  }
  const levels = new Map<number, string[]>();
  for (const f of byDepth) levels.set(f.split('/').length, [...(levels.get(f.split('/').length) ?? []), f]);
  for (const d of [...levels.keys()].sort((a, b) => a - b)) {
    await runPool(levels.get(d)!, async (f) => itemDone(cx, await createFolderOn(cx, vid, f)), { concurrency: REGISTRY.concurrency, shouldStop: () => cx.host.stale() });
    if (cx.host.stale()) return;
  }
}

export async function createFolderOn(cx: RegistryContext, vid: string, path: string): Promise<boolean> {
  try {
    const parent = parentOf(path);
    const r = (await once(cx, () => cx.api.createFolder({ vaultId: vid, name: nameOf(path), path, parentId: parent ? (cx.m.folderByPath.get(parent) ?? null) : null }))) as Json;
    const id = str(r?.id);
    if (!id) throw new Error('the server created the folder without an id');
    cx.m.mapFolder(path, id);
    return true;
  } catch (e) {
    cx.failures.record({ kind: 'folder', path, docId: null, reason: errorText(e), code: errorBodyCode(e) });
    return false;
  }
}
