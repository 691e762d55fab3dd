// The tree view's own state: loaded folder levels, open folders, the tree
// preferences of the open vault, selection, renaming and reveal requests.
import { create } from 'zustand';
import * as cmd from '../ipc';
import type { TreeNode } from '../ipc';
import {
  useAppStore, KEYS, readFolderSorts, readHomeSectionHidden, readItemOrder, readTreeSort, writeFolderSorts,
  writeItemOrder, writeKey, writeTreeSort, type TreeSort, adoptVaultColors, markColorsAdopted, readColorsAdopted,
  readHomeDocId, readItemColors, readPins, writePins, type Pin,
} from '../store';
import { coordinator, showNotice } from '../sync';
import { togglePin as togglePinIn, writeItemColors } from './colors';
import { applyManualOrder, HeldTimes, sortFor, sortNodes, parentOf } from './order';
import type { FlatRow } from './dropTarget';

export interface Node {
  path: string;
  name: string;
  isDir: boolean;
  modified: number;
}
export const toNode = (n: TreeNode): Node => ({
  path: n.path,
  name: n.name,
  isDir: n.isDir === true || n.kind === 'dir' || n.kind === 'folder',
  modified: typeof n.modified === 'number' ? n.modified : typeof n.mtime === 'number' ? n.mtime : 0,
});
const visible = (n: TreeNode) => !n.name.startsWith('.');

export interface Reveal {
  path: string;
  edit: boolean;
  token: number;
}

export interface TreeState {
  vaultPath: string | null;
  children: Record<string, Node[]>;
  expanded: Record<string, true>;
  treeSort: TreeSort;
  folderSorts: Record<string, TreeSort>;
  itemOrder: Record<string, string[]>;
  itemColors: Record<string, string>;
  autoColors: boolean;
  pins: Pin[];
  homeDocId: string | null;
  homeHidden: boolean;
  selecting: boolean;
  checked: string[];
  renaming: string | null;
  revealed: string | null;
  reveal: Reveal | null;
  holdOrder: boolean;
  // Set by the sync side when the vault's root takes no new items.
  rootFrozen: boolean;

  bind(vaultPath: string | null): void;
  loadChildren(path: string): Promise<Node[] | null>;
  reloadLoaded(): Promise<void>;
  setExpanded(path: string, open: boolean): Promise<void>;
  collapseAll(): void;
  expandAll(): Promise<void>;
  setTreeSort(s: TreeSort): void;
  setFolderSort(folder: string, s: TreeSort | null): void;
  setItemOrder(order: Record<string, string[]>): void;
  setItemColors(m: Record<string, string>): void;
  setItemColor(path: string, id: string | null): void;
  /** Takes the server's colours; the first time for a vault, local colours it lacks are sent to it. */
  applyVaultColors(colors: Record<string, string>): void;
  setFolderSorts(m: Record<string, TreeSort>): void;
  togglePin(pin: Pin): void;
  setPins(pins: Pin[]): void;
  setHome(docId: string | null): void;
  setHomeHidden(v: boolean): void;
  setSelecting(on: boolean): void;
  toggleChecked(path: string): void;
  setChecked(paths: string[]): void;
  setRenaming(path: string | null): void;
  requestReveal(path: string, edit: boolean): void;
  setRevealed(path: string | null): void;
  setHoldOrder(on: boolean): void;
}

// The shell reads the personal Home from the application store.
const mirrorHome = (personalHomeDocId: string | null) => useAppStore.getState().mirrorPersonalHome(personalHomeDocId);

const openByVault = new Map<string, Record<string, true>>();
export const heldTimes = new HeldTimes();
let revealToken = 0;

