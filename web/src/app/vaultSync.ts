// Turns sync on for the open vault: the registry for structure, the vault
// channel and document store for teammates' edits, the upload runner for this
// device's edits, and the local structure handling, all bound to one scope.
import { noteBridges, onRecoveryReport, readOnlyDocs, type ReadOnlyEditHandler } from '../bridge';
import * as cmd from '../ipc';
import { apiClient, readServerFeatures } from '../server';
import type { SyncCoordinator, SyncProgress } from '../sync';
import {
  openUnsynced, EditorNote, LocalStructure, reconcileReport, VaultRegistry, scopes, SyncCoordinatorImpl,
  sweepDeadDocs, treeRegistryFor, syncListeners, recoveryReviewItem, type makeInvitationListener,
} from '../sync';
import { dashboardSyncHooksFor } from '../dashboards';
import { readOnlyEdits } from './sync/readOnly';
import { makeParts, type SyncBasis } from './sync/parts';
import { activateCoordinator, activateDashboards, activateRegistry } from './syncSession';

const readyEpochs = new Set<number>();

let watching = false;
function watchIndex() {
  if (watching) return;
  watching = true;
  void cmd.onIndexReady((r) => r.ok && readyEpochs.add(r.epoch)).catch(() => (watching = false));
}

async function listNotesOf(api: ReturnType<typeof apiClient>, vaultId: string) {
  const d = (await api.listNotes(vaultId)) as unknown;
  const notes = Array.isArray(d) ? d : d && typeof d === 'object' && Array.isArray((d as { notes?: unknown }).notes) ? (d as { notes: unknown[] }).notes : [];
  return { notes: notes.filter((n): n is Record<string, unknown> => !!n && typeof n === 'object') };
}

// how the synced vault keeps a read-only note's differing file; none while no vault syncs
let readOnlyEdit: ReadOnlyEditHandler | null = null;
/** The note bridges' port: the synced vault's read-only handling. */
export const syncedReadOnlyEdits = () => readOnlyEdit;

let running: { coordinator: SyncCoordinatorImpl; epoch: number | null } | null = null;
let starts = 0;

async function syncBasis(api: ReturnType<typeof apiClient>, epoch: number | null): Promise<SyncBasis> {
  const [features, states] = await Promise.all([
    readServerFeatures(api.getBaseUrl(), () => api.getHealth()).catch(() => new Set<string>()),
    cmd.listYjsStateVectors(epoch).catch(() => []),
  ]);
  return { features, bulkRoutes: features.has('bootstrap-only'), localState: new Set(states.map((e) => e.docId)) };
}

/** Where the vault's sync reports what the app shows; the composition root hands them in. */
export interface VaultSyncPorts {
  /** The user's invitations changed: the vault channel's word. */
  invitation: ReturnType<typeof makeInvitationListener>['listener'];
  /** Notes the server refused to create, summarised for their banner; null clears it. */
  createRefusal(s: { lead: string; detail: string; run: number } | null): void;
}

