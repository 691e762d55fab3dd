// Owns the signed-in state: which server, its session token (only ever in the
// credential store, one entry per address) and the ways to get one.
import * as cmd from '../ipc';
import { ApiClient, type SessionRecord } from './ApiClient';
import { ApiError } from './errors';
import { normalizeServerUrl, stripSlashes } from './settings';

export type Revalidation = 'valid' | 'gone' | 'unreachable';

/** The back-end commands the manager uses; tests hand in fakes. */
export interface SessionCommands {
  getServerUrl(): Promise<string | null>;
  setServerUrl(url: string): Promise<unknown>;
  keychainGet(key: string): Promise<string | null>;
  keychainSet(key: string, value: string): Promise<unknown>;
  keychainDelete(key: string): Promise<unknown>;
  googleOauthListen(): Promise<{ port: number; state: string }>;
  googleOauthAwait(): Promise<string>;
  googleOauthReturnToApp(): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
}

export const backendSessionCommands: SessionCommands = {
  getServerUrl: cmd.getServerUrl,
  setServerUrl: cmd.setServerUrl,
  keychainGet: cmd.keychainGet,
  keychainSet: cmd.keychainSet,
  keychainDelete: cmd.keychainDelete,
  googleOauthListen: cmd.googleOauthListen,
  googleOauthAwait: cmd.googleOauthAwait,
  googleOauthReturnToApp: cmd.googleOauthReturnToApp,
  openUrl: (url) => cmd.openUrl(url),
};

type Json = Record<string, unknown>;

export class SessionManager {
  readonly api: ApiClient;
  private serverUrl: string;
  private cmds: SessionCommands;
  private defaultUrl: string | undefined;

  constructor(opts: { api?: ApiClient; commands?: SessionCommands; defaultUrl?: string } = {}) {
    this.api = opts.api ?? new ApiClient(opts.defaultUrl !== undefined ? { baseUrl: opts.defaultUrl } : {});
    this.cmds = opts.commands ?? backendSessionCommands;
    this.defaultUrl = opts.defaultUrl;
    this.serverUrl = this.api.getBaseUrl();
  }

  getServerUrl = () => this.serverUrl;
  keychainKey = (url = this.serverUrl) => `session-v2:${url}`;

  private adopt(url: string) {
    this.serverUrl = stripSlashes(url);
    this.api.setBaseUrl(this.serverUrl);
  }

  async init(): Promise<SessionRecord | null> {
    try {
      const stored = await this.cmds.getServerUrl();
      this.adopt(normalizeServerUrl(stored, this.defaultUrl !== undefined ? { defaultUrl: this.defaultUrl } : {}));
    } catch {
      /* keep the previous address */
    }
    let token: string | null = null;
    try {
      token = await this.cmds.keychainGet(this.keychainKey());
    } catch {
      token = null;
    }
    if (!token) return null;
    this.api.setToken(token);
    try {
      const session = await this.api.getSession();
      if (session) return session;
      await this.clearToken();
      return null;
    } catch (err) {
      // An outage keeps the token, so a later check can still succeed.
      if (err instanceof ApiError && (err.status === 401 || err.status === 403)) await this.clearToken();
      return null;
    }
  }

  async setServerUrl(text: string): Promise<SessionRecord | null> {
    const url = stripSlashes(text) || (this.defaultUrl ?? normalizeServerUrl(''));
    this.adopt(url);
    this.api.setToken(null);
    await this.cmds.setServerUrl(url);
    return this.init();
  }

  private async keep(token: string | null) {
    if (token) await this.cmds.keychainSet(this.keychainKey(), token);
  }

  async signUp(record: Json) {
    const { user, token } = await this.api.signUp(record);
    await this.keep(token);
    return user;
  }

  async signIn(record: Json) {
    const { user, token } = await this.api.signIn(record);
    await this.keep(token);
    return user;
  }

  async signInWithGoogle() {
    const { port, state } = await this.cmds.googleOauthListen();
    const callback = `http://127.0.0.1:${port}/cb?state=${encodeURIComponent(state)}`;
    const finish = `${this.serverUrl}/api/desktop-auth/finish?redirect=${encodeURIComponent(callback)}`;
    const url = await this.api.socialSignInUrl('google', finish);
    await this.cmds.openUrl(url);
    const code = await this.cmds.googleOauthAwait();
    const { user, token } = await this.api.exchangeDesktopCode(code);
    await this.keep(token);
    try {
      await this.cmds.googleOauthReturnToApp();
    } catch {
      console.warn('[oauth] sign-in completed but the app could not be focused');
    }
    return user;
  }

  async signOut(): Promise<void> {
    try {
      await this.api.signOut();
    } catch {
      /* the server may be gone; the token goes anyway */
    } finally {
      await this.clearToken();
    }
  }

  currentSession = () => this.api.getSession();

  async revalidateSession(): Promise<Revalidation> {
    let session: SessionRecord | null;
    try {
      session = await this.api.getSession();
    } catch {
      return 'unreachable';
    }
    if (!session) {
      await this.clearToken();
      return 'gone';
    }
    return 'valid';
  }

  async clearToken(): Promise<void> {
    this.api.setToken(null);
    try {
      await this.cmds.keychainDelete(this.keychainKey());
    } catch {
      /* nothing stored is as good as deleted */
    }
  }
}
