// The Notes section's header: new note and folder in the root, expand or
// collapse all, the vault-wide sort, and the selection mode.
import { treeGlyph } from '../icons';
import { FROZEN_TITLE } from '../names';
import { createNoteIn, newFolderIn } from '../actions';
import { useTreeStore } from '../treeStore';
import { SORT_LABELS, sortMenu, type SetMenu } from './menus';

export function TreeHead({ anyOpen, setMenu }: { anyOpen: boolean; setMenu: SetMenu }) {
  const t = useTreeStore();
  return (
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
            setMenu(sortMenu(t.treeSort, r.left, r.bottom + 4));
          }}>{treeGlyph('sort')}</button>
        <button type="button" className="icon-btn" aria-pressed={t.selecting} aria-label={t.selecting ? 'Exit selection' : 'Select items'}
          title={t.selecting ? 'Exit selection' : 'Select items'} onClick={() => t.setSelecting(!t.selecting)}>{treeGlyph('select')}</button>
      </span>
    </div>
  );
}
