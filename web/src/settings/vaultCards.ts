// Which vaults the picker offers, and in which order.
import type { RecentVault } from '../ipc';

export type FolderClass = 'local' | 'member' | 'foreign';

export type Card =
  | { kind: 'remote'; key: string; name: string; path: string | null; orgId: string }
  | { kind: 'local'; key: string; name: string; path: string; openedAt: number; syncedOrgId?: string };

export const isSyncedCard = (c: Card) => c.kind === 'remote' || !!c.syncedOrgId;
export const cardBadge = (c: Card) => (c.kind === 'remote' && !c.path ? 'Remote' : isSyncedCard(c) ? 'Synced' : 'Local');

// A folder's stamp against the user's organisations (none when signed out).
// A stamp of an organisation the user is not in is another account's vault,
// unless that organisation is known to have stopped syncing.
export function classifyFolder(stampOrgId: string | null | undefined, userOrgIds: readonly string[], unsyncedOrgIds: ReadonlySet<string> = new Set()): FolderClass {
  if (!stampOrgId) return 'local';
  if (userOrgIds.includes(stampOrgId)) return 'member';
  return unsyncedOrgIds.has(stampOrgId) ? 'local' : 'foreign';
}

export interface CardInput {
  recents: RecentVault[];
  // Per recent path: the stamp's organisation and the folder's class; a
  // missing class means it is still being read.
  stamps: Record<string, string | null | undefined>;
  classes: Record<string, FolderClass | undefined>;
  signedIn: boolean;
  organizations: { id: string; name: string }[];
  orgVaults: Record<string, string>;
}

// Null until every recent folder is classified.
export function buildCards(input: CardInput): Card[] | null {
  const { recents, stamps, classes, signedIn } = input;
  if (recents.some((r) => classes[r.path] === undefined)) return null;
  const kept = recents.filter((r) => classes[r.path] !== 'foreign' && (signedIn || classes[r.path] === 'local'));
  const cards: Card[] = [];
  const taken = new Set<string>();
  if (signedIn) {
    for (const o of input.organizations) {
      let path: string | null = input.orgVaults[o.id] ?? null;
      if (path && classes[path] === 'foreign') path = null;
      if (!path) path = kept.find((r) => stamps[r.path] === o.id && classes[r.path] === 'member')?.path ?? null;
      if (path) taken.add(path);
      cards.push({ kind: 'remote', key: `org:${o.id}`, name: o.name, path, orgId: o.id });
    }
  }
  for (const r of kept) {
    if (taken.has(r.path)) continue;
    const stamp = stamps[r.path];
    const card: Card = { kind: 'local', key: r.path, name: r.name, path: r.path, openedAt: r.openedAt ?? 0 };
    if (classes[r.path] === 'member' && stamp) card.syncedOrgId = stamp;
    cards.push(card);
  }
  return cards;
}
