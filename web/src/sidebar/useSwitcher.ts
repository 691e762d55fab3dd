// The switcher's rows as live state, and choosing one of them.
import { useEffect, useMemo, useState } from 'react';
import * as cmd from '../ipc';
import type { RecentVault, VaultStamp } from '../ipc';
import { useAppStore, readKey } from '../store';
import { showNotice } from '../sync';
import { buildSwitcherRows, type Org, type VaultRow } from './switcherRows';
import { testSeam } from '../testSeam';

// Fields of the sync side that a local-only store may not carry yet.
export interface SyncSlots {
  syncEnabled?: boolean;
  serverUrl?: string | null;
  structureNotice?: { rootMissing?: boolean } | null;
  members?: unknown[];
  pendingInvitations?: unknown[];
  setActiveOrganization?: (orgId: string) => Promise<unknown> | void;
  joinVault?: (code: string) => Promise<unknown>;
  requestSettings?: (section: string) => void;
  requestAccountSettings?: (section: string) => void;
}
export const slots = (s: unknown) => s as SyncSlots;

// Stamps are asked once per page and path; an error counts as no stamp.
const stamps = new Map<string, VaultStamp | null>();
const asked = new Set<string>();
let choosing = false;

declare module '../testSeam' {
  interface TestSeams {
    'switcher': { reset(): void };
  }
}
testSeam('switcher', {
  reset: () => {
    stamps.clear();
    asked.clear();
    choosing = false;
  },
});

function readOrgVaults(): Record<string, string> {
  try {
    const v = JSON.parse(readKey('context.orgVaults') ?? '{}');
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter(([, p]) => typeof p === 'string')) as Record<string, string>;
  } catch {
    return {};
  }
}
function readKnownOrgIds(server: string | null | undefined): string[] {
  const raw = (server ? readKey(`context.knownVaults:${server}`) : null) ?? readKey('context.knownVaults');
  try {
    const v = JSON.parse(raw ?? '[]');
    return Array.isArray(v) ? v.map((o) => o?.id).filter((id): id is string => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

export function useSwitcherRows(): VaultRow[] {
  const vault = useAppStore((s) => s.vault);
  const recentsVersion = useAppStore((s) => s.recentsVersion);
  const signedIn = useAppStore((s) => s.authStatus === 'signed-in');
  const orgs = useAppStore((s) => s.organizations) as Org[];
  const server = useAppStore((s) => slots(s).serverUrl ?? null);
  const [recents, setRecents] = useState<RecentVault[]>([]);
  const [stampTick, setStampTick] = useState(0);

  useEffect(() => {
    let live = true;
    cmd.getRecentVaults().then(
      (list) => live && setRecents(Array.isArray(list) ? list : []),
      () => live && setRecents([]),
    );
    return () => {
      live = false;
    };
  }, [vault?.path, vault?.epoch, recentsVersion]);

  useEffect(() => {
    let live = true;
    for (const r of recents) {
      if (asked.has(r.path)) continue;
      asked.add(r.path);
      void cmd.peekVaultStamp(r.path).then((st) => {
        stamps.set(r.path, st ?? null);
        if (live) setStampTick((t) => t + 1);
      });
    }
    return () => {
      live = false;
    };
  }, [recents]);

  return useMemo(
    () =>
      buildSwitcherRows({
        recents, stamps: new Map(stamps), signedIn, orgs, knownOrgIds: readKnownOrgIds(server),
        orgVaults: readOrgVaults(), openPath: vault?.path ?? null,
      }),
    // stampTick stands for the module-level stamp cache.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [recents, stampTick, signedIn, orgs, server, vault?.path],
  );
}

export const switchUnderWay = () => choosing || !!useAppStore.getState().switchingVault;

// A current row does nothing; a synced row makes its organisation active; a
// local row opens its folder.
export async function chooseRow(row: VaultRow): Promise<void> {
  if (row.current || switchUnderWay()) return;
  const st = useAppStore.getState();
  choosing = true;
  try {
    if (row.kind === 'synced') await slots(st).setActiveOrganization?.(row.orgId!);
    else if (row.path) await st.openLocalVault(row.path);
  } catch (err) {
    if (!cmd.isVaultMismatch(err)) showNotice(`Couldn't open ${row.name}: ${cmd.errorText(err)}`, 'error');
  } finally {
    choosing = false;
  }
}