export const useTreeStore = create<TreeState>()((set, get) => ({
  vaultPath: null,
  children: {},
  expanded: {},
  treeSort: readTreeSort(),
  folderSorts: {},
  itemOrder: {},
  itemColors: {},
  autoColors: true,
  pins: [],
  homeDocId: null,
  homeHidden: false,
  selecting: false,
  checked: [],
  renaming: null,
  revealed: null,
  reveal: null,
  holdOrder: false,
  rootFrozen: false,

  bind(vaultPath) {
    followAutoColors();
    const prev = get().vaultPath;
    if (prev === vaultPath) return;
    if (prev) openByVault.set(prev, get().expanded);
    const key = vaultPath ?? '';
    set({
      vaultPath,
      children: {},
      expanded: vaultPath ? openByVault.get(vaultPath) ?? {} : {},
      treeSort: readTreeSort(),
      folderSorts: vaultPath ? readFolderSorts(key) : {},
      itemOrder: vaultPath ? readItemOrder(key) : {},
      itemColors: vaultPath ? readItemColors(key) : {},
      autoColors: useAppStore.getState().automaticItemColors,
      pins: vaultPath ? readPins(key) : [],
      homeDocId: vaultPath ? readHomeDocId(key) : null,
      homeHidden: readHomeSectionHidden(),
      selecting: false,
      checked: [],
      renaming: null,
      revealed: null,
      reveal: null,
    });
    mirrorHome(get().homeDocId);
    if (vaultPath) void get().reloadLoaded();
  },

  async loadChildren(path) {
    const v = useAppStore.getState().vault;
    if (!v) return null;
    try {
      const list = (await cmd.listChildren(path, v.epoch)).filter(visible).map(toNode);
      if (useAppStore.getState().vault?.epoch !== v.epoch || get().vaultPath !== v.path) return null;
      set((s) => ({ children: { ...s.children, [path]: list } }));
      return list;
    } catch (err) {
      if (!cmd.isVaultMismatch(err)) console.warn('[tree] loading a folder failed', cmd.errorText(err));
      // A folder that went away is no longer open.
      set((s) => {
        const children = { ...s.children };
        delete children[path];
        const expanded = { ...s.expanded };
        delete expanded[path];
        return { children, expanded };
      });
      return null;
    }
  },

  // Every open folder is listed again (shallowest first, so vanished parents drop their subtrees).
  async reloadLoaded() {
    const open = Object.keys(get().expanded).sort((a, b) => a.split('/').length - b.split('/').length);
    const stale = Object.keys(get().children).filter((p) => !get().expanded[p]);
    if (stale.length) {
      set((s) => {
        const children = { ...s.children };
        for (const p of stale) delete children[p];
        return { children };
      });
    }
    await Promise.all(open.map((p) => get().loadChildren(p)));
  },

  async setExpanded(path, open) {
    if (!open) {
      set((s) => {
        const expanded = { ...s.expanded };
        delete expanded[path];
        return { expanded };
      });
      return;
    }
    set((s) => ({ expanded: { ...s.expanded, [path]: true } }));
    if (!get().children[path]) await get().loadChildren(path);
  },
  collapseAll: () => set({ expanded: {} }),
  async expandAll() {
    // One listing of the whole vault and one state change: answers per folder would each flatten every row again.
    const v = useAppStore.getState().vault;
    if (!v) return;
    let root: TreeNode;
    try {
      root = await cmd.listTree(v.epoch);
    } catch (err) {
      if (!cmd.isVaultMismatch(err)) console.warn('[tree] listing the vault failed', cmd.errorText(err));
      return;
    }
    if (useAppStore.getState().vault?.epoch !== v.epoch || get().vaultPath !== v.path) return;
    const children: Record<string, Node[]> = {};
    const expanded: Record<string, true> = {};
    const unlisted: string[] = [];
    const walk = (nodes: TreeNode[]) => {
      for (const n of nodes) {
        if (!visible(n) || !toNode(n).isDir) continue;
        expanded[n.path] = true;
        if (!Array.isArray(n.children) || n.childrenLoaded === false) {
          unlisted.push(n.path);
          continue;
        }
        const kids = n.children.filter(visible);
        children[n.path] = kids.map(toNode);
        walk(kids);
      }
    };
    walk(root.children ?? []);
    set((s) => ({ children: { ...s.children, ...children }, expanded: { ...s.expanded, ...expanded } }));
    await Promise.all(unlisted.map((p) => get().loadChildren(p)));
  },

  setTreeSort(treeSort) {
    writeTreeSort(treeSort);
    set({ treeSort });
  },
  setFolderSort(folder, sort) {
    const m = { ...get().folderSorts };
    if (sort) m[folder] = sort;
    else delete m[folder];
    get().setFolderSorts(m);
  },
  setFolderSorts(folderSorts) {
    const v = get().vaultPath;
    if (v) writeFolderSorts(v, folderSorts);
    set({ folderSorts });
  },
  setItemOrder(itemOrder) {
    const v = get().vaultPath;
    if (v) writeItemOrder(v, itemOrder);
    set({ itemOrder });
  },
  setItemColors(itemColors) {
    const v = get().vaultPath;
    if (v) writeItemColors(v, itemColors);
    set({ itemColors });
  },
  setItemColor(path, id) {
    const m = { ...get().itemColors };
    if (id) m[path] = id;
    else delete m[path];
    get().setItemColors(m);
    coordinator().setItemColor?.(path, id).catch((err) => {
      console.warn('[sync] setColor failed', err);
      showNotice("Couldn't save that color for the team", 'error');
    });
  },
  applyVaultColors(server) {
    const v = get().vaultPath;
    if (!v) return;
    const adopted = readColorsAdopted(v);
    const { colors, offer } = adoptVaultColors(get().itemColors, server, adopted);
    if (JSON.stringify(colors) !== JSON.stringify(get().itemColors)) get().setItemColors(colors);
    if (adopted) return;
    markColorsAdopted(v);
    for (const [p, c] of Object.entries(offer)) void coordinator().setItemColor?.(p, c).catch((err) => console.warn('[sync] setColor failed', err));
  },
  togglePin(pin) {
    get().setPins(togglePinIn(get().pins, pin));
  },
  setPins(pins) {
    const v = get().vaultPath;
    if (v) writePins(v, pins);
    set({ pins });
  },
  setHome(docId) {
    const v = get().vaultPath;
    if (v) writeKey(KEYS.home + v, docId);
    set({ homeDocId: docId });
    mirrorHome(docId);
  },
  setHomeHidden(homeHidden) {
    writeKey(KEYS.homeSectionHidden, homeHidden ? 'true' : 'false');
    set({ homeHidden });
  },
  setSelecting: (selecting) => set({ selecting, checked: [], renaming: null }),
  toggleChecked: (path) =>
    set((s) => ({ checked: s.checked.includes(path) ? s.checked.filter((p) => p !== path) : [...s.checked, path] })),
  setChecked: (checked) => set({ checked }),
  setRenaming: (renaming) => set({ renaming }),
  requestReveal: (path, edit) => set({ reveal: { path, edit, token: ++revealToken } }),
  setRevealed: (revealed) => set({ revealed }),
  setHoldOrder(on) {
    if (get().holdOrder === on) return;
    heldTimes.hold(on);
    set({ holdOrder: on });
  },
}));

