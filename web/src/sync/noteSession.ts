// One live Yjs session per open (or pushed) note: names the document, mints
// short-lived tokens, refreshes them, and tells exactly when the server holds
// what was typed.
import * as Y from 'yjs';
import { HocuspocusProvider, HocuspocusProviderWebsocket, WebSocketStatus } from '@hocuspocus/provider';
import type { Awareness } from 'y-protocols/awareness';
import { readOnlyDocs } from '../bridge';
import { socketUrl } from '../server';
import { realTimers, type Timers } from './timers';

export { PRESENCE_COLORS, NEUTRAL_COLOR, presenceColor } from './presence';

export type SessionStatus = 'connecting' | 'synced' | 'read-only' | 'offline' | 'error' | 'no-access' | 'deleted' | 'too-large';
const TERMINAL = new Set<SessionStatus>(['no-access', 'deleted', 'too-large']);

export const CLOSE_TOO_LARGE = 4413;
const FLUSH_DELAY_MS = 300;
const SETTLE_MS = 700;
const RECONNECT_FALLBACK_MS = 2_000;

export interface SyncTokenRecord {
  token: string;
  readOnly: boolean;
  permission?: string;
}

/** What a session needs of the REST client (`ApiClient` fits). */
export interface SessionApi {
  syncToken(docId: string): Promise<{ token?: unknown; readOnly?: unknown; permission?: unknown }>;
  getBaseUrl(): string;
}

export class TerminalSyncError extends Error {
  override name = 'TerminalSyncError';
  constructor(readonly status: SessionStatus) {
    super(`session ended: ${status}`);
  }
}

export const sessionName = (vaultId: string, docId: string) => `vault:${vaultId}/note:${docId}`;

/** Seconds until the token's `exp`; 600 when it is not a JWT with a numeric `exp`. */
export function tokenLifetimeSeconds(token: string, nowMs: number): number {
  const parts = token.split('.');
  if (parts.length === 3) {
    try {
      const b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
      const exp = JSON.parse(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4))).exp;
      if (typeof exp === 'number' && Number.isFinite(exp)) return exp - nowMs / 1000;
    } catch {
      /* not a JWT */
    }
  }
  return 600;
}

