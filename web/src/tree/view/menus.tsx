// The tree's menus: a row's actions (or the vault's, off the rows), the
// header's sort menu, and the checks and lock removal they share.
import * as cmd from '../../ipc';
import { useAppStore, TREE_SORTS, type TreeSort, PALETTE, type Pin } from '../../store';
import { isNotePath, showNotice } from '../../sync';
import { revealInFolder } from '../../ui';
import { treeRegistry } from '../../files';
import { createNoteIn, deleteItems, exportItem, importPicked, newFolderIn } from '../actions';
import { colorOf } from '../colors';
import type { MenuItem } from '../Menu';
import { FROZEN_TITLE } from '../names';
import { canManageVault, homeItems, vaultPinItems } from '../sharedMenus';
import { useTreeStore, type Row } from '../treeStore';

export const SORT_LABELS: Record<TreeSort, [string, string]> = {
  recent: ['Recently modified', 'Newest notes first'],
  name: ['Name (A–Z)', 'Alphabetical'],
  'name-desc': ['Name (Z–A)', 'Reverse alphabetical — dated notes like 2026-09-23 newest first'],
};

export type MenuState = { x: number; y: number; items: MenuItem[]; label: string; heading?: string; footnote?: string; keyboard?: boolean } | null;
export type SetMenu = (m: MenuState) => void;

export function sortMenu(current: TreeSort, x: number, y: number): MenuState {
  return {
    x, y, label: 'Sort notes', heading: 'Sort notes by', footnote: "Folders and notes you've dragged into place keep their position.",
    items: TREE_SORTS.map((s) => ({ label: SORT_LABELS[s][0], detail: SORT_LABELS[s][1], checked: current === s, onSelect: () => useTreeStore.getState().setTreeSort(s) })),
  };
}

/** Removes every lock of the paths; a failure is told and the rest go on. */
export async function unlockPaths(paths: string[], bulk: boolean) {
  const st = useAppStore.getState();
  for (const p of paths) {
    for (const share of st.locksAt(p)) {
      await st.removeLock(share.id).catch((err) => {
        if (bulk) console.warn('bulk unlock failed', err);
        else showNotice(cmd.errorText(err), 'error');
      });
    }
  }
}

export function mayDelete(path: string, isDir: boolean) {
  const reg = treeRegistry();
  return !reg.synced() || reg.isAuthoredByMe(path, isDir);
}

