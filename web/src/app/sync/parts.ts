// The parts of one vault's sync, made for the coordinator at each enable: the
// registry and its host, the local structure, the document store, the open
// note, the content run and the vault channel.
import * as Y from 'yjs';
import { vaultBridgeIo } from '../bridges';
import { noteBridges } from '../../bridge';
import * as cmd from '../../ipc';
import { apiClient, bytesToBase64 } from '../../server';
import { beginNoteSwitch, cancelNoteSwitch, useAppStore } from '../../store';
import {
  BULK_THRESHOLD, LoserRelease, isNotePath, EditorNote, closedAppNotice, LocalStructure, NoteSession,
  decodeStateVector, isSelfRevoked, reconcileReport, sha256Text, VaultRegistry, type RegistryHost,
  SyncCoordinatorImpl, type CoordinatorParts, type CoordinatorScope, DownloadPhase, VaultDocStore, type VaultSyncEngine,
  bootMarkOnce, VoiceLink, registryApiFrom, registryDiskFrom, syncListeners, attachmentPartsFor,
  refusalSummary, SyncBrake,
} from '../../sync';
import type { PushAnswer } from '../../sync';
import { storedText, buildNoteState, freshSeed, storeFreshSeeds, noteSeeded, seedBookkeeping, SEED_BOOKKEEPERS } from './noteStates';
import { ContentSync } from './contentSync';
import { makeBulk } from './bulk';
import { readOnlyGuardFor, readOnlyNotices } from './readOnly';
import { closedAppScan } from './closedAppScan';
import { me, vaultPresenceFor } from './presence';
import { vaultChannel } from './channel';
import type { VaultSyncPorts } from '../vaultSync';

export const REVOCATION_AUTHORITY_MS = 60_000;

/** What the vault's sync knows before it starts: the server's features and which notes hold local state. */
export interface SyncBasis {
  features: ReadonlySet<string>;
  bulkRoutes: boolean;
  localState: Set<string>;
}

