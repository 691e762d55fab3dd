// The floating list both menus share: portalled, placed once measured, and
// keeping its presses from reaching what lies beneath.
import type { KeyboardEvent, ReactNode, RefObject, SyntheticEvent } from 'react';
import { createPortal } from 'react-dom';
import type { Placement } from '../format';
import { moveFocus } from './useMenu';

const stop = (e: SyntheticEvent) => e.stopPropagation();

export function MenuPortal(props: {
  menuRef: RefObject<HTMLDivElement | null>;
  ariaLabel?: string;
  className: string;
  at: Placement | null;
  // Closes the menu and returns focus to its trigger.
  onDismiss: () => void;
  // Runs the focused item on Enter or Space; false when nothing ran.
  onActivate: (item: HTMLElement) => boolean;
  children: ReactNode;
}) {
  const { menuRef, at } = props;
  const onKeyDown = (e: KeyboardEvent) => {
    e.stopPropagation();
    if (moveFocus(menuRef.current, e.key)) {
      e.preventDefault();
    } else if (e.key === 'Escape' || e.key === 'Tab') {
      e.preventDefault();
      props.onDismiss();
    } else if (e.key === 'Enter' || e.key === ' ') {
      const item = document.activeElement as HTMLElement | null;
      if (item && menuRef.current?.contains(item) && props.onActivate(item)) e.preventDefault();
    }
  };
  return createPortal(
    <div
      ref={menuRef}
      role="menu"
      aria-label={props.ariaLabel}
      className={props.className}
      style={{
        position: 'fixed',
        left: at?.left ?? 0,
        top: at?.top ?? 0,
        maxHeight: at?.maxHeight,
        visibility: at ? 'visible' : 'hidden',
      }}
      onKeyDown={onKeyDown}
      onClick={stop}
      onPointerDown={stop}
      onMouseDown={stop}
    >
      {props.children}
    </div>,
    document.body,
  );
}