export function buildRowMenu(row: Row | null, vaultPath: string, colors: Record<string, string>, x: number, y: number): MenuState {
  const t = useTreeStore.getState();
  const folder = row ? (row.isDir ? row.path : row.parent) : '';
  const frozen = t.rootFrozen && folder === '';
  const items: MenuItem[] = [
    { label: 'New note', disabled: frozen, title: frozen ? FROZEN_TITLE : undefined, onSelect: () => void createNoteIn(folder) },
    { label: 'New folder', disabled: frozen, title: frozen ? FROZEN_TITLE : undefined, onSelect: () => void newFolderIn(folder) },
    {
      label: 'Dashboard', separatorBefore: true,
      submenu: [
        { label: 'New dashboard…', onSelect: () => window.dispatchEvent(new CustomEvent('pelmar:new-dashboard', { detail: {} })) },
        { label: 'Add dashboard link…', onSelect: () => window.dispatchEvent(new CustomEvent('pelmar:new-dashboard', { detail: { kind: 'link' } })) },
      ],
    },
  ];
  if (row && (row.isDir || isNotePath(row.path))) {
    const docId = useAppStore.getState().titles[row.path]?.id;
    const pin: Pin | null = row.isDir ? { kind: 'folder', path: row.path } : docId ? { kind: 'note', docId } : null;
    if (pin) {
      const pinned = t.pins.some((p) => (p.kind === 'folder' && pin.kind === 'folder' ? p.path.toLowerCase() === pin.path.toLowerCase() : p.kind === 'note' && pin.kind === 'note' && p.docId === pin.docId));
      items.push({ label: 'Pin', submenu: [{ label: 'For me', checked: pinned, onSelect: () => useTreeStore.getState().togglePin(pin) }, ...vaultPinItems(pin)] });
    }
    if (!row.isDir && docId) {
      items.push({
        label: 'Home',
        submenu: homeItems(row.path, docId, t.homeDocId, (id) => useTreeStore.getState().setHome(id)),
      });
    }
  }
  items.push(
    { label: 'Import files…', separatorBefore: true, onSelect: () => void importPicked(folder, false) },
    { label: 'Import folder…', onSelect: () => void importPicked(folder, true) },
  );
  if (!row) {
    items.push({
      label: cmd.openVaultLabel(), separatorBefore: true,
      onSelect: () => void cmd.openVaultFolder(vaultPath).catch(() => showNotice("Couldn't open that in the file manager", 'error')),
    });
  } else {
    items.push(
      { label: 'Export…', separatorBefore: true, onSelect: () => void exportItem(row.path, row.isDir) },
      {
        label: cmd.revealLabel(),
        onSelect: () => void revealInFolder(row.path).then((ok) => ok || showNotice("Couldn't open that in the file manager", 'error')),
      },
      { label: 'Rename', onSelect: () => useTreeStore.getState().setRenaming(row.path) },
    );
  }
  const sortTarget = row?.isDir ? row.path : folder;
  const own = sortTarget === '' ? t.treeSort : t.folderSorts[sortTarget];
  const sortItems: MenuItem[] = [];
  if (sortTarget !== '') {
    sortItems.push({ label: 'Vault default', title: 'Follow the vault-wide sort (header button)', checked: !own, onSelect: () => useTreeStore.getState().setFolderSort(sortTarget, null) });
  }
  for (const s of TREE_SORTS) {
    sortItems.push({
      label: SORT_LABELS[s][0], checked: own === s,
      onSelect: () => (sortTarget === '' ? useTreeStore.getState().setTreeSort(s) : useTreeStore.getState().setFolderSort(sortTarget, s)),
    });
  }
  items.push({
    label: 'Sort by', separatorBefore: true, hint: own ? SORT_LABELS[own][0] : 'Vault default',
    title: sortTarget === '' ? 'How the whole vault is sorted' : 'How this folder is sorted', submenu: sortItems,
  });
  if (t.itemOrder[sortTarget]?.length) {
    items.push({
      label: 'Reset manual order',
      title: row?.isDir ? 'Forget the drag-and-drop arrangement inside this folder' : 'Forget the drag-and-drop arrangement in this folder',
      onSelect: () => {
        const s = useTreeStore.getState();
        const next = { ...s.itemOrder };
        delete next[sortTarget];
        s.setItemOrder(next);
      },
    });
  }
  if (row && canManageVault() && treeRegistry().knows(row.path, row.isDir)) {
    const st = useAppStore.getState();
    if (st.locksAt(row.path).length) items.push({ label: 'Unlock', separatorBefore: true, onSelect: () => void unlockPaths([row.path], false) });
    else if (st.lockMap.get(row.path) === 'vault')
      items.push({ label: 'Locked by the vault', separatorBefore: true, disabled: true, title: 'Everyone can only view this vault — change it in Members and access' });
  }
  if (row) {
    const explicit = t.itemColors[row.path];
    const auto = !explicit && colors[row.path];
    const swatch = (id: string | undefined) => <span className="tree-menu-swatch" style={{ background: colorOf(id) }} />;
    items.push({
      label: 'Color', separatorBefore: true,
      hint: explicit ? swatch(explicit) : auto ? <>Auto {swatch(auto)}</> : 'None',
      swatches: [
        { id: 'clear', label: t.autoColors && row.isDir ? 'Reset to automatic' : 'No colour', color: null, selected: !explicit, onSelect: () => useTreeStore.getState().setItemColor(row.path, null) },
        ...PALETTE.map((p) => ({ id: p.id, label: p.label, color: p.value, selected: explicit === p.id, onSelect: () => useTreeStore.getState().setItemColor(row.path, p.id) })),
      ],
    });
    const allowed = mayDelete(row.path, row.isDir);
    items.push({
      label: 'Delete', danger: true, disabled: !allowed, title: allowed ? undefined : 'Only the person who created this, or an admin, can delete it',
      onSelect: () => void deleteItems([row.path], true),
    });
  }
  return { x, y, items, label: row ? `Actions for ${row.node.name}` : 'Vault actions' };
}