export function makeParts(scope: CoordinatorScope, c: SyncCoordinatorImpl, userId: string, basis: SyncBasis, ports: VaultSyncPorts): CoordinatorParts & { openNote: EditorNote } {
  const api = apiClient();
  const epoch = scope.vaultEpoch;
  let local: LocalStructure | null = null;
  let reg: VaultRegistry | null = null;
  // the vault channel, from the content run's start
  let engine: VaultSyncEngine | null = null;
  const revocations = revocationsFor(c);
  const seeds = seedBookkeeping(SEED_BOOKKEEPERS);
  // the open note's id as it was opened: a re-bound loser keeps its session until the note closes
  let openedAs: string | null = null;
  const losing = new LoserRelease(
    (l) => {
      store.drop(l);
      void cmd.clearYjsDoc(l, epoch).catch(() => {});
    },
    (l) => l === openedAs || l === content.openDocId(),
  );
  // notes this device just moved for a teammate, until the registry maps them there too
  const moves = new Map<string, string>();
  const host = registryHostFor({
    userId, scope, c, epoch, basis, api, revocations, seeds, losing, moves,
    later: { registry: () => reg, content: () => content, store: () => store, local: () => local, engine: () => engine },
  });
  reg = new VaultRegistry(registryApiFrom(api), registryDiskFrom(epoch), host);
  reg.setProgressSink(c.registryProgress());
  reg.setColorListener((m) => syncListeners.itemColors(m));
  reg.setNoteMetaListener((m) => syncListeners.noteMeta(m));
  const registry = reg;
  const content = contentRunFor(registry, scope, c, seeds, () => downloads);
  local = localStructureFor(registry, content, c, epoch);
  const store = docStoreFor(registry, content, scope, c, moves);
  const downloads = downloadPhaseFor(content, c, () => engine);
  const published = publisher(registry, scope, ports.createRefusal);
  const brake = brakeFor(c);
  const files = attachmentPartsFor({
    api,
    scope,
    registry,
    live: () => c.channelState() === 'synced',
    onServerChanged: () => c.handleRegistryChanged('attachments'),
    features: () => basis.features,
    folderMovePending: () => !!local?.folderMovePending(),
    onFileStates: (patch) => syncListeners.fileStates(patch),
  });
  if (basis.bulkRoutes) content.bulk = makeBulk(api, registry, store, content, scope, c);
  content.pullFirst = () => c.handleRegistryChanged('reauth');
  const { openNote, openSession } = openNoteFor({ api, scope, registry, store, content, epoch, closed: () => (openedAs = content.openDocId()) });
  content.openDocId = () => {
    if (openNote.docId) return openNote.docId;
    const p = useAppStore.getState().openNotePath;
    return p ? (registry.getMapping(p)?.docId ?? null) : null;
  };
  openedAs = content.openDocId();
  const closedAppEdits = closedAppScan({ c, scope, registry, content, api, epoch });
  const bulkAfter = () => {
    // the channel was held to live updates while the download ran; now it takes its backfill
    if (engine?.isLiveOnly()) engine.reconnect({ liveOnly: false });
  };
  const voice = new VoiceLink((h, pcm) => engine?.sendVoice(h, pcm) ?? false);
  const presence = vaultPresenceFor(registry, (p) => engine?.setPresence(p));
  const guard = readOnlyGuardFor({ api, registry, store, content, epoch, log: (t) => c.addLog('info', 'read-only', t) });
  const unwatchOpen = watchOpenNote({ content, losing, guard, registry, opened: (id) => (openedAs = id) });
  // an edit another program made as the editor closed the note, merged by its last save
  const unwatchClosing = noteBridges().onClosedWithMerge?.((id) => scope.current() && content.owe(id)) ?? (() => {});
  const startChannel = () => {
    if (!registry.vaultId || engine) return;
    closedAppNotice(registry.lastPassFound, (text) => c.addLog('info', 'closed-app', text), () => syncListeners.structureNotice({ closedAppChanges: true }));
    bootMarkOnce('channel-start');
    engine = vaultChannel({
      api, vaultId: registry.vaultId, registry, store, content, c, scope, presence, voice, brake, guard, files, downloads,
      revoked: revocations.revoked,
      invitation: ports.invitation,
      permissionsChanged: revocations.permissionsChanged,
      openSession,
      closedAppEdits,
    });
    content.refreshChannel = () => engine?.refresh();
    engine.start();
    presence.announce(true);
    if (content.bulk && registry.mappedNotes().length >= BULK_THRESHOLD) void content.runBulk(bulkAfter);
    else {
      void content.bulk?.materializeDeferred();
      content.schedule(0);
    }
  };
  return {
    openNote,
    voice,
    registry,
    local,
    ...files,
    content: {
      started: startChannel,
      pulled: () => {
        // updates that came before their note was mapped apply now, a note left to the channel gets its
        // content from them; those thrown away meanwhile are asked for at once, beside them
        void store.settleParked();
        store.refetchOverflowed(engine);
        if (content.bulk?.downloadPending && !content.running) {
          engine?.reconnect({ liveOnly: true });
          void content.runBulk(bulkAfter);
        } else content.schedule();
        files.attachments.scheduleReconcile();
        published.afterPull();
        presence.mappingChanged();
      },
      changed: (paths) => content.changedPaths(paths, { local: true }),
      stop: () => content.stop(),
      busy: () => content.running || downloads.running,
      forget: (id) => content.holds.retryDoc(id),
      retry: () => {
        // refusals are handled anew and the refused edits go out again
        guard.forget();
        content.holds.retryAll();
        registry.retryHeldRefusals();
      },
    },
    channel: {
      stop: () => {
        unwatchOpen();
        unwatchClosing();
        downloads.stop();
        presence.stop();
        losing.clear();
        brake.dispose();
        engine?.stop();
        void store.destroyAll();
      },
    },
  };
}

/** Revocations count as the server's word only while the channel is live and permissions changed within the last minute. */
function revocationsFor(c: SyncCoordinatorImpl) {
  let changedAt = -Infinity;
  const revoked = new Set<string>();
  return {
    /** Revocations the server named; the registry takes them as its word while permissions are fresh. */
    revoked,
    permissionsChanged: () => void (changedAt = Date.now()),
    authority: () => c.channelState() === 'synced' && Date.now() - changedAt <= REVOCATION_AUTHORITY_MS,
    authoritative: () => (revoked.size ? new Set(revoked) : null),
  };
}

interface HostDeps {
  userId: string;
  scope: CoordinatorScope;
  c: SyncCoordinatorImpl;
  epoch: number | null;
  basis: SyncBasis;
  api: ReturnType<typeof apiClient>;
  revocations: ReturnType<typeof revocationsFor>;
  seeds: ReturnType<typeof seedBookkeeping>;
  losing: LoserRelease;
  /** Notes moved for a teammate, by document, to where they went. */
  moves: Map<string, string>;
  /** Parts made after the host: the registry calls on them only once they are there. */
  later: {
    registry(): VaultRegistry | null;
    content(): ContentSync;
    store(): VaultDocStore;
    local(): LocalStructure | null;
    engine(): VaultSyncEngine | null;
  };
}

