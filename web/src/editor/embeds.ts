// Embeds in the live preview: pictures (resizable), PDFs, players, the first
// rows of a CSV file and a chip for any other file.
import { WidgetType, type EditorView } from '@codemirror/view';
import { fileStat, onFilesChanged, readBinaryFile } from '../ipc';
import { coordinator, viewerOf, scopes } from '../sync';
import { openImageLightbox, parseDelimited } from '../previews';

export const RESIZE_EVENT = 'input.resize';
export const MIN_WIDTH = 32;
export const MAX_WIDTH = 4000;
export const CSV_ROWS = 200;
export const CSV_COLS = 50;
export const WANT_GIVE_UP_MS = 90_000;

export interface AltSize {
  alt: string;
  width: number | null;
  /** Offsets of the size digits ("|" through the last digit) inside the alt text. */
  digits: { from: number; to: number } | null;
}

/** "caption|300" or "caption|300x200" carries a display width of 300. */
export function parseAlt(alt: string): AltSize {
  const m = /\|\s*(\d{1,5})(?:x(\d{1,5}))?\s*$/.exec(alt);
  if (!m || Number(m[1]) <= 0) return { alt: alt.trim(), width: null, digits: null };
  return { alt: alt.slice(0, m.index).trim(), width: Number(m[1]), digits: { from: m.index, to: alt.length } };
}

const PASS = /^(?:https?|data|blob|asset|mailto|quill):/i;
/** The vault path a URL names, or null (outside URLs, empty, or climbing out). */
export function vaultTarget(url: string): string | null {
  if (PASS.test(url.trim())) return null;
  let t = url.trim().split(/[?#]/)[0];
  while (t.startsWith('/') || t.startsWith('./')) t = t.startsWith('/') ? t.slice(1) : t.slice(2);
  try {
    t = decodeURI(t);
  } catch {
    /* keep as written */
  }
  if (!t || t.split('/').includes('..')) return null;
  return t;
}

export function fileNameOf(url: string, alt: string): string {
  const clean = url.split(/[?#]/)[0];
  const last = clean.split(/[/\\]/).pop() ?? '';
  return last || alt || 'file';
}

export const clampWidth = (w: number) => Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(w)));

/** The alt text with the new width written in (digits replaced, or "|{width}" appended). */
export function altWithWidth(alt: string, width: number): string {
  const { digits } = parseAlt(alt);
  const w = clampWidth(width);
  return digits ? `${alt.slice(0, digits.from)}|${w}` : `${alt}|${w}`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes >= 1024 * 1024) {
    const mb = bytes / (1024 * 1024);
    return `${mb >= 10 ? Math.round(mb) : mb.toFixed(1)} MB`;
  }
  return `${Math.round(bytes / 1024)} KB`;
}

const el = <K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};

/** Rewrites the image syntax at `pos` to carry `width`; false when nothing could be written. */
export function writeImageWidth(view: EditorView, pos: number, width: number): boolean {
  if (view.state.readOnly) return false;
  const line = view.state.doc.lineAt(pos);
  const rel = pos - line.from;
  const re = /!\[([^\]]*)\]\(/g;
  let m: RegExpExecArray | null;
  let hit: RegExpExecArray | null = null;
  while ((m = re.exec(line.text))) {
    if (m.index <= rel) hit = m;
    else break;
  }
  hit ??= /!\[([^\]]*)\]\(/.exec(line.text);
  if (!hit) return false;
  const alt = hit[1];
  const next = altWithWidth(alt, width);
  if (next === alt) return false;
  const from = line.from + hit.index + 2;
  view.dispatch({ changes: { from, to: from + alt.length, insert: next }, userEvent: RESIZE_EVENT });
  return true;
}

