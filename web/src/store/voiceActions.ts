// The store's push-to-talk: one broadcast at a time through the coordinator,
// the speakers it hears, and the microphone's failure as a short text.
import type { StoreApi } from 'zustand';
import { coordinator, voiceErrorText, type Speaker, setVoiceListener } from '../sync';
import type { AppState } from './appStore';

export interface VoiceSlots {
  voiceSpeakers: Speaker[];
  broadcasting: boolean;
  voiceError: string | null;
  startBroadcast(): Promise<void>;
  stopBroadcast(): Promise<void>;
  clearVoiceError(): void;
}

export function voiceActions(set: StoreApi<AppState>['setState'], get: StoreApi<AppState>['getState']): VoiceSlots {
  let handle: { stop(): Promise<void> } | null = null;
  let starting = false;
  let released = false;
  setVoiceListener((list) => set({ voiceSpeakers: list }));
  const stopQuietly = (h: { stop(): Promise<void> }) => h.stop().catch(() => {});
  return {
    voiceSpeakers: [],
    broadcasting: false,
    voiceError: null,
    async startBroadcast() {
      if (get().broadcasting || handle || starting) return;
      starting = true;
      released = false;
      set({ broadcasting: true, voiceError: null });
      try {
        const start = coordinator().startBroadcast;
        if (!start) throw new Error('sync is not enabled for this vault');
        const h = await start.call(coordinator());
        if (released) {
          // let go before the microphone opened: stop at once, final frame included
          await stopQuietly(h);
          return;
        }
        handle = h;
      } catch (e) {
        set({ broadcasting: false, voiceError: voiceErrorText(e) });
      } finally {
        starting = false;
      }
    },
    async stopBroadcast() {
      if (starting) released = true;
      const h = handle;
      handle = null;
      set({ broadcasting: false });
      if (h) await stopQuietly(h);
    },
    clearVoiceError: () => set({ voiceError: null }),
  };
}