/** What the registry asks of the rest of the vault's sync and of the app. */
function registryHostFor(o: HostDeps): RegistryHost {
  const { userId, scope, c, epoch, basis, api, revocations, seeds, losing, moves, later } = o;
  const reg = later.registry;
  const content = later.content;
  const store = later.store;
  const local = later.local;
  let released: { docId: string } | null = null;
  const moving = new Map<string, () => void>();
  const moved = (id: string) => {
    moving.get(id)?.();
    moving.delete(id);
  };
  const host: RegistryHost = {
    localUserId: () => userId,
    confirmVaultRoot: async () => (local() ? local()!.confirmVaultRoot() : true),
    stale: () => !scope.current() || !!local()?.isVaultRootMissing(),
    revocationAuthority: revocations.authority,
    authoritativeRevoked: revocations.authoritative,
    revocationRefused: () => {},
    releaseDoc: async (id) => {
      // a teammate's update waits until the file is where it goes, or gone: written earlier it lands at the old path
      let settle = () => {};
      store().holdUntil(id, new Promise<void>((ok) => setTimeout((settle = ok), RELEASE_HOLD_MS)));
      moving.set(id, settle);
      released = (await releaseDocOf(id, store())) ? { docId: id } : null;
    },
    notePathChanged: (id, from, to) => {
      moves.set(id, to);
      moved(id);
      c.addLog('info', 'moved', `${from} → ${to}`, { docId: id, path: to });
      syncListeners.notePathChanged(from, to);
      // the note was closed for the move: it opens again where it went
      const reopen = released?.docId === id;
      released = null;
      if (reopen && !useAppStore.getState().openNotePath) useAppStore.getState().reopenMoved(from, to);
      else if (reopen) cancelNoteSwitch();
    },
    // this device moves the notes' files: a teammate's update meanwhile would make the file again at its old path
    holdMoving: async (ids) => {
      let lift = () => {};
      const until = new Promise<void>((ok) => setTimeout((lift = ok), RELEASE_HOLD_MS));
      await Promise.all(ids.map((id) => store().holdForMove(id, until)));
      return lift;
    },
    noteRemoved: (id, path, copy, reason) => {
      moves.delete(id);
      moved(id);
      // the keys kept for it have no note to go to
      if (released?.docId === id) cancelNoteSwitch();
      c.addLog('info', 'removed', `${path} was removed from this device`, { docId: id, path });
      syncListeners.docStates({ [id]: null });
      const self = reason === 'revoked' && selfRevokedDoc(reg(), scope.orgId ?? null, id, path);
      syncListeners.noteRemoved({ vaultId: reg()?.vaultId ?? null, docId: id, path, reason, trashedTo: copy, ...(self ? { self } : {}) });
    },
    localText: (id) => storedText(id, epoch),
    // the vector the store keeps for the note, without loading it
    localStateVector: (id) => {
      const sv = store().stateVector(id);
      return sv ? decodeStateVector(sv) : null;
    },
    recoverDeletedDoc: (id) => void recoverDeleted(api, reg()?.vaultId ?? null, id, epoch),
    materializeContent: (id) => {
      reg()?.markUnhydratedPlaceholder(id);
      content().schedule();
    },
    heldDocIds: () => local()?.heldDocIds() ?? new Set(),
    bootstrapWillDeliver: (id, missing) => {
      const engine = later.engine();
      return !!content().bulk?.willDeliver(id, missing, {
        reconciling: content().reconciling,
        contentRunning: content().running,
        hasLocalState: basis.localState.has(id),
        // a live channel with its backfill brings the note's update, which writes the file with its content
        channelLive: c.channelState() === 'synced' && c.isEnabled() && !!engine && !engine.isLiveOnly(),
      });
    },
    fileRemoved: () => {},
    suppressBinaryDelete: () => {},
    recordReview: (kind, docId, path, detail) => reconcileReport.record({ kind, path, docId: docId ?? undefined, detail }),
    selfRevoked: (id) => selfRevokedDoc(reg(), scope.orgId ?? null, id),
    noteServerCreated: () => content().schedule(),
    serverFeatures: () => basis.features,
    buildNoteState: (id, path) => buildNoteState(id, path, epoch),
    // the open note's editor and a document the store holds keep their own state: theirs is built from it
    readFreshSeed: async (id, path) =>
      id === content().openDocId() || path === useAppStore.getState().openNotePath || store().stateVector(id) ? null : freshSeed(await cmd.readNote(path, epoch)),
    storeFreshSeeds: (seeds) => storeFreshSeeds(seeds, epoch, store()),
    noteSeeded: (id, sv, seed) => {
      const booked = seeds.run(() => noteSeeded(id, seed, epoch)).then((kept) => {
        if (!kept) return host.noteNeedsMerge?.([id], []);
        const registry = reg()!;
        registry.markPushed(id);
        registry.recordAck(id, sv ?? decodeStateVector(Y.encodeStateVectorFromUpdate(seed.state)));
        content().bulk?.serverEmpty.delete(id);
        content().bulk?.serverBehind.delete(id);
        content().progress.doc(id, 'synced');
      });
      seeds.track(booked);
    },
    noteNeedsMerge: (ids, losers) => {
      losing.add(losers);
      for (const id of ids) content().merges.add(id);
      content().schedule(0);
    },
  };
  return host;
}

