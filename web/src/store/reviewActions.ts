// Tabs that are not notes (a recovery copy, a note in the server's trash, the
// change review) and what the user decided for each reviewed change.
import type { StoreApi } from 'zustand';
import type { AppState } from './appStore';
import type { Resolution } from '../sync';
import { copyTitle } from '../files';

type Set = StoreApi<AppState>['setState'];
type Get = StoreApi<AppState>['getState'];

export type CopyRef = { stamp: string; relPath: string };
export type TextSource = { type: 'copy'; stamp: string; relPath: string } | { type: 'trash'; docId: string } | { type: 'note'; path: string };
export type VirtualTab =
  | { kind: 'text'; id: string; title: string; subtitle: string; source: TextSource; path: string }
  | { kind: 'review'; id: 'review'; title: 'Review changes' };

export function sourceKey(s: TextSource): string {
  if (s.type === 'copy') return `copy:${s.stamp}/${s.relPath}`;
  if (s.type === 'trash') return `trash:${s.docId}`;
  return `note:${s.path}`;
}
const fileName = (p: string) => p.slice(p.lastIndexOf('/') + 1);
const noteName = (p: string) => fileName(p).replace(/\.(md|markdown|mdx|txt)$/i, '');

/** The tab that becomes active when `id` closes: the next one, else the previous one. */
export function afterClosing(tabs: readonly VirtualTab[], id: string, active: string | null): string | null {
  if (active !== id) return active;
  const at = tabs.findIndex((t) => t.id === id);
  return tabs[at + 1]?.id ?? tabs[at - 1]?.id ?? null;
}

export interface ReviewSlots {
  virtualTabs: VirtualTab[];
  activeVirtualTab: string | null;
  reviewResolved: Map<string, Resolution>;
  openVirtualTab(tab: VirtualTab): void;
  activateVirtualTab(id: string): void;
  closeVirtualTab(id: string): void;
  leaveVirtualTab(): void;
  openCopyTab(copy: CopyRef, time?: number | null): void;
  openTrashTab(docId: string, path: string): void;
  openReviewTab(): void;
  closeCopyTabs(copy: CopyRef): void;
  setReviewResolution(key: string, r: Resolution): void;
  setReviewResolved(m: Map<string, Resolution>): void;
}

export function reviewActions(set: Set, get: Get): ReviewSlots {
  return {
    virtualTabs: [],
    activeVirtualTab: null,
    reviewResolved: new Map(),
    openVirtualTab(tab) {
      set((s) => ({
        virtualTabs: s.virtualTabs.some((t) => t.id === tab.id) ? s.virtualTabs : [...s.virtualTabs, tab],
        activeVirtualTab: tab.id,
      }));
    },
    activateVirtualTab(id) {
      if (get().virtualTabs.some((t) => t.id === id)) set({ activeVirtualTab: id });
    },
    closeVirtualTab(id) {
      set((s) => ({
        virtualTabs: s.virtualTabs.filter((t) => t.id !== id),
        activeVirtualTab: afterClosing(s.virtualTabs, id, s.activeVirtualTab),
      }));
    },
    leaveVirtualTab() {
      if (get().activeVirtualTab) set({ activeVirtualTab: null });
    },
    openCopyTab(copy, time) {
      const source: TextSource = { type: 'copy', stamp: copy.stamp, relPath: copy.relPath };
      get().openVirtualTab({
        kind: 'text', id: `text|${sourceKey(source)}`, title: copyTitle(copy, time), subtitle: `.context/trash/${copy.stamp}/${copy.relPath}`,
        source, path: copy.relPath,
      });
      get().dismissSettings();
    },
    openTrashTab(docId, path) {
      const source: TextSource = { type: 'trash', docId };
      get().openVirtualTab({ kind: 'text', id: `text|${sourceKey(source)}`, title: `${noteName(path)} (deleted)`, subtitle: 'In Trash', source, path });
      get().dismissSettings();
    },
    openReviewTab() {
      get().openVirtualTab({ kind: 'review', id: 'review', title: 'Review changes' });
    },
    closeCopyTabs(copy) {
      const id = `text|${sourceKey({ type: 'copy', ...copy })}`;
      if (get().virtualTabs.some((t) => t.id === id)) get().closeVirtualTab(id);
    },
    setReviewResolution(key, r) {
      set((s) => ({ reviewResolved: new Map(s.reviewResolved).set(key, r) }));
    },
    setReviewResolved: (m) => set({ reviewResolved: new Map(m) }),
  };
}
