// Editor-facing slots of the store: how properties show, which note's title
// takes focus next, and the exact rename behind the inline title.
import { readPropertiesMode, writePropertiesMode, type PropertiesMode } from './preferences';
import type { AppState } from './appStore';

type Set = (partial: Partial<AppState> | ((s: AppState) => Partial<AppState>)) => void;

export interface EditorSlots {
  propertiesMode: PropertiesMode;
  pendingTitleFocus: string | null;
  setPropertiesMode(mode: PropertiesMode): void;
  setPendingTitleFocus(path: string | null): void;
  /** Renames the note to exactly `next`; rejects with the back end's message. */
  renameNoteFileExact(path: string, next: string): Promise<void>;
}

export function editorActions(set: Set): EditorSlots {
  return {
    propertiesMode: readPropertiesMode(),
    pendingTitleFocus: null,
    setPropertiesMode(mode) {
      writePropertiesMode(mode);
      set({ propertiesMode: mode });
    },
    setPendingTitleFocus: (path) => set({ pendingTitleFocus: path }),
    // The tree's own rename step (the tree module loads lazily: it imports the store).
    renameNoteFileExact: (path, next) => import('../tree/actions').then((m) => m.renamePathExact(path, next)),
  };
}