/** Enables sync of the open vault; answers like the coordinator's enable. */
export async function startVaultSync(o: {
  orgId: string;
  userId: string;
  vault: { path: string; epoch: number | null; name: string };
  seedIfEmpty?: boolean;
}, ports: VaultSyncPorts): Promise<{ ok: boolean; reason?: string; seeded?: boolean }> {
  watchIndex();
  stopVaultSync();
  scopes.ensure({ orgId: o.orgId, vaultPath: o.vault.path, vaultEpoch: o.vault.epoch });
  const api = apiClient();
  const mine = ++starts;
  const basis = await syncBasis(api, o.vault.epoch);
  // a later start (another vault) won while the server was asked
  if (mine !== starts) return { ok: false, reason: 'vault changed' };
  let registry: VaultRegistry | null = null;
  let local: LocalStructure | null = null;
  let openNote: EditorNote | null = null;
  const coordinator: SyncCoordinatorImpl & Pick<SyncCoordinator, 'retrySync' | 'releaseDeleteDecision' | 'setItemColor'> = new SyncCoordinatorImpl({
    serverHost: () => {
      try {
        return new URL(api.getBaseUrl()).host;
      } catch {
        return null;
      }
    },
    makeParts: (scope, c) => {
      const parts = makeParts(scope, c, o.userId, basis, ports);
      registry = parts.registry as VaultRegistry;
      local = (parts.local as LocalStructure | undefined) ?? null;
      openNote = parts.openNote;
      return parts;
    },
    indexReady: () =>
      new Promise<void>((ok) => {
        const check = () => (o.vault.epoch == null || readyEpochs.has(o.vault.epoch) ? ok() : setTimeout(check, 500));
        check();
      }),
    // the index's notes stay too: a note not registered yet keeps its history
    sweepDeadDocs: (ids) =>
      sweepDeadDocs({
        registryIds: () => ids,
        noteIds: async () => (await cmd.listNoteTitles(o.vault.epoch)).map((t) => t.id),
        prune: (live) => cmd.pruneYjsDocs(live, o.vault.epoch),
      }),
    flushBridge: (path) => noteBridges().flush(path),
    readFile: (p) => cmd.readNote(p, o.vault.epoch),
    resetHistoryOnServer: async (docId, text) => {
      await api.resetNoteHistory(docId, text);
      return {};
    },
    clearDocState: (id) => cmd.clearYjsDoc(id, o.vault.epoch),
    onStatus: (s) => syncListeners.vaultStatus(s),
    onRegistryMap: (m) => syncListeners.registryMap(m),
    onProgress: (p) => syncListeners.progress(p as SyncProgress | null),
    onDocStates: (m) => syncListeners.docStates(Object.fromEntries(m)),
  });
  // however sync stops, the tree stops lending its changes to this registry
  const stop = coordinator.stop.bind(coordinator);
  let dashboards: (() => void) | null = null;
  let recoveries: (() => void) | null = null;
  coordinator.stop = () => {
    recoveries?.();
    recoveries = null;
    if (running?.coordinator === coordinator) running = null;
    activateRegistry(null);
    dashboards?.();
    dashboards = null;
    readOnlyEdit = null;
    ports.createRefusal(null);
    stop();
  };
  coordinator.retrySync = () => {
    if (coordinator.retryNow()) syncListeners.progress({ phase: 'registering', done: 0, total: 0 });
  };
  coordinator.releaseDeleteDecision = (mode) => local?.releaseDeleteDecision(mode);
  // From the moment the registry is primed the editor opens mapped notes with their live session.
  const live = () => (running?.coordinator === coordinator && coordinator.isSyncable() ? openNote : null);
  coordinator.willSync = (path) => !!live()?.willSync(path);
  coordinator.prepareOpen = async (path) => {
    await live()?.prepare(path);
  };
  coordinator.openDoc = (bridge, path, onStatus) => {
    const n = live();
    if (n) return n.open(bridge, path, onStatus);
    return openUnsynced(bridge);
  };
  coordinator.closeCurrent = (closing) => openNote?.close(closing);
  coordinator.setItemColor = async (path, color) => {
    const r = registry as VaultRegistry | null;
    if (!r?.vaultId) throw new Error('Connect this vault first.');
    await r.setColor(path, color);
  };
  activateCoordinator(coordinator);
  running = { coordinator, epoch: o.vault.epoch };
  const r = await coordinator.enable({ activeOrganizationId: o.orgId }, { path: o.vault.path, epoch: o.vault.epoch, name: o.vault.name, seedIfEmpty: o.seedIfEmpty });
  if (running?.coordinator !== coordinator) return { ok: false, reason: 'vault changed' };
  if (!r.ok || !registry) {
    stopVaultSync();
    return { ok: false, reason: r.ok ? 'vault changed' : r.reason };
  }
  const reg: VaultRegistry = registry;
  activateRegistry({ tree: treeRegistryFor(reg), serverPaths: (type, id) => (type === 'folder' || type === 'vault' ? null : reg.pathForDocId(id)) });
  readOnlyEdit = readOnlyEdits(o.vault.epoch);
  recoveries = onRecoveryReport((i) => {
    const docId = i.docId ?? reg.getMapping(i.path)?.docId ?? null;
    reconcileReport.record(recoveryReviewItem(i, docId, !!docId && readOnlyDocs.has(docId)));
  });
  if (reg.vaultId) dashboards = activateDashboards(dashboardSyncHooksFor({ vaultId: reg.vaultId, listNotes: (id) => listNotesOf(api, id) }));
  return { ok: true, seeded: r.seeded };
}

export function stopVaultSync() {
  starts++;
  if (!running) return;
  running = null;
  activateCoordinator(null);
}
