// Selection mode's bar: select all, unlock and delete what is checked (a
// first click arms the delete, a second confirms), and the delete's progress.
import { useEffect, useMemo, useState } from 'react';
import { useAppStore } from '../../store';
import { deleteItems } from '../actions';
import { canManageVault } from '../sharedMenus';
import { useTreeStore, type Row } from '../treeStore';
import { mayDelete, unlockPaths } from './menus';

export function SelectionBar({ rows }: { rows: Row[] }) {
  const selecting = useTreeStore((s) => s.selecting);
  const checkedPaths = useTreeStore((s) => s.checked);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [armed, setArmed] = useState(false);
  useEffect(() => setArmed(false), [checkedPaths]);
  const selectable = useMemo(() => rows.map((r) => r.path), [rows]);
  const checked = new Set(checkedPaths);
  const allChecked = selectable.length > 0 && selectable.every((p) => checked.has(p));

  const runDelete = async () => {
    if (!armed) return setArmed(true);
    const paths = [...checkedPaths];
    setArmed(false);
    setProgress({ done: 0, total: paths.length });
    await deleteItems(paths, false, (done, total) => setProgress({ done, total }));
    setProgress(null);
  };

  return (
    <>
      {selecting && (
        <div className="tree-selbar">
          <label className="tree-check-label">
            <input type="checkbox" checked={allChecked} aria-label={allChecked ? 'Clear selection' : 'Select all'}
              onChange={() => useTreeStore.getState().setChecked(allChecked ? [] : selectable)} />
            <span>{checkedPaths.length} selected</span>
          </label>
          {checkedPaths.length > 0 && canManageVault() && checkedPaths.some((p) => useAppStore.getState().locksAt(p).length > 0) && (
            <button type="button" className="btn" disabled={!!progress} onClick={() => void unlockPaths(checkedPaths, true)}>Unlock selected</button>
          )}
          {checkedPaths.length > 0 && (
            <button type="button" className={`btn tree-del${armed ? ' armed' : ''}`} disabled={!!progress || !checkedPaths.every((p) => mayDelete(p, false))}
              aria-label={armed ? 'Confirm delete' : 'Delete selected'} onClick={() => void runDelete()}>
              {armed ? `Delete ${checkedPaths.length}? Click to confirm` : 'Delete'}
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
    </>
  );
}
