// Row actions behind a "more" button.
import { useCallback, useEffect, useRef, useState } from 'react';
import { MenuPortal } from './MenuPortal';
import { placePopover } from '../format';
import { menuItems, triggerKeyHandler, useMeasuredPlacement, useMenuDismiss, viewport } from './useMenu';
import './controls.css';

export interface MenuAction {
  key: string;
  label: string;
  title?: string;
  danger?: boolean;
  separated?: boolean;
  onSelect: () => void;
}

export interface ActionMenuProps {
  actions: readonly MenuAction[];
  ariaLabel: string;
  disabled?: boolean;
  menuClassName?: string;
  align?: 'end' | 'start';
}

const GAP = 6;

export function ActionMenu({ actions, ariaLabel, disabled, menuClassName, align = 'end' }: ActionMenuProps) {
  const [open, setOpen] = useState(false);
  const [fromKeyboard, setFromKeyboard] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useMenuDismiss(open, trigger, menu, close);
  const at = useMeasuredPlacement(open, menu, (size) => {
    const r = trigger.current!.getBoundingClientRect();
    const x = align === 'start' ? r.left : r.right - size.width;
    return placePopover({ x, y: r.bottom + GAP, flipY: r.top - GAP }, size, viewport());
  });

  useEffect(() => {
    if (open && at && fromKeyboard) menuItems(menu.current)[0]?.focus();
  }, [open, at, fromKeyboard]);

  if (!actions.length) return null;

  const closeToTrigger = () => {
    setOpen(false);
    trigger.current?.focus();
  };
  const run = (a: MenuAction) => {
    closeToTrigger();
    a.onSelect();
  };
  const onTriggerKey = triggerKeyHandler({ disabled, open, openKeys: ['Enter', ' ', 'ArrowDown'], toggle: true, setOpen, setFromKeyboard });
  return (
    <>
      <button
        ref={trigger}
        type="button"
        className={open ? 'row-more-btn open' : 'row-more-btn'}
        aria-label={ariaLabel}
        title={ariaLabel}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onKeyDown={onTriggerKey}
        onClick={(e) => {
          e.stopPropagation();
          setFromKeyboard(false);
          setOpen((o) => !o);
        }}
      >
        <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
          <circle cx="3" cy="8" r="1.5" fill="currentColor" />
          <circle cx="8" cy="8" r="1.5" fill="currentColor" />
          <circle cx="13" cy="8" r="1.5" fill="currentColor" />
        </svg>
      </button>
      {open && (
        <MenuPortal
          menuRef={menu}
          ariaLabel={ariaLabel}
          className={`context-menu menu-portal row-more-menu${menuClassName ? ' ' + menuClassName : ''}`}
          at={at}
          onDismiss={closeToTrigger}
          onActivate={(el) => {
            const a = actions.find((x) => x.key === el.dataset.key);
            if (a) run(a);
            return !!a;
          }}
        >
            {actions.map((a) => (
              <button
                key={a.key}
                type="button"
                role="menuitem"
                tabIndex={-1}
                data-key={a.key}
                title={a.title}
                className={['menu-item', a.danger && 'danger', a.separated && 'menu-sep-item'].filter(Boolean).join(' ')}
                onClick={() => run(a)}
              >
                {a.label}
              </button>
            ))}
        </MenuPortal>
      )}
    </>
  );
}