/** The content run of the vault's notes, its failures and progress reported to the coordinator. */
function contentRunFor(
  registry: VaultRegistry, scope: CoordinatorScope, c: SyncCoordinatorImpl, seeds: ReturnType<typeof seedBookkeeping>, downloads: () => DownloadPhase,
): ContentSync {
  const content = new ContentSync(registry, scope);
  content.seedsBooked = () => seeds.settled();
  registry.onPushed = (id) => content.holds.pushed(id);
  content.onFailureLog = (level, event, text, docId, path) => c.addLog(level, event, text, { docId, path });
  content.progress = c.progressSink();
  // the registry's own failures leave the run unfinished too
  content.onFinished = (failed, o) => {
    // the channel still brings the team's notes: their download is the rest of this run
    if (downloads().begin()) return;
    c.endRun(() => c.finishRun(failed + registry.failures().length, o));
  };
  return content;
}

/** The team's notes the channel's backfill brings after this device's run: the last phase of a run. */
function downloadPhaseFor(content: ContentSync, c: SyncCoordinatorImpl, engine: () => VaultSyncEngine | null): DownloadPhase {
  const downloads = new DownloadPhase({
    sink: () => content.progress,
    counts: () => engine()?.inboundProgress ?? null,
    settled: () => !engine() || engine()!.backfillSettled,
    busy: () => content.running,
    channelSynced: () => c.channelState() === 'synced',
    ended: () => {
      content.heldForChannel = false;
      content.schedule(0);
    },
    stalled: () => c.finishRun(0, { error: true }),
  });
  content.backfillPending = () => !!engine() && !engine()!.backfillSettled;
  content.channelCatchingUp = () => {
    const e = engine();
    return !!e && (e.getStatus() === 'connecting' || !e.backfillSettled);
  };
  content.onHeldForChannel = () => void downloads.begin();
  return downloads;
}

/** The server's brake on a burst of emptied notes, shown as the sync pause. */
function brakeFor(c: SyncCoordinatorImpl): SyncBrake {
  const brake = new SyncBrake({
    log: (level, text) => c.addLog(level === 'warn' ? 'warn' : 'info', 'brake', text),
    onEnter: () => brake.state && syncListeners.syncPause({ since: brake.state.since, until: brake.state.until, count: brake.state.count ?? undefined }),
    onLift: () => syncListeners.syncPause(null),
  });
  return brake;
}

/** A rebase refused while its note was open runs once the note closes; so does the release of an open loser. */
function watchOpenNote(o: {
  content: ContentSync; losing: LoserRelease; guard: ReturnType<typeof readOnlyGuardFor>; registry: VaultRegistry; opened(docId: string | null): void;
}): () => void {
  return useAppStore.subscribe((s, prev) => {
    if (s.openNotePath === prev.openNotePath) return;
    o.opened(o.content.openDocId());
    o.losing.noteClosed();
    if (!o.guard.rebaseOnClose.size) return;
    void o.guard.noteClosed((id) => o.registry.pathForDocId(id)).catch((e) => console.warn('[sync] read-only rebase after close failed', e));
  });
}

