// Hover-or-pin state of a side panel: hovering opens a preview, pinning
// keeps it, and leaving closes a preview after a short grace period.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';

export type PanelMode = 'closed' | 'hover' | 'pinned';
export type PanelEvent = 'enter' | 'leave-elapsed' | 'toggle' | 'pin' | 'close' | 'dismiss-preview';
export const HOVER_CLOSE_MS = 220;

export function nextPanelMode(mode: PanelMode, event: PanelEvent): PanelMode {
  switch (event) {
    case 'enter':
      return mode === 'closed' ? 'hover' : mode;
    case 'leave-elapsed':
    case 'dismiss-preview':
      return mode === 'pinned' ? 'pinned' : 'closed';
    case 'toggle':
      return mode === 'pinned' ? 'closed' : 'pinned';
    case 'pin':
      return mode === 'closed' ? 'closed' : 'pinned';
    case 'close':
      return 'closed';
  }
}

export function usePanelHover(initial: PanelMode = 'closed') {
  const [mode, setMode] = useState<PanelMode>(initial);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelHoverClose = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  useEffect(() => cancelHoverClose, [cancelHoverClose]);
  const apply = useCallback((e: PanelEvent) => {
    cancelHoverClose();
    setMode((m) => nextPanelMode(m, e));
  }, [cancelHoverClose]);
  return {
    mode,
    open: useCallback(() => {
      cancelHoverClose();
      setMode('pinned');
    }, [cancelHoverClose]),
    close: useCallback(() => apply('close'), [apply]),
    toggle: useCallback(() => apply('toggle'), [apply]),
    pin: useCallback(() => apply('pin'), [apply]),
    dismissPreview: useCallback(() => apply('dismiss-preview'), [apply]),
    // Touch and pen presses do not open previews.
    hoverEnter: useCallback((e: ReactPointerEvent | PointerEvent | { pointerType?: string }) => {
      if (e.pointerType !== 'mouse') return;
      apply('enter');
    }, [apply]),
    hoverLeave: useCallback(() => {
      cancelHoverClose();
      timer.current = setTimeout(() => {
        timer.current = null;
        setMode((m) => nextPanelMode(m, 'leave-elapsed'));
      }, HOVER_CLOSE_MS);
    }, [cancelHoverClose]),
    cancelHoverClose,
  };
}