export class ImageWidget extends WidgetType {
  constructor(
    readonly url: string,
    readonly src: string,
    readonly alt: string,
    readonly editable: boolean,
  ) {
    super();
  }
  eq(o: ImageWidget) {
    return o.src === this.src && o.alt === this.alt && o.editable === this.editable;
  }
  toDOM(view: EditorView) {
    const { alt, width } = parseAlt(this.alt);
    const wrap = el('span', 'cm-md-img-wrap');
    const img = el('img', 'cm-md-img');
    img.alt = alt;
    img.draggable = false;
    if (width) img.style.width = `${width}px`;
    wrap.append(img);
    const cleanup: (() => void)[] = [];
    (wrap as unknown as { cmCleanup: () => void }).cmCleanup = () => cleanup.splice(0).forEach((f) => f());
    let pending: HTMLElement | null = null;
    let waiting = false;
    const target = vaultTarget(this.url);
    const reload = () => {
      const sep = this.src.includes('?') ? '&' : '?';
      img.src = `${this.src}${sep}v=${Date.now()}`;
    };
    const stopWaiting = () => {
      waiting = false;
      cleanup.splice(0).forEach((f) => f());
      (wrap as unknown as { cmCleanup: () => void }).cmCleanup = () => cleanup.splice(0).forEach((f) => f());
    };
    img.addEventListener('load', () => {
      img.hidden = false;
      pending?.remove();
      pending = null;
      stopWaiting();
    });
    img.addEventListener('error', () => {
      img.hidden = true;
      if (!pending) {
        pending = el('span', 'cm-md-img-pending');
        pending.setAttribute('role', 'img');
        pending.setAttribute('aria-label', alt || 'Image');
        wrap.append(pending);
      }
      if (waiting) return;
      waiting = true;
      const c = coordinator();
      const wants = !!target && (c.syncsAttachments?.() ?? false);
      pending.textContent = wants ? 'Downloading image…' : 'Image could not be loaded';
      if (target) {
        // A file that appears later (a download, a copy on disk) reloads the picture.
        let unlisten: (() => void) | null = null;
        let dropped = false;
        onFilesChanged((changes) => {
          if (changes.some((ch) => ch.path === target)) reload();
        })
          .then((u) => (dropped ? u() : (unlisten = u)))
          .catch(() => {});
        cleanup.push(() => {
          dropped = true;
          unlisten?.();
        });
      }
      if (wants && target) {
        cleanup.push(c.onAttachmentArrived?.((p) => p === target && reload()) ?? (() => {}));
        cleanup.push(c.wantAttachment?.(target) ?? (() => {}));
        const t = setTimeout(() => pending && (pending.textContent = 'Image not on this device yet'), WANT_GIVE_UP_MS);
        cleanup.push(() => clearTimeout(t));
      }
    });
    img.src = this.src;
    img.addEventListener('click', (e) => {
      if (e.detail > 1 || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
      openImageLightbox(img.currentSrc || img.src, alt);
    });
    if (this.editable) {
      const handle = el('span', 'cm-md-img-handle');
      handle.title = 'Drag to resize';
      handle.setAttribute('aria-label', 'Drag to resize');
      wrap.append(handle);
      handle.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.stopPropagation();
        const startX = e.clientX;
        const before = img.style.width;
        const start = img.getBoundingClientRect().width || width || MIN_WIDTH;
        const limit = Math.max(MIN_WIDTH, view.contentDOM.clientWidth || MAX_WIDTH);
        let current = start;
        wrap.classList.add('cm-md-img-resizing');
        handle.setPointerCapture?.(e.pointerId);
        const move = (ev: PointerEvent) => {
          current = Math.min(limit, Math.max(MIN_WIDTH, start + ev.clientX - startX));
          img.style.width = `${current}px`;
        };
        const end = (ev: PointerEvent) => {
          handle.removeEventListener('pointermove', move);
          handle.removeEventListener('pointerup', end);
          handle.removeEventListener('pointercancel', end);
          wrap.classList.remove('cm-md-img-resizing');
          const cancelled = ev.type === 'pointercancel';
          const changed = Math.round(current) !== Math.round(start);
          if (cancelled || !changed || !writeImageWidth(view, view.posAtDOM(wrap), current)) img.style.width = before;
        };
        handle.addEventListener('pointermove', move);
        handle.addEventListener('pointerup', end);
        handle.addEventListener('pointercancel', end);
      });
    }
    return wrap;
  }
  destroy(dom: HTMLElement) {
    (dom as unknown as { cmCleanup?: () => void }).cmCleanup?.();
  }
  ignoreEvent() {
    return true;
  }
}

