// The name field a row shows while it is renamed: Enter or leaving it
// commits, Escape cancels, and the tree takes the keyboard back.
import { useEffect, useRef } from 'react';
import { renameItem } from '../actions';
import { useTreeStore, type Row } from '../treeStore';

export function RenameField({ row }: { row: Row }) {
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
