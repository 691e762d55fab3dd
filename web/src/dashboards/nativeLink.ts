// The child web view of a link dashboard: measured every frame, shown only
// when nothing covers it, moved only when something changed.
import type { Bounds } from '../ipc';

export const OVERLAY_SELECTOR =
  '[role="menu"], [role="dialog"], [aria-modal="true"], .modal-backdrop, .context-menu, .dashboard-agent-backdrop';

export interface NativeLinkCommands {
  mount(url: string, bounds: Bounds, onLoad: () => void): Promise<string>;
  update(label: string, bounds: Bounds, visible: boolean): Promise<unknown>;
  unmount(label: string): Promise<unknown>;
}

export interface Frame {
  rect: { left: number; top: number; right: number; bottom: number };
  winWidth: number;
  winHeight: number;
  docHidden: boolean;
  overlayOpen: boolean;
}

export function measure(f: Frame): { bounds: Bounds; visible: boolean } {
  const x = Math.max(0, f.rect.left);
  const y = Math.max(0, f.rect.top);
  const width = Math.max(1, Math.min(f.rect.right, f.winWidth) - x);
  const height = Math.max(1, Math.min(f.rect.bottom, f.winHeight) - y);
  const visible = !f.docHidden && !f.overlayOpen && width > 1 && height > 1;
  return { bounds: { x, y, width, height }, visible };
}

export class NativeLinkView {
  label: string | null = null;
  loaded = false;
  failed: string | null = null;
  private busy = false;
  private last: string | null = null;
  private closed = false;

  constructor(
    private readonly url: string,
    private readonly cmds: NativeLinkCommands,
    private readonly onChange: () => void,
  ) {}

  /** One animation frame. */
  tick(f: Frame) {
    if (this.closed || this.failed || this.busy) return;
    const { bounds, visible } = measure(f);
    const shown = visible && this.loaded;
    const key = JSON.stringify([bounds, shown]);
    if (key === this.last) return;
    if (!this.label) {
      if (!visible) return;
      this.busy = true;
      this.last = key;
      this.cmds.mount(this.url, bounds, () => this.onLoad()).then(
        (label) => {
          this.busy = false;
          if (this.closed) {
            void this.cmds.unmount(label).catch((e) => console.warn('[dashboard] link close failed', e));
            return;
          }
          this.label = label;
          // The child stays off-screen until the first update.
          this.last = null;
        },
        (err) => this.fail(err),
      );
      return;
    }
    this.busy = true;
    this.last = key;
    this.cmds.update(this.label, bounds, shown).then(
      () => {
        this.busy = false;
      },
      (err) => this.fail(err),
    );
  }

  private onLoad() {
    if (this.loaded) return;
    this.loaded = true;
    this.last = null; // forces the next update
    this.onChange();
  }

  private fail(err: unknown) {
    this.busy = false;
    this.failed = err instanceof Error ? err.message : String(err);
    this.onChange();
  }

  close() {
    this.closed = true;
    const label = this.label;
    this.label = null;
    if (label) void this.cmds.unmount(label).catch((e) => console.warn('[dashboard] link close failed', e));
  }
}

/** What one animation frame sees of the view's element and the page. */
export function frameOf(el: Element): Frame {
  return {
    rect: el.getBoundingClientRect(), winWidth: window.innerWidth, winHeight: window.innerHeight,
    docHidden: document.hidden, overlayOpen: !!document.querySelector(OVERLAY_SELECTOR),
  };
}

/** Ticks the view on every animation frame; the returned function stops and closes it. */
export function startFrameLoop(el: Element, view: NativeLinkView): () => void {
  let raf = 0;
  const step = () => {
    view.tick(frameOf(el));
    raf = requestAnimationFrame(step);
  };
  raf = requestAnimationFrame(step);
  return () => {
    cancelAnimationFrame(raf);
    view.close();
  };
}
