// Full-screen image viewer: wheel zoom about the pointer, drag to pan,
// backdrop click or Escape to close. One at a time.
import { clampZoom, zoomKey, ZOOM_STEP } from './limits';

let closeCurrent: (() => void) | null = null;

export function openImageLightbox(src: string, alt?: string): () => void {
  closeCurrent?.();
  const root = document.createElement('div');
  root.className = 'image-lightbox';
  root.setAttribute('role', 'dialog');
  root.setAttribute('aria-modal', 'true');
  root.setAttribute('aria-label', alt || 'Image');
  root.tabIndex = -1;
  const img = document.createElement('img');
  img.src = src;
  img.alt = alt ?? '';
  img.draggable = false;
  root.append(img);

  let zoom = 1;
  let x = 0;
  let y = 0;
  const paint = () => {
    img.style.transform = `translate(${x}px, ${y}px) scale(${zoom})`;
  };
  // Zooms to `next` keeping the point (px, py), relative to the centre, in place.
  const zoomTo = (next: number, px = 0, py = 0) => {
    const z = clampZoom(next);
    const k = z / zoom;
    x = px - (px - x) * k;
    y = py - (py - y) * k;
    zoom = z;
    paint();
  };

  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const r = root.getBoundingClientRect();
    zoomTo(zoom * Math.exp(-e.deltaY * 0.002), e.clientX - (r.left + r.width / 2), e.clientY - (r.top + r.height / 2));
  };
  let press: { x: number; y: number; ox: number; oy: number; moved: boolean } | null = null;
  let dragged = false;
  const onDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    press = { x: e.clientX, y: e.clientY, ox: x, oy: y, moved: false };
    dragged = false;
  };
  const onMove = (e: PointerEvent) => {
    if (!press) return;
    const dx = e.clientX - press.x;
    const dy = e.clientY - press.y;
    if (!press.moved && Math.hypot(dx, dy) > 3) {
      press.moved = true;
      root.classList.add('is-panning');
    }
    if (press.moved) {
      x = press.ox + dx;
      y = press.oy + dy;
      paint();
    }
  };
  const onUp = () => {
    dragged = !!press?.moved;
    press = null;
    root.classList.remove('is-panning');
  };
  const onClick = (e: MouseEvent) => {
    if (e.target === root && !dragged) close();
    dragged = false;
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
      return;
    }
    const k = zoomKey(e);
    if (!k) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (k === 'reset') {
      zoom = 1;
      x = y = 0;
      paint();
    } else zoomTo(k === 'in' ? zoom * ZOOM_STEP : zoom / ZOOM_STEP);
  };

  root.addEventListener('wheel', onWheel, { passive: false });
  root.addEventListener('pointerdown', onDown);
  window.addEventListener('pointermove', onMove);
  window.addEventListener('pointerup', onUp);
  root.addEventListener('click', onClick);
  window.addEventListener('keydown', onKey, true);

  const previous = document.activeElement as HTMLElement | null;
  function close() {
    if (closeCurrent !== close) return;
    closeCurrent = null;
    window.removeEventListener('pointermove', onMove);
    window.removeEventListener('pointerup', onUp);
    window.removeEventListener('keydown', onKey, true);
    root.remove();
    previous?.focus?.();
  }
  closeCurrent = close;
  paint();
  document.body.append(root);
  root.focus();
  return close;
}
