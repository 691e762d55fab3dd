// Rows of the vault switcher: synced vaults of the user's organisations and
// the recent local folders that belong to none of them.
import type { RecentVault, VaultStamp } from '../ipc';

export type StampClass = 'local' | 'foreign' | 'member';

export interface VaultRow {
  kind: 'synced' | 'local';
  key: string;
  orgId?: string;
  path?: string;
  name: string;
  current: boolean;
  openedAt: number;
  // Synced rows only: the organisation has a local folder on this device.
  onDevice?: boolean;
}

export interface Org {
  id: string;
  name: string;
  logo?: string | null;
}

export interface RowInput {
  recents: RecentVault[];
  // Stamp per recent path; a path without an entry has not answered yet.
  stamps: Map<string, VaultStamp | null>;
  signedIn: boolean;
  orgs: Org[];
  knownOrgIds: string[];
  orgVaults: Record<string, string>;
  openPath: string | null;
}

export const MAX_ROWS = 4;

const samePath = (a: string | null | undefined, b: string | null | undefined) =>
  !!a && !!b && a.replace(/[/\\]+$/, '') === b.replace(/[/\\]+$/, '');

export function classifyStamp(stamp: VaultStamp | null | undefined, memberOrgIds: ReadonlySet<string>): StampClass {
  const org = stamp?.organizationId;
  if (!org) return 'local';
  return memberOrgIds.has(org) ? 'member' : 'foreign';
}

const byName = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

function openedAtOf(r: RecentVault) {
  return r.openedAt ?? r.lastOpened ?? 0;
}

export function buildSwitcherRows(input: RowInput): VaultRow[] {
  const { recents, stamps, signedIn, orgs, openPath } = input;
  const memberIds = new Set(orgs.map((o) => o.id));
  const orgIds = new Set([...(signedIn ? orgs.map((o) => o.id) : []), ...input.knownOrgIds]);
  const orgFolders = [...orgIds].map((id) => input.orgVaults[id]).filter(Boolean);

  const synced: VaultRow[] = signedIn
    ? orgs.map((o) => {
        const folder = input.orgVaults[o.id];
        const recent = folder ? recents.find((r) => samePath(r.path, folder)) : undefined;
        return {
          kind: 'synced', key: `org:${o.id}`, orgId: o.id, name: o.name,
          current: samePath(folder, openPath), openedAt: recent ? openedAtOf(recent) : 0, onDevice: !!folder,
        };
      })
    : [];
  const syncedCurrent = synced.some((r) => r.current);

  const local: VaultRow[] = [];
  for (const r of recents) {
    if (orgFolders.some((f) => samePath(f, r.path))) continue;
    const isOpen = samePath(r.path, openPath);
    if (!isOpen) {
      if (!stamps.has(r.path)) continue;
      if (classifyStamp(stamps.get(r.path), memberIds) !== 'local') continue;
    }
    if (local.some((x) => samePath(x.path, r.path))) continue;
    local.push({
      kind: 'local', key: `local:${r.path}`, path: r.path, name: r.name,
      current: !syncedCurrent && isOpen, openedAt: openedAtOf(r),
    });
  }

  const picked = [...synced, ...local]
    .sort((a, b) => Number(b.current) - Number(a.current) || b.openedAt - a.openedAt || byName.compare(a.name, b.name))
    .slice(0, MAX_ROWS);
  return picked.sort((a, b) => byName.compare(a.name, b.name) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

export function rowLine(row: VaultRow): string {
  if (row.kind === 'local') return 'Local';
  return row.onDevice ? 'Synced' : 'Synced · not on this device yet';
}

// The home prefix is dropped for display: /Users/<name>, /home/<name> or <drive>:\Users\<name>.
export function shortVaultPath(path: string): string {
  const m = /^(?:[/\\]Users[/\\][^/\\]+|[/\\]home[/\\][^/\\]+|[A-Za-z]:[/\\]Users[/\\][^/\\]+)(?=$|[/\\])/.exec(path);
  return m ? '~' + path.slice(m[0].length) : path;
}
