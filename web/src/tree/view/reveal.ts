// Reveal requests: load the ancestors, open them, wait for the row, scroll
// it into view, focus it and, when asked, start renaming it.
import { useEffect, type RefObject } from 'react';
import { useAppStore } from '../../store';
import { ROW_H } from '../dropTarget';
import { flattenTree, rootNodes, useTreeStore } from '../treeStore';

export function useReveal(listRef: RefObject<HTMLDivElement | null>, setFocus: (path: string) => void) {
  const reveal = useTreeStore((s) => s.reveal);
  useEffect(() => {
    const req = reveal;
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
  }, [reveal, listRef, setFocus]);
}