export class TokenRefresher {
  private timer: unknown = null;
  constructor(
    private readonly refresh: () => void,
    private readonly timers: Timers = realTimers,
  ) {}
  schedule(expiresInSeconds: number) {
    this.cancel();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.refresh();
    }, Math.max(5_000, expiresInSeconds * 1000 - 60_000));
  }
  cancel() {
    if (this.timer != null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
  isArmed() {
    return this.timer != null;
  }
}

export interface NoteSessionOptions {
  api: SessionApi;
  vaultId: string;
  docId: string;
  doc: Y.Doc;
  onStatus?: (s: SessionStatus) => void;
  onSessionRejected?: () => void;
  onPending?: (pending: boolean) => void;
  /** A teammate's update was applied to the document. */
  onReceived?: () => void;
  /** The access the server granted with the last token. */
  onAccess?: (readOnly: boolean) => void;
  onFlushed?: () => void;
  settleDelayMs?: number;
  wsUrl?: string;
  webSocketPolyfill?: unknown;
  timers?: Timers;
  random?: () => number;
}

type Waiter = (v: boolean) => void;
const statusOf = (e: unknown) => (e && typeof e === 'object' ? (e as { status?: unknown }).status : undefined);

export class NoteSession {
  private _status: SessionStatus = 'connecting';
  private _readOnly = false;
  private _pending = false;
  private destroyed = false;
  private reconnecting = false;
  private handshakeEdits = 0;
  private authFailures = 0;
  private authTimer: unknown = null;
  private settleTimer: unknown = null;
  private flushWaiters = new Set<Waiter>();
  private syncWaiters = new Set<{ ok: () => void; bad: (e: unknown) => void }>();
  private readonly refresher: TokenRefresher;
  private readonly t: Timers;
  private readonly random: () => number;
  private readonly socket: HocuspocusProviderWebsocket | null = null;
  private readonly provider: HocuspocusProvider | null = null;
  private readonly onDocUpdate = (_u: Uint8Array, origin: unknown) => {
    if (!this.provider) return;
    if (origin !== this.provider) {
      if (!this.provider.isSynced) this.handshakeEdits++;
    } else if (this.provider.isSynced) this.o.onReceived?.();
  };

  constructor(private readonly o: NoteSessionOptions) {
    this.t = o.timers ?? realTimers;
    this.random = o.random ?? Math.random;
    this.refresher = new TokenRefresher(() => this.reconnectFresh(), this.t);
    const url = o.wsUrl ?? socketUrl(o.api.getBaseUrl(), '/sync');
    if (!url) {
      // No address to trust: sending the token anywhere else would leak it.
      console.error('[sync] the server address does not parse; not connecting');
      this.setStatus('error');
      return;
    }
    this.socket = new HocuspocusProviderWebsocket({
      url,
      ...(o.webSocketPolyfill ? { WebSocketPolyfill: o.webSocketPolyfill as never } : {}),
    });
    this.provider = new HocuspocusProvider({
      websocketProvider: this.socket,
      name: sessionName(o.vaultId, o.docId),
      document: o.doc,
      token: () => this.mint(),
      flushDelay: FLUSH_DELAY_MS,
    });
    const p = this.provider;
    p.on('authenticationFailed', () => this.onAuthFailed());
    p.on('authenticated', () => (this.authFailures = 0));
    p.on('synced', () => this.onSynced());
    p.on('unsyncedChanges', ({ number }: { number: number }) => this.onUnsent(number));
    p.on('status', ({ status }: { status: WebSocketStatus }) => {
      if (status === WebSocketStatus.Disconnected) {
        if (!this.reconnecting) this.setStatus('offline');
      } else this.setStatus('connecting');
    });
    p.on('close', ({ event }: { event: { code?: number } }) => {
      if (event?.code === CLOSE_TOO_LARGE) this.terminal('too-large');
      else if (event?.code === 1000 && this.socket?.status === WebSocketStatus.Connected) this.reconnectFresh();
    });
    o.doc.on('update', this.onDocUpdate);
    p.attach();
  }

  get status() {
    return this._status;
  }
  get readOnly() {
    return this._readOnly;
  }
  get isSynced() {
    return !!this.provider?.isSynced;
  }
  get pending() {
    return this._pending;
  }
  get awareness(): Awareness | null {
    return (this.provider?.awareness as Awareness | null) ?? null;
  }
  private get terminalNow() {
    return TERMINAL.has(this._status);
  }

  private setStatus(s: SessionStatus) {
    if (this._status === s || this.terminalNow) return;
    this._status = s;
    this.o.onStatus?.(s);
  }
  private setPending(v: boolean) {
    if (this._pending === v) return;
    this._pending = v;
    this.o.onPending?.(v);
  }
  private releaseFlush(v: boolean) {
    const w = [...this.flushWaiters];
    this.flushWaiters.clear();
    for (const f of w) f(v);
  }

  private terminal(s: SessionStatus) {
    if (this.terminalNow) return;
    this.setStatus(s);
    this.refresher.cancel();
    if (this.authTimer != null) this.t.clearTimeout(this.authTimer);
    this.authTimer = null;
    this.releaseFlush(false);
    for (const w of [...this.syncWaiters]) w.bad(new TerminalSyncError(s));
    this.syncWaiters.clear();
    try {
      this.socket?.disconnect();
    } catch {
      /* already down */
    }
  }

  private async mint(): Promise<string> {
    try {
      const got = await this.o.api.syncToken(this.o.docId);
      const rec: SyncTokenRecord = { token: typeof got?.token === 'string' ? got.token : '', readOnly: got?.readOnly === true };
      if (this.destroyed || this.terminalNow) return '';
      this._readOnly = !!rec.readOnly;
      if (this._readOnly) readOnlyDocs.add(this.o.docId);
      else readOnlyDocs.delete(this.o.docId);
      this.o.onAccess?.(this._readOnly);
      this.refresher.schedule(tokenLifetimeSeconds(rec.token, this.t.now()));
      if (this._readOnly && (this._status === 'synced' || this.isSynced)) this.setStatus('read-only');
      return rec.token;
    } catch (e) {
      const st = statusOf(e);
      if (st === 403) this.terminal('no-access');
      else if (st === 404) this.terminal('deleted');
      else if (st === 401) {
        this.setStatus('offline');
        this.o.onSessionRejected?.();
      } else this.setStatus('error');
      return '';
    }
  }

  private onAuthFailed() {
    if (this.terminalNow || this.destroyed) return;
    this.setStatus('error');
    if (this.authTimer != null) return;
    const delay = Math.min(30_000, 500 * 2 ** this.authFailures) * (0.5 + 0.5 * this.random());
    this.authFailures++;
    this.authTimer = this.t.setTimeout(() => {
      this.authTimer = null;
      this.reconnectFresh();
    }, delay);
  }

  private onSynced() {
    const p = this.provider!;
    if (this.handshakeEdits > 0 && p.unsyncedChanges > 0) this.setPending(true);
    this.handshakeEdits = 0;
    this.authFailures = 0;
    this.setStatus(this._readOnly ? 'read-only' : 'synced');
    for (const w of [...this.syncWaiters]) w.ok();
    this.syncWaiters.clear();
    if (p.unsyncedChanges === 0) this.onUnsent(0);
  }

  private onUnsent(n: number) {
    if (n === 0) {
      if (this.isSynced) this.releaseFlush(true);
      if (this.settleTimer != null) this.t.clearTimeout(this.settleTimer);
      this.settleTimer = this.t.setTimeout(() => {
        this.settleTimer = null;
        if (this._pending) {
          this.setPending(false);
          this.o.onFlushed?.();
        }
      }, this.o.settleDelayMs ?? SETTLE_MS);
    } else {
      if (this.settleTimer != null) this.t.clearTimeout(this.settleTimer);
      this.settleTimer = null;
      if (this.isSynced) this.setPending(true);
    }
  }

  flushPending() {
    try {
      this.provider?.flushPendingUpdates();
    } catch {
      /* best effort */
    }
  }

  whenSynced(timeoutMs = 10_000): Promise<void> {
    if (this.terminalNow) return Promise.reject(new TerminalSyncError(this._status));
    if (this.isSynced) return Promise.resolve();
    return new Promise((ok, bad) => {
      const w = {
        ok: () => {
          this.t.clearTimeout(timer);
          ok();
        },
        bad: (e: unknown) => {
          this.t.clearTimeout(timer);
          bad(e);
        },
      };
      const timer = this.t.setTimeout(() => {
        this.syncWaiters.delete(w);
        ok();
      }, timeoutMs);
      this.syncWaiters.add(w);
    });
  }

  whenFlushed(timeoutMs = 30_000): Promise<boolean> {
    if (this.destroyed || this.terminalNow || !this.provider) return Promise.resolve(false);
    this.flushPending();
    if (this.provider.unsyncedChanges === 0 && this.isSynced) return Promise.resolve(true);
    return new Promise((ok) => {
      const w: Waiter = (v) => {
        this.t.clearTimeout(timer);
        ok(v);
      };
      const timer = this.t.setTimeout(() => {
        this.flushWaiters.delete(w);
        ok(false);
      }, timeoutMs);
      this.flushWaiters.add(w);
    });
  }

  refreshAccess() {
    this.reconnectFresh();
  }

  private reconnectFresh() {
    if (this.destroyed || this.terminalNow || this.reconnecting || !this.socket) return;
    this.reconnecting = true;
    const socket = this.socket;
    this.flushPending();
    let done = false;
    let fallback: unknown = null;
    const again = () => {
      if (done) return;
      done = true;
      socket.off('disconnect', again);
      if (fallback != null) this.t.clearTimeout(fallback);
      this.reconnecting = false;
      if (this.destroyed || this.terminalNow) return;
      socket.connect().catch((e: unknown) => console.warn('[sync] reconnect failed', e));
    };
    socket.on('disconnect', again);
    fallback = this.t.setTimeout(again, RECONNECT_FALLBACK_MS);
    try {
      socket.disconnect();
    } catch (e) {
      console.warn('[sync] disconnect failed', e);
    }
  }

  destroy() {
    if (this.destroyed) return;
    this.flushPending();
    this.destroyed = true;
    this.releaseFlush(false);
    for (const w of [...this.syncWaiters]) w.ok();
    this.syncWaiters.clear();
    this.refresher.cancel();
    for (const h of [this.authTimer, this.settleTimer]) if (h != null) this.t.clearTimeout(h);
    this.authTimer = this.settleTimer = null;
    this.o.doc.off('update', this.onDocUpdate);
    this.provider?.destroy();
    this.socket?.destroy();
  }
}
