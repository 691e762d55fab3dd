// Context menus of the sidebar: placed inside the window, submenus to the right
// (or left near the edge), full keyboard use.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export interface MenuItem {
  label: string;
  hint?: ReactNode;
  detail?: string;
  title?: string;
  disabled?: boolean;
  checked?: boolean;
  danger?: boolean;
  onSelect?: () => void;
  submenu?: MenuItem[];
  swatches?: { id: string; label: string; color: string | null; selected?: boolean; onSelect(): void }[];
  separatorBefore?: boolean;
}

const EDGE = 8;

export function placeMenu(x: number, y: number, w: number, h: number, vw: number, vh: number) {
  return {
    left: Math.max(EDGE, Math.min(x, vw - w - EDGE)),
    top: Math.max(EDGE, Math.min(y, vh - h - EDGE)),
  };
}
export function placeSubmenu(row: DOMRect, w: number, h: number, vw: number, vh: number) {
  let left = row.right + 6;
  if (left + w > vw - EDGE) left = row.left - 6 - w;
  const top = Math.max(EDGE, Math.min(row.top - 4, vh - h - EDGE));
  return { left: Math.max(EDGE, left), top };
}

interface Props {
  items: MenuItem[];
  x: number;
  y: number;
  label?: string;
  heading?: string;
  footnote?: string;
  onClose(): void;
  // Set for submenus: placed beside this row; Escape and ArrowLeft go back to it.
  anchor?: DOMRect;
  onBack?(): void;
  focusFirst?: boolean;
}

