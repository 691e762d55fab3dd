// Hover-or-pin state of side panels: a mouse hover previews, a click pins.
import { useCallback, useEffect, useRef, useState } from 'react';

export type PanelMode = 'closed' | 'hover' | 'pinned';
export type PanelAction = 'enter' | 'leave-elapsed' | 'toggle' | 'pin' | 'close' | 'dismiss-preview';

const TABLE: Record<PanelMode, Record<PanelAction, PanelMode>> = {
  closed: { enter: 'hover', 'leave-elapsed': 'closed', toggle: 'pinned', pin: 'closed', close: 'closed', 'dismiss-preview': 'closed' },
  hover: { enter: 'hover', 'leave-elapsed': 'closed', toggle: 'pinned', pin: 'pinned', close: 'closed', 'dismiss-preview': 'closed' },
  pinned: { enter: 'pinned', 'leave-elapsed': 'pinned', toggle: 'closed', pin: 'pinned', close: 'closed', 'dismiss-preview': 'pinned' },
};

export const panelTransition = (mode: PanelMode, action: PanelAction): PanelMode => TABLE[mode][action];

export const HOVER_CLOSE_MS = 220;

export function usePanelHover() {
  const [mode, setMode] = useState<PanelMode>('closed');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelHoverClose = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const apply = useCallback((a: PanelAction) => {
    cancelHoverClose();
    setMode((m) => panelTransition(m, a));
  }, [cancelHoverClose]);
  useEffect(() => cancelHoverClose, [cancelHoverClose]);
  return {
    mode,
    open: mode !== 'closed',
    close: useCallback(() => apply('close'), [apply]),
    toggle: useCallback(() => apply('toggle'), [apply]),
    pin: useCallback(() => apply('pin'), [apply]),
    dismissPreview: useCallback(() => apply('dismiss-preview'), [apply]),
    hoverEnter: useCallback((e: { pointerType?: string }) => {
      if (e.pointerType !== 'mouse') return;
      apply('enter');
    }, [apply]),
    hoverLeave: useCallback(() => {
      cancelHoverClose();
      timer.current = setTimeout(() => {
        timer.current = null;
        setMode((m) => panelTransition(m, 'leave-elapsed'));
      }, HOVER_CLOSE_MS);
    }, [cancelHoverClose]),
    cancelHoverClose,
  };
}
