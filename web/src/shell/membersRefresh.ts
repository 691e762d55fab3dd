// The members overview is asked for when the server, user, organisation or
// vault changes, at most once per ten minutes for the same server, user and
// organisation; its answer warms the avatar cache.
import { useEffect } from 'react';
import { useAppStore } from '../store';
import { sessionManager } from '../server';

export const OVERVIEW_GAP_MS = 600_000;
const lastAsked = new Map<string, number>();

/** Whether to ask now for this key; remembers the time when it says yes. */
export function shouldAskOverview(key: string, now: number, memory: Map<string, number> = lastAsked): boolean {
  const last = memory.get(key);
  if (last !== undefined && now - last < OVERVIEW_GAP_MS) return false;
  memory.set(key, now);
  return true;
}

export function useMembersOverviewRefresh() {
  const on = useAppStore((s) => s.syncEnabled && s.authStatus === 'signed-in');
  const org = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const user = useAppStore((s) => (typeof s.session?.user?.id === 'string' ? (s.session.user.id as string) : ''));
  const server = useAppStore((s) => s.serverUrl ?? '');
  const vaultPath = useAppStore((s) => s.vault?.path ?? '');
  useEffect(() => {
    if (!on || !org) return;
    if (!shouldAskOverview(`${server}\u0000${user}\u0000${org}`, Date.now())) return;
    void sessionManager().api.getMembersOverview(org).catch(() => {});
  }, [on, org, user, server, vaultPath]);
}