export function Menu(props: Props) {
  const { items, onClose } = props;
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const [active, setActive] = useState(props.focusFirst === false ? -1 : firstEnabled(items));
  const [sub, setSub] = useState<{ index: number; rect: DOMRect; keyboard: boolean } | null>(null);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const { width, height } = el.getBoundingClientRect();
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    setPos(props.anchor ? placeSubmenu(props.anchor, width, height, vw, vh) : placeMenu(props.x, props.y, width, height, vw, vh));
  }, [props.x, props.y, props.anchor]);

  // Focus goes back where it was when the root menu closes.
  useEffect(() => {
    if (props.anchor) return;
    const before = document.activeElement as HTMLElement | null;
    return () => {
      const now = document.activeElement;
      if (before?.isConnected && (!now || now === document.body || now.closest?.('.tree-menu'))) before.focus();
    };
  }, [props.anchor]);

  useEffect(() => {
    if (props.focusFirst !== false) ref.current?.focus();
  }, [props.focusFirst]);

  useEffect(() => {
    if (props.anchor) return;
    const onDown = (e: PointerEvent) => {
      if (!(e.target as HTMLElement).closest?.('.tree-menu')) onClose();
    };
    const onBlur = () => onClose();
    window.addEventListener('pointerdown', onDown, true);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [onClose, props.anchor]);

  useEffect(() => () => {
    if (leaveTimer.current) clearTimeout(leaveTimer.current);
  }, []);

  const openSub = (i: number, keyboard: boolean) => {
    const row = ref.current?.querySelectorAll<HTMLElement>('[data-menu-row]')[i];
    if (!row) return;
    setSub({ index: i, rect: row.getBoundingClientRect(), keyboard });
  };
  const activate = (i: number, keyboard: boolean) => {
    const it = items[i];
    if (!it || it.disabled) return;
    if (it.submenu || it.swatches) return openSub(i, keyboard);
    onClose();
    it.onSelect?.();
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (sub) {
      // A submenu opened by the pointer leaves the keys here.
      if (e.key !== 'Escape' && e.key !== 'ArrowLeft') return;
      setSub(null);
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    const move = (dir: 1 | -1) => setActive((a) => nextEnabled(items, a, dir));
    switch (e.key) {
      case 'ArrowDown': move(1); break;
      case 'ArrowUp': move(-1); break;
      case 'Home': setActive(firstEnabled(items)); break;
      case 'End': setActive(nextEnabled(items, items.length, -1)); break;
      case 'Tab': onClose(); break;
      case 'Escape': (props.onBack ?? onClose)(); break;
      case 'ArrowLeft': if (props.onBack) props.onBack(); else return; break;
      case 'Enter': case ' ': activate(active, true); break;
      case 'ArrowRight': if (items[active]?.submenu || items[active]?.swatches) activate(active, true); else return; break;
      default: return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  const subItem = sub ? items[sub.index] : null;
  const body = (
    <div ref={ref} role="menu" tabIndex={-1} aria-label={props.label ?? props.heading} className="tree-menu" onKeyDown={onKeyDown}
      style={pos ? { left: pos.left, top: pos.top } : { left: -9999, top: -9999 }}
      onPointerEnter={() => leaveTimer.current && clearTimeout(leaveTimer.current)}
      onPointerLeave={() => {
        if (!props.onBack) return;
        leaveTimer.current = setTimeout(() => props.onBack?.(), 180);
      }}
      onContextMenu={(e) => e.preventDefault()}>
      {props.heading && <div className="tree-menu-heading">{props.heading}</div>}
      {items.map((it, i) => (
        <div key={it.label} className={`tree-menu-row${i === active ? ' active' : ''}${it.danger ? ' danger' : ''}${it.separatorBefore ? ' sep' : ''}`}
          role={it.checked !== undefined ? 'menuitemradio' : 'menuitem'} aria-checked={it.checked} aria-disabled={it.disabled || undefined}
          aria-haspopup={it.submenu || it.swatches ? 'menu' : undefined} aria-expanded={it.submenu || it.swatches ? sub?.index === i : undefined}
          title={it.title} data-menu-row=""
          onPointerEnter={() => {
            setActive(it.disabled ? -1 : i);
            if (it.submenu || it.swatches) {
              if (!it.disabled) openSub(i, false);
            } else setSub(null);
          }}
          onClick={() => activate(i, false)}>
          <span className="tree-menu-check" aria-hidden="true">{it.checked ? '✓' : ''}</span>
          <span className="tree-menu-label">{it.label}{it.detail && <span className="tree-menu-detail">{it.detail}</span>}</span>
          {it.hint !== undefined && <span className="tree-menu-hint">{it.hint}</span>}
          {(it.submenu || it.swatches) && <span className="tree-menu-more" aria-hidden="true">›</span>}
        </div>
      ))}
      {props.footnote && <div className="tree-menu-foot">{props.footnote}</div>}
    </div>
  );
  return (
    <>
      {createPortal(body, document.body)}
      {sub && subItem?.submenu && (
        <Menu items={subItem.submenu} x={0} y={0} anchor={sub.rect} onClose={onClose} focusFirst={sub.keyboard}
          label={subItem.label} onBack={() => {
            setSub(null);
            ref.current?.focus();
          }} />
      )}
      {sub && subItem?.swatches && (
        <Swatches item={subItem} rect={sub.rect} onClose={onClose} keyboard={sub.keyboard} onBack={() => {
          setSub(null);
          ref.current?.focus();
        }} />
      )}
    </>
  );
}

function Swatches({ item, rect, onClose, onBack, keyboard }: { item: MenuItem; rect: DOMRect; onClose(): void; onBack(): void; keyboard: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const [active, setActive] = useState(0);
  const list = item.swatches ?? [];
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const { width, height } = el.getBoundingClientRect();
    setPos(placeSubmenu(rect, width, height, window.innerWidth, window.innerHeight));
    if (keyboard) el.focus();
  }, [rect, keyboard]);
  return createPortal(
    <div ref={ref} role="menu" aria-label={item.label} tabIndex={-1} className="tree-menu tree-swatches"
      style={pos ? { left: pos.left, top: pos.top } : { left: -9999, top: -9999 }}
      onKeyDown={(e) => {
        if (e.key === 'ArrowRight' || e.key === 'ArrowDown') setActive((a) => (a + 1) % list.length);
        else if (e.key === 'ArrowLeft' && active > 0) setActive((a) => a - 1);
        else if (e.key === 'ArrowUp') setActive((a) => (a - 1 + list.length) % list.length);
        else if (e.key === 'Escape' || e.key === 'ArrowLeft') onBack();
        else if (e.key === 'Tab') onClose();
        else if (e.key === 'Enter' || e.key === ' ') {
          onClose();
          list[active]?.onSelect();
        } else return;
        e.preventDefault();
        e.stopPropagation();
      }}>
      {list.map((s, i) => (
        <button key={s.id} type="button" role="menuitemradio" aria-checked={!!s.selected} title={s.label} aria-label={s.label}
          className={`tree-swatch${s.color ? '' : ' clear'}${i === active ? ' active' : ''}`}
          style={s.color ? { background: s.color } : undefined}
          onPointerEnter={() => setActive(i)}
          onClick={() => {
            onClose();
            s.onSelect();
          }} />
      ))}
    </div>,
    document.body,
  );
}

function firstEnabled(items: MenuItem[]) {
  return nextEnabled(items, -1, 1);
}
function nextEnabled(items: MenuItem[], from: number, dir: 1 | -1) {
  const n = items.length;
  for (let k = 1; k <= n; k++) {
    const i = (((from + dir * k) % n) + n) % n;
    if (!items[i].disabled) return i;
  }
  return -1;
}
