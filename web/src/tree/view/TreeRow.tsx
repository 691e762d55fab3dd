// One row of the virtualised list: a folder or a file at its depth, with
// its checkbox, glyph, viewers, lock, sync badge and actions button.
import { memo } from 'react';
import { LOCK_LABELS, type LockMark } from '../../store';
import { displayName, type VaultViewer } from '../../sync';
import { LockIcon } from '../../ui';
import { SyncBadge, type Badge } from '../../sidebar';
import { colorOf } from '../colors';
import { INDENT } from '../dropTarget';
import { treeGlyph } from '../icons';
import { useTreeStore, type Row } from '../treeStore';
import { RowViewers } from '../viewers';
import { clickSwallowed } from './drag';
import { kindOf } from './kinds';
import { RenameField } from './RenameField';

export const rowId = (path: string) => `tree-row-${encodeURIComponent(path).replace(/%/g, '_')}`;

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

export const TreeRow = memo(function TreeRow(p: RowProps) {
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
        if (clickSwallowed() || p.renaming) return;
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
      {p.renaming ? <RenameField row={row} /> : <span className="tree-name">{name}</span>}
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
