// Keyboard navigation of the rows: arrows, Home and End move the focus and
// keep it in view, Right and Left open and close folders, Enter and Space
// activate, F2 renames, the menu key or Shift+F10 opens the row's menu.
import { ROW_H } from '../dropTarget';
import { useTreeStore, type Row } from '../treeStore';

interface TreeKeys {
  rows: Row[];
  rowIndex: Map<string, number>;
  focus: string | null;
  setFocus(path: string): void;
  list: HTMLDivElement | null;
  activate(row: Row): void;
  rowMenu(row: Row | null, x: number, y: number): void;
}

export function onTreeKey(e: React.KeyboardEvent, k: TreeKeys) {
  const { rows, rowIndex, focus, setFocus, activate, rowMenu } = k;
  if ((e.target as HTMLElement).tagName === 'INPUT') return;
  const s = useTreeStore.getState();
  const i = focus ? rowIndex.get(focus) ?? -1 : -1;
  const row = i >= 0 ? rows[i] : null;
  const go = (j: number) => {
    const r = rows[Math.max(0, Math.min(rows.length - 1, j))];
    if (!r) return;
    setFocus(r.path);
    const el = k.list;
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
      const el = k.list;
      const box = el?.getBoundingClientRect();
      if (box) rowMenu(row, box.left + 24, box.top + (i + 1) * ROW_H - (el?.scrollTop ?? 0));
      break;
    }
    default: return;
  }
  e.preventDefault();
}
