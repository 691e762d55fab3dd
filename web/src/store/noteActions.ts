// Tab and open-note bookkeeping when notes move or vanish, plus the vault's tags.
import * as cmd from '../ipc';
import type { AppState } from './appStore';
import { isAtOrUnder } from '../files';

type Set = (partial: Partial<AppState> | ((s: AppState) => Partial<AppState>)) => void;
type Get = () => AppState;

const remapPath = (path: string, from: string, to: string) => (isAtOrUnder(path, from) ? to + path.slice(from.length) : path);

// The path and every path under it move; a tab that lands on an open one goes.
export function remapTabList(tabs: string[], from: string, to: string): string[] {
  const out: string[] = [];
  for (const t of tabs) {
    const p = remapPath(t, from, to);
    if (!out.includes(p)) out.push(p);
  }
  return out;
}

export function noteActions(set: Set, get: Get) {
  return {
    closeNote(): void {
      set({ openNotePath: null, openNoteText: null, removedNote: null, backlinks: [] });
    },
    pruneTabs(paths: string[]): void {
      const gone = (p: string) => paths.some((base) => isAtOrUnder(p, base));
      const open = get().openNotePath;
      set((s) => ({ openTabs: s.openTabs.filter((t) => !gone(t)) }));
      if (open && gone(open)) get().closeNote();
    },
    remapTabs(from: string, to: string): void {
      set((s) => ({ openTabs: remapTabList(s.openTabs, from, to) }));
    },
    followNoteRename(from: string, to: string): void {
      get().remapTabs(from, to);
      const open = get().openNotePath;
      if (!open || !isAtOrUnder(open, from)) return;
      get().closeNote();
      get().reopenMoved(open, remapPath(open, from, to));
    },
    reopenMoved(from: string, to: string): void {
      // Its editor binds the note by the document id that comes with the titles: they
      // know it at its new path before it reopens there, not only after the next refresh.
      const title = get().titles[from];
      if (title && !get().titles[to]) {
        set((s) => {
          const { [from]: _moved, ...titles } = s.titles;
          return { titles: { ...titles, [to]: { ...title, path: to } } };
        });
      }
      void get().openNoteByPath(to);
    },
    async refreshTags(): Promise<void> {
      const v = get().vault;
      if (!v) return;
      try {
        const tags = await cmd.listTags(v.epoch);
        const now = get().vault;
        if (now?.path === v.path && now.epoch === v.epoch) set({ tags });
      } catch (err) {
        if (!cmd.isVaultMismatch(err)) console.warn('[tags] refresh failed', cmd.errorText(err));
      }
    },
    setRootFrozen(on: boolean): void {
      set({ rootFrozen: on });
    },
  };
}