class FrameWidget extends WidgetType {
  constructor(
    readonly kind: 'pdf' | 'audio' | 'video',
    readonly src: string,
    readonly title: string,
  ) {
    super();
  }
  eq(o: FrameWidget) {
    return o.kind === this.kind && o.src === this.src && o.title === this.title;
  }
  toDOM() {
    if (this.kind === 'pdf') {
      const box = el('span', 'cm-md-pdf');
      const frame = el('iframe', 'cm-md-pdf-frame');
      frame.src = this.src;
      frame.title = this.title || 'PDF';
      box.append(frame);
      return box;
    }
    const media = el(this.kind, this.kind === 'audio' ? 'cm-md-audio' : 'cm-md-video');
    media.controls = true;
    if (this.kind === 'video') media.preload = 'metadata';
    media.title = this.title;
    media.src = this.src;
    return media;
  }
  ignoreEvent() {
    return true;
  }
}

class CsvWidget extends WidgetType {
  constructor(
    readonly path: string,
    readonly name: string,
  ) {
    super();
  }
  eq(o: CsvWidget) {
    return o.path === this.path;
  }
  toDOM() {
    const box = el('div', 'cm-md-csv');
    box.append(el('div', 'cm-md-csv-caption', this.name));
    const body = el('div', 'cm-md-csv-body', 'Loading…');
    box.append(body);
    const epoch = scopes.currentEpoch();
    Promise.resolve()
      .then(() => readBinaryFile(this.path, epoch))
      .then((bytes) => {
        const text = new TextDecoder().decode(bytes);
        const t = parseDelimited(text, /\.tsv$/i.test(this.path) ? '\t' : ',', CSV_ROWS + 1, CSV_COLS);
        body.replaceChildren();
        if (!t.rows.length) {
          body.textContent = 'Empty file';
          return;
        }
        const table = el('table');
        const [head, ...rest] = t.rows.slice(0, CSV_ROWS);
        const tr = el('tr');
        head.forEach((c) => tr.append(el('th', '', c)));
        table.append(el('thead'), el('tbody'));
        table.tHead!.append(tr);
        for (const r of rest) {
          const row = el('tr');
          r.forEach((c) => row.append(el('td', '', c)));
          table.tBodies[0].append(row);
        }
        body.append(table);
        const dropped = t.rows.length > CSV_ROWS || t.totalCols > CSV_COLS || t.truncated;
        if (dropped) body.append(el('div', 'cm-md-csv-more', `Showing the first ${Math.min(CSV_ROWS, t.rows.length)} rows — open the file for the rest`));
      })
      .catch(() => (body.textContent = `Can't read ${this.path}`));
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

class FileChip extends WidgetType {
  constructor(
    readonly path: string | null,
    readonly name: string,
  ) {
    super();
  }
  eq(o: FileChip) {
    return o.path === this.path && o.name === this.name;
  }
  toDOM() {
    const chip = el('button', 'cm-md-file-chip');
    chip.type = 'button';
    chip.append(el('span', 'cm-md-file-name', this.name));
    const size = el('span', 'cm-md-file-size');
    chip.append(size);
    const missing = () => {
      size.textContent = 'missing';
      chip.classList.add('is-missing');
    };
    if (this.path) {
      const epoch = scopes.currentEpoch();
      Promise.resolve()
        .then(() => fileStat(this.path!, epoch))
        .then((s) => (size.textContent = sizeText(s.size)))
        .catch(missing);
    } else missing();
    const open = () => {
      if (this.path) window.dispatchEvent(new CustomEvent('pelmar:open-file', { detail: this.path }));
    };
    chip.addEventListener('click', open);
    chip.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        open();
      }
    });
    return chip;
  }
  ignoreEvent() {
    return true;
  }
}

/** The widget for an embed of `url`, by the viewer kind of its file type. */
export function embedWidgetFor(url: string, src: string, alt: string, editable: boolean): WidgetType {
  const clean = url.split(/[?#]/)[0];
  const kind = viewerOf(clean);
  const name = fileNameOf(url, parseAlt(alt).alt);
  const target = vaultTarget(url);
  if (kind === 'image') return new ImageWidget(url, src, alt, editable);
  if (kind === 'pdf') return new FrameWidget('pdf', src, parseAlt(alt).alt);
  if (kind === 'video' || kind === 'audio') return new FrameWidget(kind, src, name);
  if (kind === 'csv') return target ? new CsvWidget(target, name) : new FileChip(null, name);
  return new FileChip(target, name);
}
