// The sidebar below the vault header: Home, pinned items and the file tree.
// The tree's parts (rows, drag and drop, keys, menus, reveal) are in view/.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useAppStore, lockOf } from '../store';
import { openItem } from './actions';
import { assignFolderColors, type ColorTreeNode } from './colors';
import { INDENT, ROW_H } from './dropTarget';
import { Menu } from './Menu';
import { displayChildren, flattenTree, rootNodes, useTreeStore, type Row } from './treeStore';
import { useSyncIndex, treeBadge } from '../sidebar';
import { useViewerIndex, viewersOf } from './viewers';
import { useDesktopDrop } from './view/desktopDrop';
import { useRowDrag } from './view/drag';
import { onTreeKey } from './view/keys';
import { buildRowMenu, type MenuState, type SetMenu } from './view/menus';
import { useReveal } from './view/reveal';
import { HomeSection, PinnedSection } from './view/sections';
import { SelectionBar } from './view/SelectionBar';
import { TreeHead } from './view/TreeHead';
import { TreeRow, rowId } from './view/TreeRow';
import { useRowWindow } from './view/viewport';
import './tree.css';

export function FileTree() {
  const vault = useAppStore((s) => s.vault);
  const bind = useTreeStore((s) => s.bind);
  useEffect(() => bind(vault?.path ?? null), [vault?.path, bind]);
  // Another refresh of the root lists the open folders again.
  const tree = useAppStore((s) => s.tree);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void useTreeStore.getState().reloadLoaded();
  }, [tree]);
  // Reveal requests other views place in the application store.
  const outside = useAppStore((s) => (s as { revealRequest?: { path: string; edit?: boolean; token: number } | null }).revealRequest ?? null);
  useEffect(() => {
    if (outside?.path) useTreeStore.getState().requestReveal(outside.path, !!outside.edit);
  }, [outside?.token, outside?.path, outside?.edit]);
  const [menu, setMenu] = useState<MenuState>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  if (!vault) return null;
  return (
    <div className="tree-sidebar">
      <HomeSection setMenu={setMenu} />
      <PinnedSection setMenu={setMenu} />
      <NotesSection setMenu={setMenu} />
      {menu && (
        <Menu items={menu.items} x={menu.x} y={menu.y} label={menu.label} heading={menu.heading} footnote={menu.footnote}
          onClose={closeMenu} />
      )}
    </div>
  );
}

