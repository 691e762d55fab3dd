// Dragging rows inside the tree: past a few pixels the pointer picks a drop
// target (into a folder or a line between rows), Escape cancels, release moves.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { moveItems } from '../actions';
import { dropTargetAt, sameTarget, type DropTarget } from '../dropTarget';
import { useTreeStore, type Row } from '../treeStore';

const DRAG_SLOP = 4;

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
export const clickSwallowed = () => swallowClick;
/** A row is being dragged: the desktop's drag events are not a drop from outside. */
export const draggingInPage = () => inPageDrag;

export function useRowDrag(listRef: RefObject<HTMLDivElement | null>, rows: Row[], rowIndex: Map<string, number>, rootCount: number) {
  const [drag, setDrag] = useState<DragState | null>(null);
  const dragRef = useRef<DragState | null>(null);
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
  }, [listRef]);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const rowIndexRef = useRef(rowIndex);
  rowIndexRef.current = rowIndex;
  const rootRef = useRef(rootCount);
  rootRef.current = rootCount;
  return { drag, onPointerDown };
}
