// The vault channel: teammates' updates, presence, voice and the server's word
// on access, tombstones and versions, each handed to the part that takes it.
import type { apiClient } from '../../server';
import {
  BULK_THRESHOLD, decodeStateVector, syncListeners, VaultSyncEngine,
  type attachmentPartsFor, type CoordinatorScope, type DownloadPhase, type NoteSession, type SyncBrake,
  type SyncCoordinatorImpl, type VaultDocStore, type VaultRegistry, type VoiceLink,
} from '../../sync';
import { noteUpdateHint } from '../../ui';
import type { ContentSync } from './contentSync';
import type { vaultPresenceFor } from './presence';
import type { readOnlyGuardFor } from './readOnly';
import { guardedUpdateHint } from './updateHint';
import type { VaultSyncPorts } from '../vaultSync';

export interface ChannelParts {
  api: ReturnType<typeof apiClient>;
  vaultId: string;
  registry: VaultRegistry;
  store: VaultDocStore;
  content: ContentSync;
  c: SyncCoordinatorImpl;
  scope: CoordinatorScope;
  presence: ReturnType<typeof vaultPresenceFor>;
  voice: VoiceLink;
  brake: SyncBrake;
  guard: ReturnType<typeof readOnlyGuardFor>;
  files: ReturnType<typeof attachmentPartsFor>;
  downloads: DownloadPhase;
  /** Revocations the server named; the registry takes them as its word while permissions are fresh. */
  revoked: Set<string>;
  invitation: VaultSyncPorts['invitation'];
  permissionsChanged(): void;
  openSession(): NoteSession | null;
  closedAppEdits(): void;
}

export function vaultChannel(o: ChannelParts): VaultSyncEngine {
  const { api, vaultId, registry, store, content, c, scope, presence, voice, brake, guard, files, downloads, revoked, invitation, permissionsChanged, openSession, closedAppEdits } = o;
  return new VaultSyncEngine({
    api,
    vaultId,
    sink: store,
    fileDocIds: () => registry.fileDocIds(),
    heldNoteIds: () => registry.allDocIds(),
    liveOnly: !!content.bulk && registry.allDocIds().length >= BULK_THRESHOLD,
    onBootstrapRequired: () => {
      if (!content.bulk) return;
      content.bulk.downloadPending = true;
      c.handleRegistryChanged('reauth');
    },
    onStatus: (s) => {
      if (s !== 'synced') presence.clearRemote();
      // the server answers again: edits that failed while it was away go now, not after their wait
      if (content.holds.channelStatus(s)) content.schedule();
      // a channel that dropped mid-backfill no longer holds the run back
      if (content.heldForChannel && !content.backfillPending()) {
        content.heldForChannel = false;
        content.schedule(0);
      }
      // updates no longer come: what was left to them is written now; a channel
      // reconnecting on purpose (overflowed notes asked for again) brings them with its backfill
      if (s !== 'synced' && s !== 'connecting') void content.bulk?.flushArrivals().catch(() => {});
      c.setChannelStatus(s === 'idle' ? 'offline' : s);
      // after the status is published: the scan checks it and runs only once
      if (s === 'synced') closedAppEdits();
    },
    onRegistryChanged: (meta) => !meta && c.handleRegistryChanged('registry-frame'),
    onServerTombstones: (ids) => {
      registry.noteServerTombstones(ids);
      c.handleRegistryChanged('registry-frame');
    },
    onServerCovered: (pairs) => {
      for (const [id, b64] of pairs) {
        const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
        try {
          registry.recordAck(id, decodeStateVector(bytes));
        } catch {
          /* a vector that does not decode acknowledges nothing */
        }
      }
    },
    onActivityChanged: () => c.activityChanged(),
    onMemberJoined: (name) => syncListeners.memberJoined(name),
    onMemberRemoved: (m) => syncListeners.memberRemoved(m),
    onInvitation: invitation,
    onOrgChanged: (change) => syncListeners.orgChanged(scope.orgId ?? null, change),
    onAppearanceChanged: ({ orgId, settings }) => (!orgId || orgId === scope.orgId) && syncListeners.appearanceChanged(orgId ?? null, settings),
    onAclChanged: () => {
      permissionsChanged();
      c.addLog('info', 'reauth', 'Permissions changed — re-checking access');
      content.holds.permissionChanged();
      registry.retryHeldRefusals();
      syncListeners.permissionChange();
      openSession()?.refreshAccess();
      c.handleRegistryChanged('reauth');
      files.attachments.scheduleReconcile();
    },
    onServerRevoked: (ids) => {
      for (const id of ids) revoked.add(id);
      c.handleRegistryChanged('acl-revoked');
    },
    onBrake: (b) => brake.frame(b),
    onSessionRejected: () => syncListeners.sessionRejected(),
    onServerRejected: (docId, reason) => {
      const p = registry.pathForDocId(docId);
      if (reason !== 'read_only' || !p) return;
      void guard.handleRejected(docId, p).catch((e) => console.warn('[sync] read-only handling failed', e));
    },
    onVoice: (v) => voice.receive(v),
    onPresence: (p) => presence.remote(p),
    onInboundProgress: (_done, total) => downloads.progress(total),
    onInboundIdle: () => {
      if (downloads.running) downloads.idle();
      else if (content.heldForChannel) {
        content.heldForChannel = false;
        content.schedule(0);
      }
    },
    // a server that announces a newer client makes the next check come sooner
    onVersionAvailable: guardedUpdateHint(noteUpdateHint),
    onServerDrop: (id) => revoked.add(id),
    onServerEmpty: (ids, truncated) => {
      if (!content.bulk) return content.schedule(0);
      void content.bulk.serverAskedFor(ids, truncated).finally(() => content.schedule(0));
    },
    onServerBehind: (ids) => {
      for (const id of ids) {
        content.bulk?.serverBehind.add(id);
        const p = registry.pathForDocId(id);
        if (p) content.changedPaths([p]);
      }
    },
  });
}
