// The collaboration-server stand-in in this process, for the socket tests, and
// hand-driven timers for the sessions' own clocks.
// @ts-expect-error the stand-in is plain JavaScript
import { withServer } from '../../../../tools/collab-server/test/helpers.mjs';
import type { Timers } from '../timers';

export interface StandIn {
  url: string;
  call(method: string, path: string, o?: { token?: string; body?: unknown }): Promise<{ status: number; json: any }>;
  control(method: string, path: string, body?: unknown): Promise<any>;
  owner(email?: string): Promise<{ user: { id: string }; token: string; org: { id: string }; vaultId: string }>;
  close(): Promise<void>;
}

export const startStandIn = (): Promise<StandIn> => withServer({ host: '127.0.0.1' });

/** REST calls a session makes, answered by the stand-in for one signed-in user. */
export function standInApi(s: StandIn, token: string) {
  const post = async (path: string, body: unknown) => {
    const r = await s.call('POST', `${path}?clientVersion=0.2.2`, { token, body });
    if (r.status >= 300) throw Object.assign(new Error(`HTTP ${r.status}`), { status: r.status, body: r.json });
    return r.json;
  };
  return {
    getBaseUrl: () => s.url,
    getClientId: () => 'test-client',
    syncToken: (docId: string) => post('/api/sync-token', { docId }),
    vaultSyncToken: (vaultId: string) => post('/api/vault-sync-token', { vaultId }),
  };
}

export class ManualTimers implements Timers {
  private seq = 0;
  clock = 0;
  pending = new Map<number, { fn: () => void; at: number; ms: number }>();
  setTimeout = (fn: () => void, ms: number) => {
    const id = ++this.seq;
    this.pending.set(id, { fn, at: this.clock + ms, ms });
    return id;
  };
  clearTimeout = (h: unknown) => void this.pending.delete(h as number);
  now = () => this.clock;
  /** Delays of the armed timers, in the order they were armed. */
  delays() {
    return [...this.pending.values()].map((p) => p.ms);
  }
  advance(ms: number) {
    const end = this.clock + ms;
    for (;;) {
      const due = [...this.pending.entries()].filter(([, p]) => p.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.pending.delete(due[0]);
      this.clock = due[1].at;
      due[1].fn();
    }
    this.clock = end;
  }
}

/** Resolves once `check` holds, re-checked whenever `on` reports a change. */
export function until(check: () => boolean, on: (cb: () => void) => () => void): Promise<void> {
  return new Promise((ok) => {
    if (check()) return ok();
    const off = on(() => {
      if (check()) {
        off();
        ok();
      }
    });
  });
}
