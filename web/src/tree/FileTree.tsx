// The sidebar below the vault header: Home, pinned items and the file tree
// (virtualised rows, drag to move, drops from the desktop, context menus).
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { listen } from '../ipc';
import * as cmd from '../ipc';
import { useAppStore, TREE_SORTS, type TreeSort, PALETTE, type Pin, LOCK_LABELS, lockOf, type LockMark } from '../store';
import { displayName, fileTypeOf, isNotePath, showNotice } from '../sync';
import { revealInFolder, LockIcon } from '../ui';
import { insertTarget } from '../editor';
import {
  attachDropped, createNoteIn, deleteItems, exportItem, importInto, importPicked, moveItems, newFolderIn, openItem, renameItem,
} from './actions';
import { assignFolderColors, colorOf, resolvePins, type ColorTreeNode } from './colors';
import { dropTargetAt, INDENT, ROW_H, sameTarget, type DropTarget } from './dropTarget';
import { Menu, type MenuItem } from './Menu';
import { FROZEN_TITLE } from './names';
import { baseName, parentOf } from './order';
import { treeRegistry } from '../files';
import { displayChildren, flattenTree, rootNodes, useTreeStore, type Row } from './treeStore';
import { treeGlyph } from './icons';
import { SyncBadge, useSyncIndex, treeBadge, type Badge } from '../sidebar';
import { canManageVault, homeItems, vaultPinItems } from './sharedMenus';
import { RowViewers, useViewerIndex, viewersOf } from './viewers';
import type { VaultViewer } from '../sync';
import './tree.css';

export const SORT_LABELS: Record<TreeSort, [string, string]> = {
  recent: ['Recently modified', 'Newest notes first'],
  name: ['Name (A–Z)', 'Alphabetical'],
  'name-desc': ['Name (Z–A)', 'Reverse alphabetical — dated notes like 2026-09-23 newest first'],
};
const OVERSCAN = 8;
const DRAG_SLOP = 4;

type MenuState = { x: number; y: number; items: MenuItem[]; label: string; heading?: string; footnote?: string; keyboard?: boolean } | null;

interface DragState {
  items: { path: string; isDir: boolean }[];
  startX: number;
  startY: number;
  started: boolean;
  target: DropTarget | null;
  pointerId: number;
}

// A drag that just ended swallows the click that follows it.
let swallowClick = false;
let inPageDrag = false;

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

type SetMenu = (m: MenuState) => void;

function useTitlesByDoc() {
  const titles = useAppStore((s) => s.titles);
  return useMemo(() => {
    const m = new Map<string, string>();
    for (const t of Object.values(titles)) if (t.id) m.set(t.id, t.path);
    return m;
  }, [titles]);
}

function HomeSection({ setMenu }: { setMenu: SetMenu }) {
  const hidden = useTreeStore((s) => s.homeHidden);
  const homeDocId = useTreeStore((s) => s.homeDocId);
  const byDoc = useTitlesByDoc();
  const openPath = useAppStore((s) => s.openNotePath);
  if (hidden) return null;
  const path = homeDocId ? byDoc.get(homeDocId) : undefined;
  const open = () => {
    const openHome = (useAppStore.getState() as { openHome?: (showPicker: boolean, activate: boolean) => Promise<unknown> }).openHome;
    if (path && openHome) void Promise.resolve().then(() => openHome(false, true)).catch((err) => showNotice(cmd.errorText(err), 'error'));
    else if (path) openItem(path);
    else window.dispatchEvent(new CustomEvent('pelmar:new-dashboard', { detail: { setAsHome: true } }));
  };
  const options = (x: number, y: number) => {
    const t = useTreeStore.getState();
    const items: MenuItem[] = [
      { label: 'Change Home…', onSelect: () => window.dispatchEvent(new CustomEvent('pelmar:new-dashboard', { detail: { manage: true, setAsHome: true } })) },
    ];
    if (t.homeDocId) items.push({ label: 'Unset Home', onSelect: () => t.setHome(null) });
    items.push({ label: 'Hide Home section', onSelect: () => t.setHomeHidden(true) });
    setMenu({ x, y, items, label: 'Home options' });
  };
  return (
    <section className="side-section" aria-label="Home">
      <div className="side-label">Home</div>
      <div className={`side-row${path && path === openPath ? ' selected' : ''}`}
        onContextMenu={(e) => {
          e.preventDefault();
          options(e.clientX, e.clientY);
        }}>
        <button type="button" className="side-row-main" onClick={open}
          title={path ? `Open Home: ${path}` : 'Choose a template for your Home dashboard'}>
          <span className="tree-glyph" aria-hidden="true">{treeGlyph('home')}</span>
          <span className="tree-name">{path ? displayName(path) : 'Set a home'}</span>
        </button>
        <button type="button" className="row-more" aria-label="Home options" title="Home options"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            options(r.left, r.bottom + 2);
          }}>···</button>
      </div>
    </section>
  );
}

