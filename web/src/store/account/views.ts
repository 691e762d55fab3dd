// What the account's views ask of the store: the settings page or prompt to
// show, the bug report form, and the user's status and mention sound.
import { KEYS, writeKey, readActivityStatus, readMentionSound, type ActivityStatus } from '../preferences';
import type { Set } from './context';

export type SettingsRequest = { which: 'account' | 'vault'; tab: string } | null;

export interface AccountViewSlots {
  activityStatus: ActivityStatus;
  mentionSound: boolean;
  settingsRequest: SettingsRequest;
  bugReportOpen: boolean;
  setActivityStatus(status: ActivityStatus): void;
  setMentionSound(on: boolean): void;
  setAuthPrompt(prompt: string | null): void;
  requestSettings(tab: string): void;
  requestAccountSettings(tab: string): void;
  dismissSettings(): void;
  setBugReportOpen(open: boolean): void;
}

export function accountViewActions(set: Set): AccountViewSlots {
  return {
    activityStatus: readActivityStatus(),
    mentionSound: readMentionSound(),
    settingsRequest: null,
    bugReportOpen: false,

    setActivityStatus(status) {
      writeKey(KEYS.activityStatus, status);
      set({ activityStatus: status });
    },

    setMentionSound(on) {
      writeKey(KEYS.mentionSound, on ? 'on' : 'off');
      set({ mentionSound: on });
    },

    setAuthPrompt: (authPrompt) => set({ authPrompt }),
    requestSettings: (tab) => set({ settingsRequest: { which: 'vault', tab } }),
    requestAccountSettings: (tab) => set({ settingsRequest: { which: 'account', tab } }),
    dismissSettings: () => set({ settingsRequest: null }),
    setBugReportOpen: (bugReportOpen) => set({ bugReportOpen }),
  };
}
