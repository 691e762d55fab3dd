// One banner at a time: the first wished key in this order is shown.
export const BANNER_ORDER = [
  'held-delete', 'reconcile', 'note-removed', 'vault-unsynced', 'membership-lost', 'root-missing', 'root-restored',
  'closed-app-changes', 'not-syncing', 'sync-paused', 'create-refusal', 'removed-on-disk',
] as const;
export type BannerKey = (typeof BANNER_ORDER)[number];
export const FADE_MS = 20_000;

export function shownBanner(wishes: Partial<Record<BannerKey, boolean>>): BannerKey | null {
  return BANNER_ORDER.find((k) => wishes[k]) ?? null;
}
