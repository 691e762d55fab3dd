// Signals the sync coordinator raises for the shell's banners. Each setter
// replaces its signal; null clears it.

export type HeldDeleteDecision = 'restore' | 'dismiss';
export interface HeldDeleteSignal { count: number; release: (decision: HeldDeleteDecision) => Promise<void> }
export interface NoteRemovedSignal { path: string; reason: 'access' | 'deleted' }
/** `count` null when too many notes were emptied to say; `endsAt` epoch ms or null. */
export interface SyncPausedSignal { count: number | null; endsAt: number | null }
/** `run` names the failed sync run; a dismissal lasts until another run fails. */
export interface CreateRefusalSignal { lead: string; detail: string; run: number }

export interface BannerSignals {
  heldDelete: HeldDeleteSignal | null;
  noteRemoved: NoteRemovedSignal | null;
  syncPaused: SyncPausedSignal | null;
  syncPausedDismissed: boolean;
  createRefusal: CreateRefusalSignal | null;
  createRefusalDismissedRun: number | null;
}

const initial: BannerSignals = {
  heldDelete: null, noteRemoved: null, syncPaused: null, syncPausedDismissed: false,
  createRefusal: null, createRefusalDismissedRun: null,
};
let state = initial;
const listeners = new Set<() => void>();
function update(patch: Partial<BannerSignals>) {
  state = { ...state, ...patch };
  listeners.forEach((l) => l());
}

export const bannerSignals = {
  get: (): BannerSignals => state,
  subscribe(l: () => void): () => void {
    listeners.add(l);
    return () => listeners.delete(l);
  },
  reset: () => update(initial),
};

export const setHeldDelete = (s: HeldDeleteSignal | null) => update({ heldDelete: s });
export const setNoteRemoved = (s: NoteRemovedSignal | null) => update({ noteRemoved: s });
// A new pause shows again even after an earlier one was dismissed.
export const setSyncPaused = (s: SyncPausedSignal | null) => update({ syncPaused: s, syncPausedDismissed: false });
export const dismissSyncPaused = () => update({ syncPausedDismissed: true });
export const setCreateRefusal = (s: CreateRefusalSignal | null) => update({ createRefusal: s });
export const dismissCreateRefusal = () => update({ createRefusalDismissedRun: state.createRefusal?.run ?? null });

const plural = (n: number, one: string) => `${n.toLocaleString('en-US')} ${one}${n === 1 ? '' : 's'}`;

export const heldDeleteText = (n: number) =>
  `You removed ${plural(n, 'note')} on this device. They stay for your team and will be restored here.`;

export const NOTE_REMOVED_TEXT: Record<NoteRemovedSignal['reason'], string> = {
  access: 'Your access to this note was removed. It is no longer on this device.',
  deleted: 'A teammate deleted this note. It was permanently removed from this device.',
};

export function syncPausedText(p: SyncPausedSignal, now: number): string {
  const title = p.count == null ? 'Sync paused: many notes were emptied at once' : `Sync paused: ${p.count.toLocaleString('en-US')} notes were emptied at once`;
  const left = p.endsAt != null && p.endsAt > now ? ` (in about ${Math.max(1, Math.ceil((p.endsAt - now) / 60_000))} min)` : '';
  return `${title} — your edits are safe on this device and will sync when the pause ends${left} or a vault owner or admin releases it.`;
}

export const createRefusalShown = (s: BannerSignals) =>
  !!s.createRefusal && s.createRefusal.run !== s.createRefusalDismissedRun;
