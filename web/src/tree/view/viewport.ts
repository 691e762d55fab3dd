// The window of rows the list renders: those in view and a few either side,
// following the list's height and scroll position.
import { useLayoutEffect, useState, type RefObject } from 'react';
import { ROW_H } from '../dropTarget';

const OVERSCAN = 8;

export function useRowWindow(listRef: RefObject<HTMLDivElement | null>, count: number) {
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    ro.observe(el);
    setHeight(el.clientHeight || 600);
    return () => ro.disconnect();
  }, [listRef]);
  const first = Math.max(0, Math.floor(scrollTop / ROW_H) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + height) / ROW_H) + OVERSCAN);
  const onScroll = (e: React.UIEvent<HTMLElement>) => setScrollTop(Math.floor(e.currentTarget.scrollTop / ROW_H) * ROW_H);
  return { first, last, onScroll };
}
