// Editor-facing slots of the store: which note's title
// takes focus next, and the exact rename behind the inline title.
import type { AppState } from './appStore';
import { treeHooks } from './treeHooks';

type Set = (partial: Partial<AppState> | ((s: AppState) => Partial<AppState>)) => void;

export interface EditorSlots {
  pendingTitleFocus: string | null;
  setPendingTitleFocus(path: string | null): void;
  /** Renames the note to exactly `next`; rejects with the back end's message. */
  renameNoteFileExact(path: string, next: string): Promise<void>;
}

export function editorActions(set: Set): EditorSlots {
  return {
    pendingTitleFocus: null,
    setPendingTitleFocus: (path) => set({ pendingTitleFocus: path }),
    // The tree's own rename step (the tree module loads lazily: it imports the store).
    renameNoteFileExact: (path, next) => treeHooks().renamePathExact(path, next),
  };
}