function NotesSection({ setMenu }: { setMenu: SetMenu }) {
  const tree = useAppStore((s) => s.tree);
  const vault = useAppStore((s) => s.vault)!;
  const openNotePath = useAppStore((s) => s.openNotePath);
  const openingPath = useAppStore((s) => s.openingPath);
  const t = useTreeStore();
  const syncIndex = useSyncIndex();
  const lockMap = useAppStore((st) => (st.syncEnabled ? st.lockMap : null));
  const viewerIndex = useViewerIndex();
  const root = useMemo(() => rootNodes(tree), [tree]);
  // Rows hold their "recent" places while the pointer is over the tree or a sync run is active.
  const [pointerIn, setPointerIn] = useState(false);
  const anyRecent = t.treeSort === 'recent' || Object.values(t.folderSorts).includes('recent');
  const hold = anyRecent && (pointerIn || !!syncIndex?.runActive);
  useEffect(() => useTreeStore.getState().setHoldOrder(hold), [hold]);
  const rows = useMemo(
    () => flattenTree(root, t),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [root, t.children, t.expanded, t.folderSorts, t.treeSort, t.itemOrder, t.holdOrder],
  );
  const rowIndex = useMemo(() => new Map(rows.map((r, i) => [r.path, i])), [rows]);

  // Automatic folder colours by sibling group in display order.
  const colors = useMemo(() => {
    if (!t.autoColors) return t.itemColors;
    const build = (folder: string, nodes: typeof root): ColorTreeNode[] =>
      displayChildren(folder, nodes, t).filter((n) => n.isDir).map((n) => ({
        path: n.path,
        isDir: true,
        children: t.children[n.path] ? build(n.path, t.children[n.path]) : undefined,
      }));
    return { ...t.itemColors, ...assignFolderColors('local', vault.path, build('', root), {}, t.itemColors) };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [t.autoColors, t.itemColors, t.children, root, vault.path, t.folderSorts, t.treeSort, t.itemOrder]);

  const listRef = useRef<HTMLDivElement>(null);
  const [focus, setFocus] = useState<string | null>(null);
  const lastClick = useRef<{ path: string; at: number } | null>(null);
  const [openingShown, setOpeningShown] = useState<string | null>(null);
  const { first, last, onScroll } = useRowWindow(listRef, rows.length);
  const { drag, onPointerDown } = useRowDrag(listRef, rows, rowIndex, root.length);
  const osDrop = useDesktopDrop(listRef);
  useReveal(listRef, setFocus);

  // The spinner replaces the glyph once a note has been opening for 140 ms.
  useEffect(() => {
    if (!openingPath) return setOpeningShown(null);
    const timer = setTimeout(() => setOpeningShown(openingPath), 140);
    return () => clearTimeout(timer);
  }, [openingPath]);

  const rowMenu = (row: Row | null, x: number, y: number) => setMenu(buildRowMenu(row, vault.path, colors, x, y));

  const activate = (row: Row, e?: React.MouseEvent) => {
    const s = useTreeStore.getState();
    setFocus(row.path);
    if (s.selecting) {
      if (!row.isDir) s.toggleChecked(row.path);
      else void s.setExpanded(row.path, !row.open);
      return;
    }
    const now = performance.now();
    const again = lastClick.current && lastClick.current.path === row.path && now - lastClick.current.at < 180;
    lastClick.current = { path: row.path, at: now };
    if (again && e) {
      s.setRenaming(row.path);
      return;
    }
    if (row.isDir) void s.setExpanded(row.path, !row.open);
    else openItem(row.path);
  };

  const onKeyDown = (e: React.KeyboardEvent) => onTreeKey(e, { rows, rowIndex, focus, setFocus, list: listRef.current, activate, rowMenu });

  // Stable handlers keep the memoised rows from re-rendering while scrolling.
  const handlers = useRef({ onPointerDown, activate, rowMenu });
  handlers.current = { onPointerDown, activate, rowMenu };
  const rowHandlers = useMemo(() => ({
    onPointerDown: (e: React.PointerEvent, r: Row) => handlers.current.onPointerDown(e, r),
    onActivate: (r: Row, e?: React.MouseEvent) => handlers.current.activate(r, e),
    onMenu: (r: Row, x: number, y: number) => handlers.current.rowMenu(r, x, y),
  }), []);

  const anyOpen = rows.some((r) => r.open);
  const checked = new Set(t.checked);

  return (
    <section className={`side-section tree-section${osDrop === '' ? ' drop-target' : ''}`} aria-label="Notes"
      onPointerEnter={() => setPointerIn(true)}
      onPointerLeave={() => setPointerIn(false)}
      onContextMenu={(e) => {
        const el = e.target as HTMLElement;
        if (el.closest('.tree-row, .tree-head, .tree-selbar, .tree-menu, [role="dialog"]')) return;
        e.preventDefault();
        rowMenu(null, e.clientX, e.clientY);
      }}>
      <TreeHead anyOpen={anyOpen} setMenu={setMenu} />
      <SelectionBar rows={rows} />
      <div ref={listRef} className="tree-list" role="tree" aria-label="Files" tabIndex={0} onKeyDown={onKeyDown}
        aria-activedescendant={focus && rowIndex.has(focus) ? rowId(focus) : undefined}
        onScroll={onScroll}>
        {rows.length === 0 ? (
          <div className="tree-empty">No notes yet</div>
        ) : (
          <div className="tree-rows" style={{ height: rows.length * ROW_H }}>
            {rows.slice(first, last).map((row, k) => (
              <TreeRow key={row.path} row={row} top={(first + k) * ROW_H} color={colors[row.path]}
                selected={row.path === openNotePath} focused={focus === row.path}
                selecting={t.selecting} checked={checked.has(row.path)}
                renaming={t.renaming === row.path} revealed={t.revealed === row.path}
                opening={openingShown === row.path} viewers={viewersOf(viewerIndex, row.path, row.isDir ? { open: !!row.open } : null)} badge={treeBadge(syncIndex, row.path, row.isDir)} lock={lockMap ? lockOf(lockMap, row.path) : undefined}
                dropInto={(drag?.target?.kind === 'into' && drag.target.folder === row.path) || (osDrop !== null && osDrop !== '' && osDrop === row.path)}
                dragging={!!drag?.started && drag.items.some((i) => i.path === row.path)}
                onPointerDown={rowHandlers.onPointerDown} onActivate={rowHandlers.onActivate} onMenu={rowHandlers.onMenu} />
            ))}
            {drag?.started && drag.target?.kind === 'line' && (
              <div className="tree-drop-line" aria-hidden="true"
                style={{ top: (drag.target.row + (drag.target.after ? 1 : 0)) * ROW_H - 1, left: 8 + drag.target.depth * INDENT + 16 }} />
            )}
          </div>
        )}
      </div>
    </section>
  );
}
