// One socket per open, server-connected vault on /vault-sync: the hello with
// the manifest, backfill and live updates queued into the document store, and
// the control frames handed to the coordinator's callbacks.
import {
  CLIENT_CAPS,
  asBytes,
  bytesToBase64,
  decodeServerFrame,
  decodeUpdateFrame,
  decodeVoiceFrame,
  encodeHello,
  encodePresence,
  encodeVoiceFrame,
  isVoiceFrame,
  socketUrl,
  type PresenceFields,
  type ServerFrame,
  type VoiceHeader,
} from '../server';
import { bootMarkOnce as markBoot } from './bootMarks';
import { makeDebouncedPoke } from './debouncedPoke';
import type { Timers } from './timers';

export type EngineStatus = 'idle' | 'connecting' | 'synced' | 'error' | 'no-access';
export const CLOSE_NO_ACCESS = 4401;
export const INBOUND_QUEUE_MAX_BYTES = 8 * 1_048_576;
/** Updates handed to the store together: at most this many, of at most this many bytes (one larger update goes alone). */
export const DRAIN_WINDOW = 64;
export const DRAIN_WINDOW_BYTES = 2 * 1_048_576;

export interface EngineSocket {
  binaryType: string;
  readonly readyState: number;
  send(data: string | Uint8Array): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: { code: number; reason: string; wasClean: boolean }) => void) | null;
}

/** What the engine needs of the REST client (`ApiClient` fits). */
export interface EngineApi {
  vaultSyncToken(vaultId: string): Promise<{ token?: unknown }>;
  getBaseUrl(): string;
  getClientId(): string;
}

export interface EngineSink {
  whenReady(): Promise<void>;
  knownDocs(): string[];
  stateVector(docId: string): Uint8Array | undefined | null;
  recentDocs(): string[];
  applyUpdate(docId: string, update: Uint8Array): Promise<void>;
  drop(docId: string): void;
}

export type InvitationFrame = Extract<ServerFrame, { t: 'invitation' | 'invitation-gone' }>;

/** Drops a withdrawn invitation at once and refreshes the list, debounced, for both kinds. */
export function makeInvitationListener(o: {
  dropUserInvitation(id: string): void;
  refreshUserInvitations(): void;
  delayMs?: number;
  timers?: Timers;
}) {
  const poke = makeDebouncedPoke(() => o.refreshUserInvitations(), { delayMs: o.delayMs ?? 1_000, timers: o.timers });
  const listener = (f: InvitationFrame) => {
    if (f.t === 'invitation-gone') o.dropUserInvitation(f.invitationId);
    poke.poke();
  };
  return { listener, dispose: poke.dispose };
}

export interface EngineOptions {
  api: EngineApi;
  vaultId: string;
  sink: EngineSink;
  wsUrl?: string;
  inboundQueueMaxBytes?: number;
  wsFactory?: (url: string) => EngineSocket;
  liveOnly?: boolean;
  reconnect?: { baseMs?: number; maxMs?: number };
  random?: () => number;
  setTimeoutImpl?: (fn: () => void, ms: number) => unknown;
  clearTimeoutImpl?: (h: unknown) => void;
  fileDocIds?: () => string[];
  heldNoteIds?: () => string[];
  onStatus?: (s: EngineStatus) => void;
  onSessionRejected?: () => void;
  onAclChanged?: () => void;
  onRegistryChanged?: (metaOnly: boolean) => void;
  onActivityChanged?: () => void;
  onMemberJoined?: (name: string) => void;
  /** The user's invitations changed: one came, or one was withdrawn. */
  onInvitation?: (f: InvitationFrame) => void;
  onMemberRemoved?: (m: { orgId: string; userId: string; reason: 'removed' | 'left' }) => void;
  onOrgChanged?: (o: { name?: string; logo?: string | null }) => void;
  onAppearanceChanged?: (a: { orgId?: string; settings: unknown }) => void;
  onPresence?: (p: { userId: string; docId: string | null; name: string; color: string; status: string }) => void;
  onVoice?: (v: { header: VoiceHeader; audio: Uint8Array }) => void;
  onInboundProgress?: (done: number, total: number) => void;
  onInboundIdle?: () => void;
  onBootstrapRequired?: () => void;
  onServerEmpty?: (ids: string[], truncated: boolean) => void;
  onServerBehind?: (ids: string[]) => void;
  onServerRevoked?: (ids: string[], truncated: boolean) => void;
  onServerTombstones?: (ids: string[], truncated: boolean) => void;
  onServerRejected?: (docId: string, reason: string) => void;
  onVersionAvailable?: (version: string) => void;
  onBrake?: (b: { held: boolean; until?: number; count?: number }) => void;
  onServerCovered?: (pairs: [string, string][]) => void;
  onServerDrop?: (docId: string) => void;
}

