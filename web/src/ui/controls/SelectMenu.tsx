// Single-choice menu behind a trigger button (roles, property types, ...).
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { MenuPortal } from './MenuPortal';
import { placePopover, type Placement } from '../format';
import { menuItems, triggerKeyHandler, useMeasuredPlacement, useMenuDismiss, viewport } from './useMenu';
import './controls.css';

export interface SelectOption<V extends string = string> {
  value: V;
  label: string;
  hint?: string;
}

export interface SelectMenuProps<V extends string = string> {
  value: V;
  options: readonly SelectOption<V>[];
  onSelect: (value: V) => void;
  disabled?: boolean;
  ariaLabel?: string;
  triggerClassName?: string;
  menuClassName?: string;
  triggerContent?: ReactNode;
  caret?: boolean;
  direction?: 'auto' | 'down';
}

const GAP = 6;
const MARGIN = 8;

export function placeSelectMenu(
  trigger: DOMRect, size: { width: number; height: number }, direction: 'auto' | 'down', view = viewport(),
): Placement {
  if (direction === 'down') {
    return {
      left: Math.max(MARGIN, Math.min(trigger.left, view.width - size.width - MARGIN)),
      top: trigger.bottom + GAP,
      maxHeight: Math.max(0, view.height - trigger.bottom - GAP - MARGIN),
    };
  }
  return placePopover(
    { x: trigger.right - size.width, y: trigger.bottom + GAP, flipY: trigger.top - GAP }, size, view, MARGIN,
  );
}

export function SelectMenu<V extends string = string>({
  value, options, onSelect, disabled, ariaLabel, triggerClassName, menuClassName, triggerContent, caret = true,
  direction = 'auto',
}: SelectMenuProps<V>) {
  const [open, setOpen] = useState(false);
  const [fromKeyboard, setFromKeyboard] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useMenuDismiss(open, trigger, menu, close);
  const at = useMeasuredPlacement(open, menu, (size) =>
    placeSelectMenu(trigger.current!.getBoundingClientRect(), size, direction));

  useEffect(() => {
    if (!open || !at || !fromKeyboard) return;
    const items = menuItems(menu.current);
    (items.find((el) => el.getAttribute('aria-checked') === 'true') ?? items[0])?.focus();
  }, [open, at, fromKeyboard]);

  const selected = options.find((o) => o.value === value);
  const closeToTrigger = () => {
    setOpen(false);
    trigger.current?.focus();
  };
  const choose = (v: V) => {
    closeToTrigger();
    if (v !== value) onSelect(v);
  };

  const onTriggerKey = triggerKeyHandler({ disabled, open, openKeys: ['Enter', ' ', 'ArrowDown', 'ArrowUp'], toggle: false, setOpen, setFromKeyboard });
  return (
    <>
      <button
        ref={trigger}
        type="button"
        className={triggerClassName ?? 'select-trigger'}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={ariaLabel}
        disabled={disabled}
        onKeyDown={onTriggerKey}
        onClick={(e) => {
          e.stopPropagation();
          setFromKeyboard(false);
          setOpen((o) => !o);
        }}
      >
        <span className="select-trigger-label">{triggerContent ?? selected?.label ?? value}</span>
        {caret && <span className="select-caret" aria-hidden="true">▾</span>}
      </button>
      {open && (
        <MenuPortal
          menuRef={menu}
          ariaLabel={ariaLabel}
          className={`context-menu role-menu menu-portal${menuClassName ? ' ' + menuClassName : ''}`}
          at={at}
          onDismiss={closeToTrigger}
          onActivate={(el) => {
            const opt = options.find((o) => o.value === el.dataset.value);
            if (opt) choose(opt.value);
            return !!opt;
          }}
        >
            {options.map((o) => (
              <button
                key={o.value}
                type="button"
                role="menuitemradio"
                aria-checked={o.value === value}
                data-value={o.value}
                tabIndex={-1}
                className={o.value === value ? 'menu-item role-menu-item selected' : 'menu-item role-menu-item'}
                onClick={() => choose(o.value)}
              >
                <span className="menu-tick" aria-hidden="true">{o.value === value ? '✓' : ''}</span>
                <span className="menu-item-text">
                  <span className="menu-item-label">{o.label}</span>
                  {o.hint && <span className="menu-item-hint">{o.hint}</span>}
                </span>
              </button>
            ))}
        </MenuPortal>
      )}
    </>
  );
}