function PinnedSection({ setMenu }: { setMenu: SetMenu }) {
  const pins = useTreeStore((s) => s.pins);
  const children = useTreeStore((s) => s.children);
  const colors = useTreeStore((s) => s.itemColors);
  const tree = useAppStore((s) => s.tree);
  const epoch = useAppStore((s) => s.vault?.epoch);
  const titles = useAppStore((s) => s.titles);
  const shared = useAppStore((s) => (s.syncEnabled && s.session?.activeOrganizationId ? s.vaultAppearance?.pinnedItems : null)) ?? NO_PINS;
  const lockMap = useAppStore((s) => (s.syncEnabled ? s.lockMap : null));
  const viewerIndex = useViewerIndex();
  const byDoc = useTitlesByDoc();
  // Load the ancestors of pinned paths so that the pins resolve.
  useEffect(() => {
    let live = true;
    void (async () => {
      const wanted = new Set<string>();
      for (const p of [...shared, ...pins]) {
        const path = p.kind === 'folder' ? p.path : byDoc.get(p.docId);
        if (!path) continue;
        const segs = path.split('/');
        for (let i = 1; i < segs.length; i++) wanted.add(segs.slice(0, i).join('/'));
      }
      for (const f of [...wanted].sort((a, b) => a.length - b.length)) {
        if (!live || useAppStore.getState().vault?.epoch !== epoch) return;
        if (!useTreeStore.getState().children[f]) await useTreeStore.getState().loadChildren(f);
      }
    })();
    return () => {
      live = false;
    };
  }, [pins, shared, epoch, titles, byDoc]);
  const folderExists = (path: string) => {
    const parent = parentOf(path);
    const list = parent === '' ? rootNodes(tree) : children[parent];
    return !!list?.some((n) => n.path === path && n.isDir);
  };
  const resolved = resolvePins(shared, pins, Object.values(titles), folderExists);
  if (!resolved.length) return null;
  return (
    <section className="side-section" aria-label="Pinned notes and folders">
      <div className="side-label">Pinned</div>
      {resolved.map(({ item, path, shared: everyone }) => {
        const isDir = item.kind === 'folder';
        const unpin: MenuItem[] = !everyone
          ? [{ label: 'Unpin', onSelect: () => useTreeStore.getState().togglePin(item) }]
          : canManageVault() ? [{ label: 'Unpin for everyone', onSelect: () => void useAppStore.getState().toggleVaultPin(item).catch((err) => showNotice(cmd.errorText(err), 'error')) }] : [];
        const menuAt = (x: number, y: number) => unpin.length > 0 && setMenu({ x, y, label: `Actions for ${baseName(path)}`, items: unpin });
        const lock = lockMap ? lockOf(lockMap, path) : undefined;
        return (
          <div key={path} className="side-row" data-pin-path={path}
            onContextMenu={(e) => {
              e.preventDefault();
              menuAt(e.clientX, e.clientY);
            }}>
            <button type="button" className="side-row-main" title={path}
              onClick={() => (isDir ? useTreeStore.getState().requestReveal(path, false) : openItem(path))}>
              <span className="tree-glyph" aria-hidden="true" style={{ color: colorOf(colors[path]) }}>{treeGlyph(isDir ? 'folder' : kindOf(path))}</span>
              <span className="tree-name">{isDir ? baseName(path) : displayName(path)}</span>
              {everyone && <span className="tree-hint pin-everyone" title="Pinned for everyone by a vault admin">Everyone</span>}
              <RowViewers viewers={viewersOf(viewerIndex, path, isDir ? { open: false } : null)} />
              {lock && <span className={`tree-lock lock-${lock}`} title={LOCK_LABELS[lock]} aria-label={LOCK_LABELS[lock]}><LockIcon /></span>}
            </button>
            {unpin.length > 0 && (
              <button type="button" className="row-more" aria-label={`Actions for ${baseName(path)}`} title="More actions"
                onClick={(e) => {
                  const r = e.currentTarget.getBoundingClientRect();
                  menuAt(r.left, r.bottom + 2);
                }}>···</button>
            )}
          </div>
        );
      })}
    </section>
  );
}

