import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useAppStore } from '../store';
import { displayName } from '../sync';
import { placePopover } from '../ui';
import { runTabAction, tabMenuItems, tabsOf } from './tabMenu';
import { motion, useReducedMotion } from 'motion/react';
import '../ui/page.css';

interface MenuAt {
  path: string;
  x: number;
  y: number;
}

export function TabStrip({ mod }: { mod: string }) {
  const openTabs = useAppStore((s) => s.openTabs);
  const openNotePath = useAppStore((s) => s.openNotePath);
  const openingPath = useAppStore((s) => s.openingPath);
  const virtualTabs = useAppStore((s) => s.virtualTabs);
  const activeVirtual = useAppStore((s) => s.activeVirtualTab);
  const reduceMotion = useReducedMotion();
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  const tabs = tabsOf(openTabs, openNotePath);

  const [bar, setBar] = useState<{ x: number; w: number } | null>(null);
  // Only the strip scrolls to the active tab: scrollIntoView would also shift
  // the clipped header and main column around it. Before paint, so the new
  // tab never shows outside the strip.
  useLayoutEffect(() => {
    const s = strip.current;
    const el = s?.querySelector<HTMLElement>('.tab.active');
    if (!s || !el) return;
    // Boxes, not offsets: offsets round, and a tab a fraction too wide would stay cut.
    const box = s.getBoundingClientRect();
    const tab = el.getBoundingClientRect();
    if (tab.left < box.left) s.scrollLeft -= Math.ceil(box.left - tab.left);
    else if (tab.right > box.right) s.scrollLeft += Math.ceil(tab.right - box.right);
  }, [openNotePath, activeVirtual]);
  // A plain mouse wheel scrolls the overflowing strip sideways.
  useEffect(() => {
    const s = strip.current;
    if (!s) return;
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey || Math.abs(e.deltaY) <= Math.abs(e.deltaX) || s.scrollWidth <= s.clientWidth) return;
      e.preventDefault();
      s.scrollLeft += e.deltaMode === WheelEvent.DOM_DELTA_LINE ? e.deltaY * 16 : e.deltaY;
    };
    s.addEventListener('wheel', onWheel, { passive: false });
    return () => s.removeEventListener('wheel', onWheel);
  }, []);
  // The highlight slides to the active tab; it follows tab widths as they change.
  useLayoutEffect(() => {
    const measure = () => {
      const el = strip.current?.querySelector<HTMLElement>('.tab.active');
      setBar(el ? { x: el.offsetLeft + 8, w: Math.max(0, el.offsetWidth - 16) } : null);
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [openNotePath, openTabs, activeVirtual, virtualTabs]);

  const st = () => useAppStore.getState();
  return (
    <div className="tab-strip">
      <div className="tabs" role="tablist" aria-label="Open files" ref={strip}>
        {tabs.map((p) => {
          const name = displayName(p);
          const active = p === openNotePath && !activeVirtual;
          return (
            <div key={p} role="tab" aria-selected={active} tabIndex={active ? 0 : -1} title={p}
              className={`tab${active ? ' active' : ''}${openingPath === p ? ' opening' : ''}`}
              onClick={() => void st().openNoteByPath(p)}
              onMouseDown={(e) => e.button === 1 && e.preventDefault()}
              onAuxClick={(e) => e.button === 1 && st().closeTab(p)}
              onContextMenu={(e) => {
                e.preventDefault();
                setMenu({ path: p, x: e.clientX, y: e.clientY });
              }}>
              <span className="tab-name">{name}</span>
              <button type="button" className="tab-close" title="Close tab" aria-label={`Close ${name}`}
                onClick={(e) => { e.stopPropagation(); st().closeTab(p); }}>×</button>
            </div>
          );
        })}
        {virtualTabs.map((t) => {
          const active = t.id === activeVirtual;
          return (
            <div key={t.id} role="tab" aria-selected={active} tabIndex={active ? 0 : -1} title={t.kind === 'text' ? t.subtitle : t.title}
              className={`tab tab--virtual${active ? ' active' : ''}`} data-virtual-tab={t.id}
              onClick={() => st().activateVirtualTab(t.id)}
              onMouseDown={(e) => e.button === 1 && e.preventDefault()}
              onAuxClick={(e) => e.button === 1 && st().closeVirtualTab(t.id)}>
              <span className="tab-name">{t.title}</span>
              <button type="button" className="tab-close" title="Close tab" aria-label={`Close ${t.title}`}
                onClick={(e) => { e.stopPropagation(); st().closeVirtualTab(t.id); }}>×</button>
            </div>
          );
        })}
        {/* One transform, which the browser animates itself: a width animated frame by frame lays the strip out
            again on every frame while the note under it opens. The bar is 100px wide, scaled to the tab. */}
        {bar && (
          <motion.span className="tab-highlight" aria-hidden="true" initial={false}
            animate={{ transform: `translateX(${bar.x}px) scaleX(${bar.w / 100})` }}
            transition={reduceMotion ? { duration: 0 } : { type: 'spring', stiffness: 380, damping: 34, mass: 0.9 }} />
        )}
      </div>
      {/* Outside the scrolling list, so it stays in view however many tabs are open. */}
      <button type="button" className="icon-btn new-tab" title={`New note (${mod}N)`} aria-label="New note"
        onClick={() => void st().createNoteIn('')}>
        <svg viewBox="0 0 16 16" aria-hidden="true"><path d="M8 3.5v9M3.5 8h9" /></svg>
      </button>
      {menu && <TabMenu at={menu} tabs={tabs} onClose={() => setMenu(null)} />}
    </div>
  );
}

function TabMenu({ at, tabs, onClose }: { at: MenuAt; tabs: string[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number; maxHeight: number } | null>(null);
  useLayoutEffect(() => {
    const r = ref.current?.getBoundingClientRect();
    setPos(placePopover({ x: at.x, y: at.y }, { width: r?.width ?? 200, height: r?.height ?? 160 },
      { width: window.innerWidth, height: window.innerHeight }));
  }, [at]);
  useEffect(() => {
    const away = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    document.addEventListener('mousedown', away, true);
    document.documentElement.addEventListener('mouseleave', onClose);
    window.addEventListener('blur', onClose);
    window.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('mousedown', away, true);
      document.documentElement.removeEventListener('mouseleave', onClose);
      window.removeEventListener('blur', onClose);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
  const name = displayName(at.path);
  return createPortal(
    <div ref={ref} className="context-menu tab-menu" role="menu" aria-label={`Tab actions for ${name}`} data-no-drag
      style={pos ? { left: pos.left, top: pos.top, maxHeight: pos.maxHeight } : { left: at.x, top: at.y, visibility: 'hidden' }}
      onClick={(e) => e.stopPropagation()}>
      {tabMenuItems(tabs, at.path).map((item) => (
        <button key={item.action} type="button" role="menuitem" className="menu-item" disabled={item.disabled}
          onClick={() => {
            onClose();
            runTabAction(useAppStore.getState(), item.action, at.path);
          }}>
          {item.label}
        </button>
      ))}
    </div>,
    document.body,
  );
}
