// The first pass of a run: finds (or makes) the server vault of this
// organisation, takes the checkpoint in when it is of that vault, seeds an
// empty vault with the starter notes, then runs a structure pass.
import { bootMark } from '../bootMarks';
import { errorText } from '../planner';
import { STARTER_NOTES } from '../starterNotes';
import { adoptCheckpoint, type CheckpointFile } from './checkpoint';
import type { RegistryContext } from './context';
import { readTree } from './listings';
import type { Json } from './ports';
import { structurePass, type PassHooks } from './structurePass';

export interface ReconcileOptions {
  organizationId: string;
  vaultName: string;
  seedIfEmpty?: boolean;
}

export async function reconcile(cx: RegistryContext, file: CheckpointFile, o: ReconcileOptions, hooks: PassHooks) {
  const { api, host, m } = cx;
  if (!(await host.confirmVaultRoot()) || host.stale()) return null;
  m.orgId = o.organizationId;
  const cp = await file.read();
  if (host.stale()) return null;
  const vaults = ((await api.listVaults()) as Json[]).filter((v) => !v.organizationId || v.organizationId === o.organizationId);
  if (host.stale()) return null;
  let vault = (cp && cp.organizationId === o.organizationId && vaults.find((v) => v.id === cp.serverVaultId)) || vaults[0];
  if (!vault) {
    try {
      vault = (await api.createVault({ name: o.vaultName, organizationId: o.organizationId })) as Json;
    } catch (e) {
      throw new Error(`No accessible note collection in this vault yet. ${errorText(e)}`);
    }
  }
  const vid = String(vault.id);
  if (cp && cp.serverVaultId === vid && cp.organizationId === o.organizationId) adoptCheckpoint(m, cp, host.localUserId());
  else if (m.serverVaultId !== vid) m.clearMappings();
  m.serverVaultId = vid;
  const seeded = !!o.seedIfEmpty && (await seedIfEmpty(cx, vid));
  if (host.stale()) return null;
  const r = await structurePass(cx, vid, hooks);
  if (r) bootMark('reconcile-done');
  return r && { ...r, seeded };
}

/** Both sides empty: the starter notes go into the vault folder and register like any other note. */
async function seedIfEmpty(cx: RegistryContext, vid: string): Promise<boolean> {
  const tree = await readTree(cx.disk);
  if (tree.notes.length || tree.folders.length) return false;
  const listed = await cx.api.listNoteRegistryPaged(vid, { limit: 1 });
  if (listed.notes.length || cx.host.stale()) return false;
  for (const n of STARTER_NOTES) {
    try {
      await cx.disk.writeNoteIfMissing(n.path, n.content);
    } catch (e) {
      console.warn('[seed] failed to write starter content', e);
      break;
    }
  }
  return true;
}