const NO_PINS: Pin[] = [];

/** Removes every lock of the paths; a failure is told and the rest go on. */
async function unlockPaths(paths: string[], bulk: boolean) {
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

export function kindOf(path: string): string {
  const t = fileTypeOf(path);
  if (!t) return 'file';
  if (t.category === 'note' || (t.category === 'text' && t.viewer !== 'html')) return t.viewer === 'code' ? 'code' : 'file';
  if (t.viewer === 'html') return 'html';
  switch (t.category) {
    case 'image': return 'image';
    case 'pdf': return 'pdf';
    case 'office-doc': return 'doc';
    case 'spreadsheet': return 'sheet';
    case 'presentation': return 'slides';
    case 'audio': case 'video': return 'media';
    case 'archive': return 'archive';
    case 'data': return t.viewer === 'csv' ? 'sheet' : 'code';
    default: return 'file';
  }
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
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const [focus, setFocus] = useState<string | null>(null);
  const [drag, setDrag] = useState<DragState | null>(null);
  const dragRef = useRef<DragState | null>(null);
  const [osDrop, setOsDrop] = useState<string | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [armed, setArmed] = useState(false);
  const lastClick = useRef<{ path: string; at: number } | null>(null);
  const [openingShown, setOpeningShown] = useState<string | null>(null);

  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    ro.observe(el);
    setHeight(el.clientHeight || 600);
    return () => ro.disconnect();
  }, []);

  // The spinner replaces the glyph once a note has been opening for 140 ms.
  useEffect(() => {
    if (!openingPath) return setOpeningShown(null);
    const timer = setTimeout(() => setOpeningShown(openingPath), 140);
    return () => clearTimeout(timer);
  }, [openingPath]);

  useEffect(() => setArmed(false), [t.checked]);

  // Reveal requests: load the ancestors, open them, wait for the row, scroll it into view.
  useEffect(() => {
    const req = t.reveal;
    if (!req) return;
    let live = true;
    void (async () => {
      const segs = req.path.split('/');
      for (let i = 1; i < segs.length; i++) {
        if (!live) return;
        await useTreeStore.getState().setExpanded(segs.slice(0, i).join('/'), true);
      }
      for (let frame = 0; frame < 30 && live; frame++) {
        await new Promise((r) => requestAnimationFrame(r));
        const el = listRef.current;
        const s = useTreeStore.getState();
        const all = flattenTree(rootNodes(useAppStore.getState().tree), s);
        const i = all.findIndex((r) => r.path === req.path);
        if (i < 0 || !el) continue;
        const top = i * ROW_H;
        const outside = top < el.scrollTop || top + ROW_H > el.scrollTop + el.clientHeight;
        if (outside) el.scrollTop = Math.max(0, top - el.clientHeight / 2);
        setFocus(req.path);
        if (req.edit) s.setRenaming(req.path);
        if (outside) {
          s.setRevealed(req.path);
          setTimeout(() => useTreeStore.getState().revealed === req.path && useTreeStore.getState().setRevealed(null), 1000);
        }
        return;
      }
    })();
    return () => {
      live = false;
    };
  }, [t.reveal]);

  // Drops from the desktop.
  useEffect(() => {
    let off: (() => void) | undefined;
    let live = true;
    const pointAt = (p: { x?: number; y?: number } | undefined) => {
      const ratio = window.devicePixelRatio || 1;
      return { x: (p?.x ?? 0) / ratio, y: (p?.y ?? 0) / ratio };
    };
    const folderAt = (x: number, y: number): string | null => {
      const el = document.elementFromPoint(x, y) as HTMLElement | null;
      const list = listRef.current?.closest('.tree-section');
      if (!el || !list || !list.contains(el)) return null;
      const row = el.closest<HTMLElement>('[data-tree-dir]');
      return row ? row.dataset.treeDir ?? '' : '';
    };
    listen<{ type?: string; paths?: string[]; position?: { x: number; y: number } }>('drag-drop', (e) => {
      if (inPageDrag || !e) return;
      const { x, y } = pointAt(e.position);
      if (e.type === 'enter' || e.type === 'over') return setOsDrop(folderAt(x, y));
      if (e.type === 'leave') return setOsDrop(null);
      if (e.type !== 'drop') return;
      setOsDrop(null);
      const paths = (e.paths ?? []).filter((p) => typeof p === 'string');
      if (!paths.length) return;
      const folder = folderAt(x, y);
      if (folder === null) {
        if (insertTarget()) return dropOnEditor(paths);
        void importInto('', paths, { outsideTree: true });
        return;
      }
      void importInto(folder, paths);
    }).then((u) => (live ? (off = u) : u()), () => {});
    return () => {
      live = false;
      off?.();
    };
  }, []);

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

  // Pointer drag inside the tree.
  const onPointerDown = (e: React.PointerEvent, row: Row) => {
    if (e.button !== 0 || useTreeStore.getState().selecting) return;
    if ((e.target as HTMLElement).closest('button, input, [role="checkbox"]')) return;
    const d: DragState = { items: [{ path: row.path, isDir: row.isDir }], startX: e.clientX, startY: e.clientY, started: false, target: null, pointerId: e.pointerId };
    dragRef.current = d;
  };
  useEffect(() => {
    let justStarted = false;
    const move = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d || e.pointerId !== d.pointerId) return;
      if (!d.started) {
        if (Math.hypot(e.clientX - d.startX, e.clientY - d.startY) < DRAG_SLOP) return;
        if (!rowIndexRef.current.has(d.items[0].path)) return;
        d.started = true;
        inPageDrag = true;
        justStarted = true;
      }
      const el = listRef.current;
      if (!el) return;
      const box = el.getBoundingClientRect();
      const target = dropTargetAt(
        rowsRef.current, e.clientX - box.left, e.clientY - box.top + el.scrollTop, box.width,
        d.items.map((i) => i.path), d.target, rootRef.current,
      );
      // Beside or above the tree there is no target.
      const inside = e.clientY >= box.top && e.clientX >= box.left && e.clientX <= box.right;
      const next = inside ? target : null;
      if (sameTarget(next, d.target) && !justStarted) return;
      justStarted = false;
      d.target = next;
      setDrag({ ...d });
    };
    const end = (e: PointerEvent, cancel = false) => {
      const d = dragRef.current;
      if (!d || e.pointerId !== d.pointerId) return;
      dragRef.current = null;
      if (!d.started) return;
      inPageDrag = false;
      swallowClick = true;
      setTimeout(() => (swallowClick = false), 0);
      setDrag(null);
      if (cancel || !d.target) return;
      const target = d.target;
      void moveItems(d.items, { folder: target.folder, index: target.kind === 'into' ? null : target.index });
    };
    const up = (e: PointerEvent) => end(e);
    const cancel = (e: PointerEvent) => end(e, true);
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !dragRef.current?.started) return;
      e.preventDefault();
      e.stopPropagation();
      dragRef.current = null;
      inPageDrag = false;
      setDrag(null);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', cancel);
    window.addEventListener('keydown', key, true);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', cancel);
      window.removeEventListener('keydown', key, true);
    };
  }, []);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const rowIndexRef = useRef(rowIndex);
  rowIndexRef.current = rowIndex;
  const rootRef = useRef(root.length);
  rootRef.current = root.length;

  // Keyboard navigation of the rows.
  const onKeyDown = (e: React.KeyboardEvent) => {
    if ((e.target as HTMLElement).tagName === 'INPUT') return;
    const s = useTreeStore.getState();
    const i = focus ? rowIndex.get(focus) ?? -1 : -1;
    const row = i >= 0 ? rows[i] : null;
    const go = (j: number) => {
      const r = rows[Math.max(0, Math.min(rows.length - 1, j))];
      if (!r) return;
      setFocus(r.path);
      const el = listRef.current;
      const top = rows.indexOf(r) * ROW_H;
      if (el && top < el.scrollTop) el.scrollTop = top;
      else if (el && top + ROW_H > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_H - el.clientHeight;
    };
    switch (e.key) {
      case 'ArrowDown': go(i + 1); break;
      case 'ArrowUp': go(i < 0 ? 0 : i - 1); break;
      case 'Home': go(0); break;
      case 'End': go(rows.length - 1); break;
      case 'ArrowRight':
        if (row?.isDir && !row.open) void s.setExpanded(row.path, true);
        else if (row?.isDir) go(i + 1);
        break;
      case 'ArrowLeft':
        if (row?.isDir && row.open) void s.setExpanded(row.path, false);
        else if (row && row.parent) go(rowIndex.get(row.parent) ?? i);
        break;
      case 'Enter': case ' ':
        if (row) activate(row);
        break;
      case 'F2':
        if (row && !s.selecting) s.setRenaming(row.path);
        break;
      case 'F10':
        if (!e.shiftKey) return;
      // falls through
      case 'ContextMenu': {
        const el = listRef.current;
        const box = el?.getBoundingClientRect();
        if (box) rowMenu(row, box.left + 24, box.top + (i + 1) * ROW_H - (el?.scrollTop ?? 0));
        break;
      }
      default: return;
    }
    e.preventDefault();
  };

  // Stable handlers keep the memoised rows from re-rendering while scrolling.
  const handlers = useRef({ onPointerDown, activate, rowMenu });
  handlers.current = { onPointerDown, activate, rowMenu };
  const rowHandlers = useMemo(() => ({
    onPointerDown: (e: React.PointerEvent, r: Row) => handlers.current.onPointerDown(e, r),
    onActivate: (r: Row, e?: React.MouseEvent) => handlers.current.activate(r, e),
    onMenu: (r: Row, x: number, y: number) => handlers.current.rowMenu(r, x, y),
  }), []);

  const anyOpen = rows.some((r) => r.open);
  const sortMenu = (x: number, y: number) =>
    setMenu({
      x, y, label: 'Sort notes', heading: 'Sort notes by', footnote: "Folders and notes you've dragged into place keep their position.",
      items: TREE_SORTS.map((s) => ({ label: SORT_LABELS[s][0], detail: SORT_LABELS[s][1], checked: t.treeSort === s, onSelect: () => useTreeStore.getState().setTreeSort(s) })),
    });

  const first = Math.max(0, Math.floor(scrollTop / ROW_H) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((scrollTop + height) / ROW_H) + OVERSCAN);
  const checked = new Set(t.checked);
  const selectable = useMemo(() => rows.map((r) => r.path), [rows]);
  const allChecked = selectable.length > 0 && selectable.every((p) => checked.has(p));

  const runDelete = async () => {
    if (!armed) return setArmed(true);
    const paths = [...t.checked];
    setArmed(false);
    setProgress({ done: 0, total: paths.length });
    await deleteItems(paths, false, (done, total) => setProgress({ done, total }));
    setProgress(null);
  };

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
      <div className="tree-head">
        <span className="side-label">Notes</span>
        <span className="tree-head-tools">
          <button type="button" className={`icon-btn${t.rootFrozen ? ' blocked' : ''}`} aria-label="New note" aria-disabled={t.rootFrozen || undefined}
            title={t.rootFrozen ? FROZEN_TITLE : 'New note'} onClick={() => void createNoteIn('')}>{treeGlyph('new-note')}</button>
          <button type="button" className={`icon-btn${t.rootFrozen ? ' blocked' : ''}`} aria-label="New folder" aria-disabled={t.rootFrozen || undefined}
            title={t.rootFrozen ? FROZEN_TITLE : 'New folder'} onClick={() => void newFolderIn('')}>{treeGlyph('new-folder')}</button>
          <button type="button" className="icon-btn" aria-label={anyOpen ? 'Collapse all folders' : 'Expand all folders'}
            title={anyOpen ? 'Collapse all folders' : 'Expand all folders'}
            onClick={() => (anyOpen ? t.collapseAll() : void t.expandAll())}>{treeGlyph(anyOpen ? 'collapse' : 'expand')}</button>
          <button type="button" className="icon-btn" aria-label="Sort notes" title={`Sort: ${SORT_LABELS[t.treeSort][0]}`} aria-haspopup="menu"
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              sortMenu(r.left, r.bottom + 4);
            }}>{treeGlyph('sort')}</button>
          <button type="button" className="icon-btn" aria-pressed={t.selecting} aria-label={t.selecting ? 'Exit selection' : 'Select items'}
            title={t.selecting ? 'Exit selection' : 'Select items'} onClick={() => t.setSelecting(!t.selecting)}>{treeGlyph('select')}</button>
        </span>
      </div>
      {t.selecting && (
        <div className="tree-selbar">
          <label className="tree-check-label">
            <input type="checkbox" checked={allChecked} aria-label={allChecked ? 'Clear selection' : 'Select all'}
              onChange={() => t.setChecked(allChecked ? [] : selectable)} />
            <span>{t.checked.length} selected</span>
          </label>
          {t.checked.length > 0 && canManageVault() && t.checked.some((p) => useAppStore.getState().locksAt(p).length > 0) && (
            <button type="button" className="btn" disabled={!!progress} onClick={() => void unlockPaths(t.checked, true)}>Unlock selected</button>
          )}
          {t.checked.length > 0 && (
            <button type="button" className={`btn tree-del${armed ? ' armed' : ''}`} disabled={!!progress || !t.checked.every((p) => mayDelete(p, false))}
              aria-label={armed ? 'Confirm delete' : 'Delete selected'} onClick={() => void runDelete()}>
              {armed ? `Delete ${t.checked.length}? Click to confirm` : 'Delete'}
            </button>
          )}
        </div>
      )}
      {progress && (
        <div className="tree-progress" role="status">
          <span>Deleting {progress.done} of {progress.total}…</span>
          <progress max={progress.total} value={progress.done} />
        </div>
      )}
      <div ref={listRef} className="tree-list" role="tree" aria-label="Files" tabIndex={0} onKeyDown={onKeyDown}
        aria-activedescendant={focus && rowIndex.has(focus) ? rowId(focus) : undefined}
        onScroll={(e) => setScrollTop(Math.floor(e.currentTarget.scrollTop / ROW_H) * ROW_H)}>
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