interface Inbound {
  docId: string;
  update: Uint8Array;
  counted: boolean;
}

const OPEN = 1;
const statusOf = (e: unknown) => (e && typeof e === 'object' ? (e as { status?: unknown }).status : undefined);
const safeList = (f?: () => string[]) => {
  try {
    return f?.() ?? [];
  } catch {
    return [];
  }
};

export class VaultSyncEngine {
  private ws: EngineSocket | null = null;
  private tokenPromise: Promise<{ token?: unknown }> | null = null;
  private status: EngineStatus = 'idle';
  private stopped = false;
  private ready = false;
  private helloSent = false;
  private sinkReady = false;
  private waitingForSink = false;
  private connectGen = 0;
  private attempt = 0;
  private reconnectTimer: unknown = null;
  private localPresence: PresenceFields | null = null;
  private sentManifest: Record<string, string> = {};
  private queue: Inbound[] = [];
  private inboundBytes = 0;
  private draining = false;
  private inboundTotal = 0;
  private inboundDone = 0;
  private backfilling = false;
  private backpressured = false;
  private liveOnly: boolean;
  private readonly setT: (fn: () => void, ms: number) => unknown;
  private readonly clearT: (h: unknown) => void;

  constructor(private readonly o: EngineOptions) {
    this.liveOnly = !!o.liveOnly;
    this.setT = o.setTimeoutImpl ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearT = o.clearTimeoutImpl ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  // ---- read-outs

  getStatus() {
    return this.status;
  }
  isLiveOnly() {
    return this.liveOnly;
  }
  get inboundProgress() {
    return { done: this.inboundDone, total: this.inboundTotal, queued: this.queue.length };
  }
  get inboundIdle() {
    return this.queue.length === 0 && !this.draining;
  }
  get backfillSettled() {
    return !this.backfilling && this.inboundIdle;
  }

  private setStatus(s: EngineStatus) {
    if (s === this.status) return;
    console.info(`[vault-sync] ${this.o.vaultId.slice(0, 8)} ${this.status} → ${s} (attempt ${this.attempt})`);
    this.status = s;
    this.o.onStatus?.(s);
  }

  // ---- lifecycle

  start() {
    if (this.stopped || this.ws || this.waitingForSink) return;
    void this.connect();
  }

  stop() {
    this.stopped = true;
    this.ready = false;
    if (this.reconnectTimer != null) this.clearT(this.reconnectTimer);
    this.reconnectTimer = null;
    this.queue = [];
    this.inboundBytes = 0;
    this.backpressured = false;
    this.backfilling = false;
    this.closeSocket();
    this.setStatus('idle');
  }

  refresh() {
    if (this.stopped) return;
    this.dropSocket();
    this.setStatus('connecting');
    this.scheduleReconnect();
  }

  reconnect(o: { liveOnly?: boolean } = {}) {
    if (o.liveOnly !== undefined) this.liveOnly = o.liveOnly;
    this.refresh();
  }

  setPresence(p: PresenceFields) {
    this.localPresence = p;
    if (this.helloSent) this.sendPresence();
  }

  sendVoice(header: VoiceHeader, pcm: Uint8Array): boolean {
    if (!this.ws || !this.ready || this.ws.readyState !== OPEN) return false;
    try {
      this.ws.send(encodeVoiceFrame(header, pcm));
      return true;
    } catch {
      return false;
    }
  }

  private sendPresence() {
    if (!this.localPresence || !this.ws || this.ws.readyState !== OPEN) return;
    try {
      this.ws.send(encodePresence(this.localPresence));
    } catch {
      /* the next hello sends it again */
    }
  }

  private url(): string | null {
    return this.o.wsUrl ?? socketUrl(this.o.api.getBaseUrl(), '/vault-sync');
  }

  private async connect() {
    this.setStatus('connecting');
    const gen = ++this.connectGen;
    if (!this.sinkReady) {
      this.waitingForSink = true;
      await this.o.sink.whenReady().catch(() => {});
      this.waitingForSink = false;
      this.sinkReady = true;
      if (this.stopped || gen !== this.connectGen || this.ws) return;
    }
    const url = this.url();
    if (!url) {
      // Never hand the token to whatever listens on a guessed local port.
      console.error('[vault-sync] the server address does not parse; not connecting');
      this.setStatus('error');
      return;
    }
    const tokenPromise = this.o.api.vaultSyncToken(this.o.vaultId);
    tokenPromise.catch(() => {});
    this.tokenPromise = tokenPromise;
    let ws: EngineSocket;
    try {
      ws = (this.o.wsFactory ?? ((u: string) => new WebSocket(u) as unknown as EngineSocket))(url);
    } catch (e) {
      console.warn('[vault-sync] socket factory failed', e);
      this.tokenPromise = null;
      this.scheduleReconnect();
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    const gen2 = this.connectGen;
    const current = () => !this.stopped && this.ws === ws && this.connectGen === gen2;
    ws.onopen = () => void this.onOpen(ws, tokenPromise, current);
    ws.onmessage = (ev) => {
      if (current()) this.onMessage(ev.data);
    };
    ws.onerror = () => {
      if (!current()) return;
      console.warn(`[vault-sync] socket error readyState=${ws.readyState} attempt=${this.attempt} url=${url}`);
      this.disconnect();
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) {
        console.info(`[vault-sync] socket closed (after detach) code=${ev.code} reason=${ev.reason}`);
        return;
      }
      console.info(`[vault-sync] socket closed code=${ev.code} reason=${JSON.stringify(ev.reason)} clean=${ev.wasClean} attempt=${this.attempt}`);
      if (ev.code === CLOSE_NO_ACCESS) {
        this.stopped = true;
        this.closeSocket();
        this.forceStatus('no-access');
        return;
      }
      this.disconnect();
    };
  }

  private forceStatus(s: EngineStatus) {
    if (this.reconnectTimer != null) this.clearT(this.reconnectTimer);
    this.reconnectTimer = null;
    this.setStatus(s);
  }

  private async onOpen(ws: EngineSocket, tokenPromise: Promise<{ token?: unknown }>, current: () => boolean) {
    if (!current()) return;
    markBoot('socket-open');
    let token: string;
    try {
      const got = (await tokenPromise).token;
      if (typeof got !== 'string' || !got) throw new Error('no vault sync token');
      token = got;
    } catch (e) {
      if (!current()) return;
      const st = statusOf(e);
      if (st === 403) {
        this.stopped = true;
        this.closeSocket();
        this.forceStatus('no-access');
        return;
      }
      if (st === 401) this.o.onSessionRejected?.();
      this.disconnect();
      return;
    }
    if (!current()) return;
    markBoot('token-minted');
    await this.o.sink.whenReady().catch(() => {});
    if (!current()) return;
    let manifest: Record<string, string> = {};
    try {
      for (const id of this.o.sink.knownDocs()) {
        try {
          const sv = this.o.sink.stateVector(id);
          if (sv) manifest[id] = bytesToBase64(sv);
        } catch {
          /* left out */
        }
      }
    } catch {
      manifest = {};
    }
    this.sentManifest = manifest;
    const priority = safeList(() => this.o.sink.recentDocs());
    const files = safeList(this.o.fileDocIds);
    const held = safeList(this.o.heldNoteIds);
    if (!current()) return;
    this.backfilling = true;
    try {
      ws.send(
        encodeHello({
          token,
          manifest,
          priority,
          ...(files.length ? { files } : {}),
          ...(held.length ? { held } : {}),
          ...(this.liveOnly ? { mode: 'live-only' as const } : {}),
          origin: this.o.api.getClientId(),
          caps: CLIENT_CAPS,
        }),
      );
    } catch {
      this.disconnect();
      return;
    }
    this.helloSent = true;
    markBoot('hello-sent');
    this.sendPresence();
  }

  private disconnect() {
    if (this.stopped) return;
    this.dropSocket();
    this.setStatus('error');
    this.scheduleReconnect();
  }

  private dropSocket() {
    this.ready = false;
    this.helloSent = false;
    this.backfilling = false;
    this.closeSocket();
  }

  private closeSocket() {
    this.tokenPromise = null;
    this.connectGen++;
    const ws = this.ws;
    if (!ws) return;
    ws.onopen = null;
    ws.onmessage = null;
    ws.onerror = null;
    // Keep a quiet close handler so a late close is still logged.
    ws.onclose = (ev) => console.info(`[vault-sync] socket closed (after detach) code=${ev.code} reason=${ev.reason}`);
    this.ws = null;
    try {
      ws.close();
    } catch {
      /* already closed */
    }
  }

  private scheduleReconnect() {
    if (this.reconnectTimer != null || this.stopped) return;
    const base = this.o.reconnect?.baseMs ?? 150;
    const max = this.o.reconnect?.maxMs ?? 15_000;
    const raw = this.attempt === 0 ? 50 : Math.min(max, base * 2 ** this.attempt);
    const delay = raw * (0.5 + 0.5 * (this.o.random ?? Math.random)());
    this.attempt++;
    this.reconnectTimer = this.setT(() => {
      this.reconnectTimer = null;
      if (!this.stopped) void this.connect();
    }, delay);
  }

  // ---- frames

  private onMessage(data: unknown) {
    if (typeof data === 'string') {
      const f = decodeServerFrame(data);
      if (f) this.onFrame(f);
      return;
    }
    const bytes = asBytes(data);
    if (!bytes) return;
    if (isVoiceFrame(bytes)) {
      const v = decodeVoiceFrame(bytes);
      if (v) this.o.onVoice?.(v);
      return;
    }
    const u = decodeUpdateFrame(bytes);
    if (u) this.enqueue(u.docId, u.update.slice());
  }

  private onFrame(f: ServerFrame) {
    const o = this.o;
    switch (f.t) {
      case 'ready':
        return this.onReady(f);
      case 'bootstrap':
        return o.onBootstrapRequired?.();
      case 'revoked':
        for (const id of f.docIds) o.sink.drop(id);
        return o.onServerRevoked?.(f.docIds, false);
      case 'rejected':
        return o.onServerRejected?.(f.docId, f.reason);
      case 'invitation':
      case 'invitation-gone':
        return o.onInvitation?.(f);
      case 'version-available':
        return o.onVersionAvailable?.(f.version);
      case 'brake': {
        const { t: _t, ...rest } = f;
        return o.onBrake?.(rest);
      }
      case 'drop':
        o.sink.drop(f.docId);
        return o.onServerDrop?.(f.docId);
      case 'reauth':
        return o.onAclChanged?.();
      case 'registry':
        return o.onRegistryChanged?.(f.meta === true);
      case 'activity':
        return o.onActivityChanged?.();
      case 'member-removed':
        return o.onMemberRemoved?.({ orgId: f.orgId, userId: f.userId, reason: f.reason });
      case 'member':
        return o.onMemberJoined?.(f.name);
      case 'org': {
        const { t: _t, ...rest } = f;
        return o.onOrgChanged?.(rest);
      }
      case 'appearance-changed':
        return o.onAppearanceChanged?.({ orgId: f.orgId, settings: f.settings });
      case 'presence':
        return o.onPresence?.({ userId: f.userId, docId: f.docId, name: f.name, color: f.color, status: f.status });
      case 'err':
        return this.disconnect();
    }
  }

  private onReady(f: Extract<ServerFrame, { t: 'ready' }>) {
    const o = this.o;
    this.attempt = 0;
    this.ready = true;
    this.backfilling = false;
    const tomb = new Set(f.tombstones ?? []);
    if (tomb.size) o.onServerTombstones?.([...tomb], f.tombstonesTruncated === true);
    const revoked = (f.revoked ?? []).filter((id) => !tomb.has(id));
    if (revoked.length) o.onServerRevoked?.(revoked, f.revokedTruncated === true);
    const covered: [string, string][] = [];
    for (const id of f.covered ?? []) if (!tomb.has(id) && id in this.sentManifest) covered.push([id, this.sentManifest[id]]);
    if (covered.length) o.onServerCovered?.(covered);
    o.onServerBehind?.(f.behind ?? []);
    o.onServerEmpty?.(f.empty ?? [], f.emptyTruncated === true);
    if (this.backfillSettled) o.onInboundIdle?.();
    markBoot('channel-ready');
    this.setStatus('synced');
    this.sendPresence();
  }

  // ---- inbound queue

  private enqueue(docId: string, update: Uint8Array) {
    if (this.stopped) return;
    const counted = this.backfilling;
    this.queue.push({ docId, update, counted });
    this.inboundBytes += update.length;
    if (counted) this.inboundTotal++;
    if (!this.backpressured && this.inboundBytes > (this.o.inboundQueueMaxBytes ?? INBOUND_QUEUE_MAX_BYTES)) {
      this.backpressured = true;
      console.warn(`[vault-sync] inbound queue at ${this.inboundBytes} bytes — pausing the feed to catch up`);
      this.dropSocket();
      this.setStatus('connecting');
    }
    if (!this.draining) void this.drain();
  }

  private async drain(): Promise<void> {
    this.draining = true;
    try {
      while (this.queue.length && !this.stopped) {
        // Entries are handed over in arrival order, a window of them at a time: the store keeps
        // each document's updates in that order, and notes written from them share a batch.
        const window: Inbound[] = [];
        let bytes = 0;
        while (this.queue.length && window.length < DRAIN_WINDOW && (!window.length || bytes + this.queue[0].update.length <= DRAIN_WINDOW_BYTES)) {
          const e = this.queue.shift()!;
          bytes += e.update.length;
          this.inboundBytes = Math.max(0, this.inboundBytes - e.update.length);
          window.push(e);
        }
        const failures = await Promise.all(window.map((e) => this.o.sink.applyUpdate(e.docId, e.update).then(() => null, (err: unknown) => ({ err }))));
        for (let i = 0; i < window.length; i++) {
          const f = failures[i];
          if (f && (f.err instanceof Error ? f.err.message : String(f.err)).startsWith('vault-mismatch')) {
            console.warn(`[vault-sync] vault epoch is stale — stopping this engine (${this.queue.length} frames dropped)`);
            this.stop();
            return;
          }
        }
        for (let i = 0; i < window.length; i++) {
          const e = window[i];
          if (failures[i]) console.warn(`[vault-sync] applyUpdate failed for ${e.docId}`, failures[i]!.err);
          if (this.stopped) return;
          if (e.counted) {
            this.inboundDone++;
            this.o.onInboundProgress?.(this.inboundDone, this.inboundTotal);
          }
        }
      }
      if (this.queue.length === 0 && this.backpressured) {
        this.backpressured = false;
        this.scheduleReconnect();
      }
    } finally {
      this.draining = false;
    }
    if (this.queue.length && !this.stopped) return this.drain();
    if (!this.stopped && this.backfillSettled) this.o.onInboundIdle?.();
  }
}
