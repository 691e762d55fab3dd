// The sections above the tree: Home, and the items pinned for me or for
// everyone in the vault.
import { useEffect, useMemo } from 'react';
import * as cmd from '../../ipc';
import { useAppStore, type Pin, LOCK_LABELS, lockOf } from '../../store';
import { displayName, showNotice } from '../../sync';
import { LockIcon } from '../../ui';
import { openItem } from '../actions';
import { colorOf, resolvePins } from '../colors';
import type { MenuItem } from '../Menu';
import { baseName, parentOf } from '../order';
import { rootNodes, useTreeStore } from '../treeStore';
import { treeGlyph } from '../icons';
import { canManageVault } from '../sharedMenus';
import { RowViewers, useViewerIndex, viewersOf } from '../viewers';
import { kindOf } from './kinds';
import type { SetMenu } from './menus';

function useTitlesByDoc() {
  const titles = useAppStore((s) => s.titles);
  return useMemo(() => {
    const m = new Map<string, string>();
    for (const t of Object.values(titles)) if (t.id) m.set(t.id, t.path);
    return m;
  }, [titles]);
}

export function HomeSection({ setMenu }: { setMenu: SetMenu }) {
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

export function PinnedSection({ setMenu }: { setMenu: SetMenu }) {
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