const rowId = (path: string) => `tree-row-${encodeURIComponent(path).replace(/%/g, '_')}`;

function mayDelete(path: string, isDir: boolean) {
  const reg = treeRegistry();
  return !reg.synced() || reg.isAuthoredByMe(path, isDir);
}

interface RowProps {
  row: Row;
  top: number;
  color?: string;
  selected: boolean;
  focused: boolean;
  selecting: boolean;
  checked: boolean;
  renaming: boolean;
  revealed: boolean;
  opening: boolean;
  viewers: VaultViewer[];
  badge: Badge | null;
  lock?: LockMark;
  dropInto: boolean;
  dragging: boolean;
  onPointerDown(e: React.PointerEvent, row: Row): void;
  onActivate(row: Row, e?: React.MouseEvent): void;
  onMenu(row: Row, x: number, y: number): void;
}

const TreeRow = memo(function TreeRow(p: RowProps) {
  const { row } = p;
  const name = row.isDir ? row.node.name : displayName(row.node.name);
  const glyph = row.isDir ? (row.open ? (row.empty ? 'folder-empty' : 'folder-open') : row.empty ? 'folder-empty' : 'folder') : kindOf(row.path);
  const cls = ['tree-row', p.selected && 'selected', row.isDir && 'is-dir', p.dropInto && 'drop-target', p.dragging && 'dragging',
    p.checked && 'checked', p.opening && 'opening', p.revealed && 'revealed', p.focused && 'focused'].filter(Boolean).join(' ');
  return (
    <div id={rowId(row.path)} className={cls} role="treeitem" aria-level={row.depth + 1} aria-selected={p.selected}
      aria-expanded={row.isDir ? row.open : undefined}
      data-tree-dir={row.isDir ? row.path : row.parent} data-tree-path={row.path} data-tree-isdir={row.isDir ? '1' : '0'}
      style={{ top: p.top, paddingLeft: 8 + row.depth * INDENT }} title={row.path}
      onPointerDown={(e) => p.onPointerDown(e, row)}
      onClick={(e) => {
        if (swallowClick || p.renaming) return;
        if ((e.target as HTMLElement).closest('button, input')) return;
        p.onActivate(row, e);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        p.onMenu(row, e.clientX, e.clientY);
      }}>
      {p.selecting && (
        <input type="checkbox" className="tree-check" checked={p.checked} aria-label={p.checked ? 'Deselect' : 'Select'}
          onChange={() => useTreeStore.getState().toggleChecked(row.path)} />
      )}
      <span className="tree-glyph" aria-hidden="true" style={{ color: colorOf(p.color) }}>
        {p.opening ? <span className="tree-spinner" /> : treeGlyph(glyph)}
      </span>
      {p.renaming ? <RenameInput row={row} /> : <span className="tree-name">{name}</span>}
      <RowViewers viewers={p.viewers} />
      {row.isDir && row.empty && (!p.lock || p.lock === 'vault') && <span className="tree-hint">empty</span>}
      {p.lock && <span className={`tree-lock lock-${p.lock}`} title={LOCK_LABELS[p.lock]} aria-label={LOCK_LABELS[p.lock]}><LockIcon /></span>}
      <SyncBadge badge={p.badge} />
      {!p.renaming && (
        <button type="button" className="row-more" aria-label={`Actions for ${name}`} title="More actions"
          onClick={(e) => {
            e.stopPropagation();
            const r = e.currentTarget.getBoundingClientRect();
            p.onMenu(row, r.left, r.bottom + 2);
          }}>···</button>
      )}
    </div>
  );
});

