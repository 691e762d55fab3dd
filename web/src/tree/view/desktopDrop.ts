// Files dropped from the desktop: onto a folder row they import there, onto
// the rest of the tree into the vault's root, outside it into the open note.
import { useEffect, useState, type RefObject } from 'react';
import { listen } from '../../ipc';
import { showNotice } from '../../sync';
import { insertTarget } from '../../editor';
import { attachDropped, importInto } from '../actions';
import { draggingInPage } from './drag';

/** The folder a desktop drag is over: '' for the tree's root, null when none. */
export function useDesktopDrop(listRef: RefObject<HTMLDivElement | null>) {
  const [osDrop, setOsDrop] = useState<string | null>(null);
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
      if (draggingInPage() || !e) return;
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
  }, [listRef]);
  return osDrop;
}

// A drop outside the tree attaches to the open note when its editor takes input, else imports.
function dropOnEditor(paths: string[]) {
  const target = insertTarget();
  if (!target?.editable()) return void importInto('', paths, { outsideTree: true });
  void attachDropped(paths, (text) => {
    if (!target.insert(text)) showNotice("Couldn't attach file", 'error');
  });
}
