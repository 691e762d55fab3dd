// Shared behaviour of the floating menus: dismissal from outside, measured
// placement, and keyboard movement between items.
import { useEffect, useLayoutEffect, useState, type RefObject } from 'react';
import type { Placement } from '../format';

export function useMenuDismiss(
  open: boolean,
  trigger: RefObject<HTMLElement | null>,
  menu: RefObject<HTMLElement | null>,
  close: () => void,
) {
  useEffect(() => {
    if (!open) return;
    const inside = (t: EventTarget | null) =>
      t instanceof Node && (!!trigger.current?.contains(t) || !!menu.current?.contains(t));
    const onPress = (e: PointerEvent | MouseEvent) => {
      if (!inside(e.target)) close();
    };
    const onScroll = (e: Event) => {
      if (!(e.target instanceof Node && menu.current?.contains(e.target))) close();
    };
    const onResize = () => close();
    document.addEventListener('pointerdown', onPress, true);
    document.addEventListener('mousedown', onPress, true);
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', onResize);
    return () => {
      document.removeEventListener('pointerdown', onPress, true);
      document.removeEventListener('mousedown', onPress, true);
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('resize', onResize);
    };
  }, [open, trigger, menu, close]);
}

// The menu is laid out hidden, measured, then placed; null until measured.
export function useMeasuredPlacement(
  open: boolean,
  menu: RefObject<HTMLElement | null>,
  place: (size: { width: number; height: number }) => Placement,
): Placement | null {
  const [at, setAt] = useState<Placement | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setAt(null);
      return;
    }
    const el = menu.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setAt(place({ width: r.width || el.offsetWidth, height: r.height || el.offsetHeight }));
    // Placement is taken once per opening; a resize closes the menu.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  return at;
}

export const viewport = () => ({ width: window.innerWidth, height: window.innerHeight });

export function menuItems(menu: HTMLElement | null): HTMLElement[] {
  if (!menu) return [];
  return [...menu.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([disabled])')];
}

// Up and Down move cyclically, Home and End jump. Returns true when the key was used.
export function moveFocus(menu: HTMLElement | null, key: string): boolean {
  const items = menuItems(menu);
  if (!items.length) return false;
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % items.length;
  else if (key === 'ArrowUp') next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
  else if (key === 'Home') next = 0;
  else if (key === 'End') next = items.length - 1;
  else return false;
  items[next].focus();
  return true;
}

// Keys on a menu's trigger: `openKeys` open it (focus then moves into the
// menu); with `toggle` they close an open one; Escape closes it.
export function triggerKeyHandler(o: {
  disabled?: boolean;
  open: boolean;
  openKeys: readonly string[];
  toggle: boolean;
  setOpen: (open: boolean) => void;
  setFromKeyboard: (v: boolean) => void;
}) {
  return (e: { key: string; preventDefault(): void; stopPropagation(): void }) => {
    if (o.disabled) return;
    if (o.openKeys.includes(e.key)) {
      e.preventDefault();
      e.stopPropagation();
      if (o.open && o.toggle) {
        o.setOpen(false);
      } else {
        o.setFromKeyboard(true);
        o.setOpen(true);
      }
    } else if (e.key === 'Escape' && o.open) {
      e.preventDefault();
      e.stopPropagation();
      o.setOpen(false);
    }
  };
}