export interface Row extends FlatRow {
  node: Node;
  open: boolean;
  loaded: boolean;
  empty: boolean;
}

// The children of one folder in display order.
export function displayChildren(folder: string, nodes: Node[], s: Pick<TreeState, 'folderSorts' | 'treeSort' | 'itemOrder'>): Node[] {
  const sort = sortFor(folder, s.folderSorts, s.treeSort);
  const anyRecent = s.treeSort === 'recent' || Object.values(s.folderSorts).includes('recent');
  const timeOf = anyRecent ? heldTimes.timeOf : (n: Node) => n.modified;
  return applyManualOrder(sortNodes(nodes, sort, timeOf), s.itemOrder[folder]);
}

// The visible rows: open folders contribute their loaded children.
export function flattenTree(
  root: Node[],
  s: Pick<TreeState, 'children' | 'expanded' | 'folderSorts' | 'treeSort' | 'itemOrder'>,
): Row[] {
  const rows: Row[] = [];
  const walk = (folder: string, nodes: Node[], depth: number) => {
    displayChildren(folder, nodes, s).forEach((node, index) => {
      const kids = node.isDir ? s.children[node.path] : undefined;
      const open = node.isDir && !!s.expanded[node.path];
      rows.push({
        path: node.path, isDir: node.isDir, depth, parent: parentOf(node.path), index, node, open,
        loaded: !!kids, empty: !!kids && kids.length === 0,
      });
      if (open && kids) walk(node.path, kids, depth + 1);
    });
  };
  walk('', root, 0);
  return rows;
}

export const rootNodes = (tree: TreeNode[]) => tree.filter(visible).map(toNode);
export function childrenOf(folder: string): Node[] {
  const s = useTreeStore.getState();
  const nodes = folder === '' ? rootNodes(useAppStore.getState().tree) : s.children[folder] ?? [];
  return displayChildren(folder, nodes, s);
}

// "Automatic file colors" follows the appearance in force, whenever it changes
// (started with the first vault: the two stores import each other).
let followingColors = false;
function followAutoColors() {
  if (followingColors) return;
  followingColors = true;
  useAppStore.subscribe((s, prev) => {
    if (s.automaticItemColors !== prev.automaticItemColors) useTreeStore.setState({ autoColors: s.automaticItemColors });
  });
}