/** This device's structure changes (moves, deletes, the vault folder) against the registry. */
function localStructureFor(registry: VaultRegistry, content: ContentSync, c: SyncCoordinatorImpl, epoch: number | null): LocalStructure {
  let local: LocalStructure | null = null;
  local = new LocalStructure({
    live: () => c.channelState() === 'synced',
    mappedDocId: (p) => registry.getMapping(p)?.docId ?? null,
    mappedCount: () => registry.mappedNotes().length,
    isMappedFolder: (p) => registry.getFolderId(p) != null,
    mappedUnder: (f) => registry.mappedNotes().filter((n) => n.relPath.startsWith(`${f}/`)),
    folderExists: (p) => cmd.folderExists(p).catch(() => false),
    isPushed: (id) => registry.isPushed(id),
    isOwnMove: (p) => registry.isOwnMove(p),
    consumeMaterialized: (p) => registry.consumeMaterialized(p),
    isAttachmentPath: (p) => !isNotePath(p),
    forgetHeldRefusal: (p) => registry.forgetHeldRefusal(p),
    noteExists: (p) => cmd.noteExists(p, epoch),
    vaultRootState: () => cmd.vaultRootState(epoch),
    docText: (id) => storedText(id, epoch),
    sha256Text,
    fileSha: async (p) => sha256Text(await cmd.readNote(p, epoch)),
    renameOnServer: (a, b) => registry.renamePath(a, b),
    rebind: (p, id) => cmd.rebindNoteId(p, id, epoch),
    deleteOnServer: (paths) => registry.deletePaths(paths),
    restoreRefusedDelete: async (p) => void (await cmd.writeNoteIfMissing(p, '', epoch)),
    recordFailure: (p, id, reason) => void registry.recordFailure({ kind: 'inbound', path: p, docId: id, reason, code: null }),
    queueSend: (id) => {
      const p = registry.pathForDocId(id);
      if (p) content.changedPaths([p]);
    },
    forgetSendHolds: (id) => content.forgetSendHolds(id),
    forgetDoc: () => {},
    pathChanged: () => {},
    pull: (reason) => c.handleRegistryChanged(reason),
    log: (text, level) => c.addLog(level ?? 'info', 'structure', text),
    showError: (text) => c.addLog('error', 'structure', text),
    notice: () => {
      const held = local?.pendingDeleteDecision().length ?? 0;
      syncListeners.structureNotice({ rootMissing: !!local?.isVaultRootMissing(), pendingDelete: held ? { count: held } : null });
    },
  });
  return local;
}

/** The stored documents of the vault's notes, kept in step with the teammates' updates. */
function docStoreFor(registry: VaultRegistry, content: ContentSync, scope: CoordinatorScope, c: SyncCoordinatorImpl, moves: Map<string, string>): VaultDocStore {
  return new VaultDocStore({
    // a note moved this pass is where it went: at its old path an update would make the file again
    resolvePath: (id) => {
      const mapped = registry.pathForDocId(id);
      const moved = moves.get(id);
      if (moved === undefined || mapped === moved) {
        moves.delete(id);
        return mapped;
      }
      return moved;
    },
    io: vaultBridgeIo(),
    onConverged: (id) => registry.markPushed(id),
    // a teammate's update met an edit made outside the app: the merged text is owed to the server
    onExternalMerge: (id) => {
      const p = registry.pathForDocId(id);
      if (!p || !scope.current()) return;
      content.bulk?.serverBehind.add(id);
      c.addLog('info', 'external-merge', 'Merged an edit made outside ORLA Quill — sending the result', { docId: id, path: p });
      content.owe(id);
    },
    createDeferred: async (id, path, update) => (await content.bulk?.createDeferred(id, path, update)) ?? null,
  });
}

interface OpenNoteDeps {
  api: ReturnType<typeof apiClient>;
  scope: CoordinatorScope;
  registry: VaultRegistry;
  store: VaultDocStore;
  content: ContentSync;
  epoch: number | null;
  /** Runs first when the open note closes. */
  closed(): void;
}