function RenameInput({ row }: { row: Row }) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const initial = row.node.name;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    const dot = row.isDir ? -1 : initial.lastIndexOf('.');
    el.setSelectionRange(0, dot > 0 ? dot : initial.length);
  }, [initial, row.isDir]);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    const value = ref.current?.value ?? '';
    useTreeStore.getState().setRenaming(null);
    if (commit) void renameItem(row.path, row.isDir, value);
    document.querySelector<HTMLElement>('.tree-list')?.focus();
  };
  return (
    <input ref={ref} className="tree-rename" defaultValue={initial} aria-label={`Rename ${initial}`}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') finish(true);
        else if (e.key === 'Escape') finish(false);
      }}
      onBlur={() => finish(true)} onClick={(e) => e.stopPropagation()} onPointerDown={(e) => e.stopPropagation()} />
  );
}

// A drop outside the tree attaches to the open note when its editor takes input, else imports.
function dropOnEditor(paths: string[]) {
  const target = insertTarget();
  if (!target?.editable()) return void importInto('', paths, { outsideTree: true });
  void attachDropped(paths, (text) => {
    if (!target.insert(text)) showNotice("Couldn't attach file", 'error');
  });
}

function buildRowMenu(row: Row | null, vaultPath: string, colors: Record<string, string>, x: number, y: number): MenuState {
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
