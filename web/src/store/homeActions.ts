// The Home note at personal scope: kept per vault on this device. The vault's
// shared Home needs the collaboration server, which a local vault has not.
import type { StoreApi } from 'zustand';
import type { AppState } from './appStore';
import { treeHooks } from './treeHooks';

export interface HomeSlots {
  personalHomeDocId: string | null;
  homePickerOpen: boolean;
  homeActivation: { vaultPath: string; path: string; revision: number } | null;
  openHome(showPicker: boolean, activate: boolean): Promise<void>;
  /** The picker the store asked for is up (or given up): the request is taken. */
  closeHomePicker(): void;
  /** The tree's store keeps the personal Home; the shell reads it from here. */
  mirrorPersonalHome(docId: string | null): void;
  setHome(path: string, scope?: 'personal' | 'vault'): Promise<void>;
}

type Set = StoreApi<AppState>['setState'];
type Get = StoreApi<AppState>['getState'];

export function homeActions(set: Set, get: Get): HomeSlots {
  return {
    personalHomeDocId: null,
    homePickerOpen: false,
    homeActivation: null,
    closeHomePicker: () => set({ homePickerOpen: false }),
    mirrorPersonalHome: (personalHomeDocId) => set({ personalHomeDocId }),
    async openHome(showPicker, activate) {
      const s = get();
      const v = s.vault;
      if (!v) return;
      const id = s.personalHomeDocId;
      const path = id ? Object.values(s.titles).find((t) => t.id === id)?.path : undefined;
      if (!path || showPicker) {
        set({ homePickerOpen: true });
        return;
      }
      await s.openNoteByPath(path);
      if (activate && get().vault === v && get().openNotePath === path) {
        const prev = get().homeActivation;
        set({ homeActivation: { vaultPath: v.path, path, revision: (prev?.revision ?? 0) + 1 } });
      }
    },
    async setHome(path, scope = 'personal') {
      if (scope === 'vault') return get().setVaultHome(path);
      const v = get().vault;
      if (!v) return;
      let id = get().titles[path]?.id;
      if (!id) {
        await get().refreshTitles();
        if (get().vault !== v) return;
        id = get().titles[path]?.id;
      }
      if (!id) throw new Error(`${path} is not in this vault's index yet.`);
      treeHooks().setHome(id);
    },
  };
}
