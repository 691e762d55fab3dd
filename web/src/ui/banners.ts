// One banner at a time: the first wished key in this order is shown.
import { useEffect, useRef, useSyncExternalStore } from 'react';

export const BANNER_ORDER = [
  'held-delete', 'reconcile', 'note-removed', 'vault-unsynced', 'membership-lost', 'root-missing', 'root-restored',
  'closed-app-changes', 'not-syncing', 'sync-paused', 'create-refusal', 'removed-on-disk',
] as const;
export type BannerKey = (typeof BANNER_ORDER)[number];
export const FADE_MS = 20_000;

export function shownBanner(wishes: Partial<Record<BannerKey, boolean>>): BannerKey | null {
  return BANNER_ORDER.find((k) => wishes[k]) ?? null;
}

interface Fade {
  action: () => void;
  held: boolean;
}

// Wishes and fade actions of every banner. The fade clock of a banner starts
// when it becomes the shown one, not when it first wished to show.
export class BannerArbiter {
  private wishes: Partial<Record<BannerKey, boolean>> = {};
  private fades = new Map<BannerKey, Fade>();
  private current: BannerKey | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();

  shown = (): BannerKey | null => this.current;

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  wish(key: BannerKey, on: boolean): void {
    if (!!this.wishes[key] === on) return;
    this.wishes = { ...this.wishes, [key]: on };
    this.settle();
  }

  // A banner hands in its fade action; `held` keeps it up regardless.
  setFade(key: BannerKey, action: (() => void) | null, held = false): void {
    const before = this.fades.get(key);
    if (action) this.fades.set(key, { action, held });
    else this.fades.delete(key);
    if (key !== this.current) return;
    const wasFading = !!before && !before.held;
    const fading = !!action && !held;
    if (wasFading !== fading) this.arm();
  }

  private settle() {
    const next = shownBanner(this.wishes);
    if (next === this.current) return;
    this.current = next;
    this.arm();
    this.listeners.forEach((l) => l());
  }

  private arm() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const key = this.current;
    if (!key) return;
    const f = this.fades.get(key);
    if (!f || f.held) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.current === key) this.fades.get(key)?.action();
    }, FADE_MS);
  }

  reset(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.wishes = {};
    this.fades.clear();
    this.current = null;
    this.listeners.forEach((l) => l());
  }
}

export const banners = new BannerArbiter();

export const useShownBanner = () => useSyncExternalStore(banners.subscribe, banners.shown);

// Registers a banner's wish while `on`; answers whether it is the one shown.
export function useBanner(key: BannerKey, on: boolean, fade?: { action: () => void; held?: boolean }): boolean {
  const shown = useShownBanner();
  useEffect(() => {
    banners.wish(key, on);
    return () => banners.wish(key, false);
  }, [key, on]);
  // The latest action runs; a new function each render must not restart the clock.
  const action = useRef(fade?.action);
  action.current = fade?.action;
  const fades = !!fade?.action;
  const held = !!fade?.held;
  useEffect(() => {
    if (!fades) return;
    banners.setFade(key, () => action.current?.(), held);
    return () => banners.setFade(key, null);
  }, [key, fades, held]);
  return on && shown === key;
}