/** The note open in the editor with its live session. */
function openNoteFor(o: OpenNoteDeps) {
  const { api, scope, registry, store, content, epoch } = o;
  // the open note's session asks for a fresh token when permissions change, so its access follows at once
  let openSession: NoteSession | null = null;
  const openNote = new EditorNote({
    docIdOf: (p) => (scope.current() && registry.vaultId ? (registry.getMapping(p)?.docId ?? null) : null),
    store,
    connect: (docId, doc, onStatus) =>
      (openSession = new NoteSession({
        api,
        vaultId: registry.vaultId ?? '',
        docId,
        doc,
        onStatus,
        onPending: (p) => syncListeners.activity(p),
        onReceived: () => syncListeners.received(),
        onAccess: (ro) => readOnlyNotices.access(docId, ro),
        onSessionRejected: () => syncListeners.sessionRejected(),
      })),
    user: me,
    hooks: {
      readFile: (p) => cmd.readNote(p, epoch),
      keepReadOnlyCopy: async (docId, p, text) => {
        let reason = 'edit could not be sent: no write access';
        try {
          reason += `; copy saved to ${await cmd.writeTrashCopy(p, cmd.trashStamp(), text, epoch)}`;
        } catch {
          reason += '; the local copy could not be saved either';
        }
        registry.recordFailure({ kind: 'inbound', path: p, docId, reason, code: null });
      },
      confirmed: (docId, sv, readOnly) => {
        if (!scope.current()) return;
        registry.markPushed(docId);
        if (!readOnly) registry.recordAck(docId, decodeStateVector(sv));
      },
      docState: (docId, st) => scope.current() && content.progress.doc(docId, st),
    },
    closed: (docId) => {
      o.closed();
      if (scope.current()) content.noteClosed(docId);
    },
  });
  return { openNote, openSession: () => openSession };
}

/** Publishes the registry map and held refusals after each pull, when they changed. */
function publisher(reg: VaultRegistry, scope: CoordinatorScope, createRefusal: VaultSyncPorts['createRefusal']) {
  let lastMap = '';
  let lastRefusals = '';
  let run = 0;
  return {
    afterPull() {
      if (!scope.current()) return;
      const notes = reg.mappedNotes();
      const sig = notes.map((n) => `${n.relPath}\u0000${n.docId}`).sort().join('\u0001');
      if (sig !== lastMap) {
        lastMap = sig;
        syncListeners.registryMap(new Map(notes.map((n) => [n.relPath, n.docId])));
        syncListeners.registryChanged();
      }
      const held = reg.heldRefusals();
      const key = held.map((f) => `${f.path}\u0000${f.code ?? ''}`).sort().join('\u0001');
      if (key === lastRefusals) return;
      lastRefusals = key;
      const summary = refusalSummary(held);
      createRefusal(summary ? { ...summary, run: ++run } : null);
    },
  };
}

/** Longest wait of a released note's updates for its move or removal (one that failed never tells). */
const RELEASE_HOLD_MS = 10_000;

/** The open note closes first (its editor bridge with it), then the store lets the document go; answers whether it was open. */
async function releaseDocOf(docId: string, store: VaultDocStore): Promise<boolean> {
  const st = useAppStore.getState();
  const open = st.openNotePath;
  // the path map may not know a note that just arrived: the editor's bridge knows what it holds
  const closing = !!open && (st.docIdByPath[open] === docId || noteBridges().editingDoc() === docId);
  // keys typed while it moves are kept for it where it goes
  if (closing) beginNoteSwitch(null);
  if (closing) st.closeNote();
  // its last keys reach the file and the stored state before the file moves or goes
  await noteBridges().closeDoc(docId);
  await store.release(docId);
  return closing;
}

/** The user withdrew this access from the access screens within the last minute. */
function selfRevokedDoc(reg: VaultRegistry | null, orgId: string | null, docId: string, known?: string): boolean {
  const path = known ?? reg?.pathForDocId(docId) ?? null;
  const folderIds: string[] = [];
  if (path && reg) {
    const segs = path.split('/');
    for (let i = 1; i < segs.length; i++) {
      const id = reg.getFolderId(segs.slice(0, i).join('/'));
      if (id) folderIds.push(id);
    }
  }
  return isSelfRevoked({ docId, orgId, vaultId: reg?.vaultId ?? null, folderIds });
}

/** A note a teammate deleted while this device held edits: its stored state is offered to the server once. */
async function recoverDeleted(api: ReturnType<typeof apiClient>, vaultId: string | null, docId: string, epoch: number | null) {
  try {
    const f = await cmd.loadYjsState(docId, epoch);
    const parts = [...(f.snapshot ? [f.snapshot] : []), ...f.updates];
    if (!vaultId || !parts.length) return;
    const update = Y.mergeUpdates(parts);
    const [answer] = (await api.batchPushDocs(vaultId, [{ docId, update: bytesToBase64(update), expectEmpty: false }])) as unknown as PushAnswer[];
    console.info(`[sync] recovery push for deleted ${docId}: ${answer?.status ?? 'no answer'}${answer?.code ? ` (${answer.code})` : ''}`);
  } catch {
    console.info(`[sync] recovery push for deleted ${docId} refused — the local trash copy stands`);
  }
}
