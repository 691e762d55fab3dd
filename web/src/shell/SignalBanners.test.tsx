import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BannerSlot } from '../ui/Banners';
import { banners, FADE_MS } from '../ui/banners';
import { registerSignalBanners } from './SignalBanners';
import {
  bannerSignals, setCreateRefusal, setHeldDelete, setNoteRemoved, setSyncPaused, syncPausedText,
} from '../sync/bannerSignals';
import { localCoordinator, provideCoordinator } from '../sync';
import { useAppStore } from '../store/appStore';
import { mountHost, unmountHost } from '../testing/harness';

// the sync listener's structure notice is how the app raises it
const setClosedAppChanges = (on: boolean) => useAppStore.getState().applyStructureNotice({ closedAppChanges: on });

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
const text = () => host.textContent ?? '';
const button = (name: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === name)!;
const shown = () => host.querySelector('[data-banner]')?.getAttribute('data-banner') ?? null;

registerSignalBanners();

beforeEach(() => {
  banners.reset();
  bannerSignals.reset();
  provideCoordinator(() => ({ ...localCoordinator, status: () => 'idle' }));
  useAppStore.getState().setVault({ path: '/v/Lab', name: 'Lab', epoch: 1 } as never);
  setClosedAppChanges(false);
  ({ host, root } = mountHost());
  act(() => root.render(<BannerSlot />));
});
afterEach(() => {
  unmountHost(root, host);
  provideCoordinator(() => localCoordinator);
  vi.useRealTimers();
});

describe('signal banners', () => {
  it.each([
    [() => setHeldDelete({ count: 3, release: async () => {} }), 'held-delete', 'You removed 3 notes on this device. They stay for your team and will be restored here.'],
    [() => setNoteRemoved({ path: 'a.md', reason: 'access' }), 'note-removed', 'Your access to this note was removed. It is no longer on this device.'],
    [() => setNoteRemoved({ path: 'a.md', reason: 'deleted' }), 'note-removed', 'A teammate deleted this note. It was permanently removed from this device.'],
    [() => setSyncPaused({ count: null, endsAt: null }), 'sync-paused', 'Sync paused: many notes were emptied at once — your edits are safe on this device and will sync when the pause ends or a vault owner or admin releases it.'],
    [() => setCreateRefusal({ lead: 'Some notes could not be created.', detail: 'Read-only folder', run: 1 }), 'create-refusal', 'Read-only folder'],
    [() => setClosedAppChanges(true), 'closed-app-changes', 'Files changed while ORLA Quill was closed.'],
  ])('a setter raises its banner (%#)', (raise, key, says) => {
    act(raise);
    expect(shown()).toBe(key);
    expect(text()).toContain(says);
  });

  it('the pause counts down by the minute and leaves the time out once it passed', () => {
    const p = { count: 12, endsAt: 10 * 60_000 };
    expect(syncPausedText(p, 0)).toContain('Sync paused: 12 notes were emptied at once — ');
    expect(syncPausedText(p, 0)).toContain('when the pause ends (in about 10 min) or');
    expect(syncPausedText(p, 9.5 * 60_000)).toContain('(in about 1 min)');
    expect(syncPausedText(p, 10 * 60_000)).not.toContain('(in about');
  });

  it('priority holds across signals: held deletion first, the refusal last', () => {
    act(() => {
      setCreateRefusal({ lead: 'L', detail: 'D', run: 1 });
      setSyncPaused({ count: 2, endsAt: null });
      setHeldDelete({ count: 1, release: async () => {} });
    });
    expect(shown()).toBe('held-delete');
    act(() => setHeldDelete(null));
    expect(shown()).toBe('sync-paused');
    act(() => button('Dismiss').click());
    expect(shown()).toBe('create-refusal');
  });

  it('a dismissed refusal stays away for its run and returns with the next failed run', () => {
    act(() => setCreateRefusal({ lead: 'L', detail: 'D', run: 1 }));
    act(() => button('Dismiss').click());
    expect(shown()).toBeNull();
    act(() => setCreateRefusal({ lead: 'L', detail: 'D', run: 1 }));
    expect(shown()).toBeNull();
    act(() => setCreateRefusal({ lead: 'L', detail: 'D', run: 2 }));
    expect(shown()).toBe('create-refusal');
  });

  it('the refusal stays quiet while the vault does not sync', () => {
    provideCoordinator(() => localCoordinator);
    act(() => setCreateRefusal({ lead: 'L', detail: 'D', run: 1 }));
    expect(shown()).toBeNull();
  });

  it('held deletion: "Restore now" releases with restore; the fade releases with dismiss', async () => {
    vi.useFakeTimers();
    const got: string[] = [];
    const release = async (d: string) => { got.push(d); };
    act(() => setHeldDelete({ count: 1, release }));
    expect(text()).toContain('You removed 1 note on this device.');
    await act(async () => button('Restore now').click());
    expect(got).toEqual(['restore']);
    expect(shown()).toBeNull();
    act(() => setHeldDelete({ count: 2, release }));
    await act(async () => { vi.advanceTimersByTime(FADE_MS); });
    expect(got).toEqual(['restore', 'dismiss']);
    expect(shown()).toBeNull();
  });

  it('a failed release keeps the banner and logs it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    act(() => setHeldDelete({ count: 1, release: async () => { throw new Error('net'); } }));
    await act(async () => button('Dismiss').click());
    expect(warn.mock.calls[0][0]).toBe('[sync] bulk delete release failed');
    expect(shown()).toBe('held-delete');
    warn.mockRestore();
  });
});
