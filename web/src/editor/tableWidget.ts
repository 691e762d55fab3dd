// The editable grid shown for a pipe table. A cell edit writes only that
// cell's span, after reading the table again from the live document.
import { WidgetType, type EditorView } from '@codemirror/view';
import type { ChangeSpec } from '@codemirror/state';
import { openUrl } from '../ipc';
import { placePopover } from '../ui';
import {
  deleteColumn, deleteRow, findTable, insertColumnAfter, insertRowAfter, parseTableAt, setAlign, setCell, shownCellText, sortChanges,
  TABLE_EVENT, type Table,
} from './tables';
import { Text } from '@codemirror/state';

export const TABLE_MOVED = 'This table moved while you were typing; the edit was not saved.';
export const TABLE_CHANGED = 'Changed by someone else while you were typing.';
const NOTE_MS = 4000;
const OPENABLE = /^(https?:|mailto:)/i;

const el = <K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};

/** Inline Markdown of a cell as DOM: emphasis, strike, code, links, wikilinks, escapes. */
export function renderInline(raw: string): DocumentFragment {
  const out = document.createDocumentFragment();
  const re = /\\([\\`*_{}[\]()#+\-.!|~])|\[\[([^\]\n]+)\]\]|`([^`]+)`|\*\*(.+?)\*\*|__(.+?)__|~~(.+?)~~|\*([^*]+)\*|_([^_]+)_|\[([^\]]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/g;
  let last = 0;
  for (const m of raw.matchAll(re)) {
    if (m.index! > last) out.append(raw.slice(last, m.index));
    last = m.index! + m[0].length;
    if (m[1] !== undefined) out.append(m[1]);
    else if (m[2] !== undefined) {
      const inner = m[2];
      const bar = inner.indexOf('|');
      const target = inner.split('|')[0].split('#')[0].trim();
      let label: string;
      if (bar >= 0) label = inner.slice(bar + 1);
      else {
        const hash = inner.indexOf('#');
        label = hash >= 0 ? `${inner.slice(0, hash).trim()} > ${inner.slice(hash + 1).trim()}` : inner;
      }
      const w = el('span', 'cm-wikilink', label);
      w.dataset.target = target;
      out.append(w);
    } else if (m[3] !== undefined) out.append(el('code', '', m[3]));
    else if (m[4] !== undefined || m[5] !== undefined) {
      const s = el('strong');
      s.append(renderInline(m[4] ?? m[5]));
      out.append(s);
    } else if (m[6] !== undefined) {
      const s = el('del');
      s.append(renderInline(m[6]));
      out.append(s);
    } else if (m[7] !== undefined || m[8] !== undefined) {
      const s = el('em');
      s.append(renderInline(m[7] ?? m[8]));
      out.append(s);
    } else {
      const a = el('span', 'cm-md-link');
      a.append(renderInline(m[9] ?? ''));
      if (OPENABLE.test(m[10] ?? '')) a.dataset.href = m[10];
      out.append(a);
    }
  }
  if (last < raw.length) out.append(raw.slice(last));
  return out;
}

interface Editing {
  row: number;
  col: number;
  input: HTMLInputElement;
  startRaw: string;
}

class TableView {
  readonly dom = el('div', 'cm-md-table cm-block-inset');
  private grid = el('table');
  private note = el('div', 'cm-md-table-note');
  private editing: Editing | null = null;
  private table: Table;
  private noteTimer: ReturnType<typeof setTimeout> | null = null;
  private menu: HTMLElement | null = null;

  constructor(
    private view: EditorView,
    public w: TableWidget,
  ) {
    this.table = parseTableAt(Text.of(w.source.split('\n')), 0, w.source.length)!;
    this.note.setAttribute('role', 'status');
    this.note.hidden = true;
    this.dom.append(this.grid);
    if (!w.readOnly) {
      const addCol = el('button', 'cm-md-table-add-col', '+');
      addCol.type = 'button';
      addCol.setAttribute('aria-label', 'Add column');
      addCol.addEventListener('mousedown', (e) => e.preventDefault());
      addCol.addEventListener('click', () => this.structure((t) => insertColumnAfter(t, t.columns - 1)));
      const addRow = el('button', 'cm-md-table-add-row', '+');
      addRow.type = 'button';
      addRow.setAttribute('aria-label', 'Add row');
      addRow.addEventListener('mousedown', (e) => e.preventDefault());
      addRow.addEventListener('click', () => {
        const rows = this.table.rows.length;
        if (this.structure((t) => insertRowAfter(t, t.rows.length))) this.open(rows + 1, 0);
      });
      this.dom.append(addCol, addRow);
    }
    this.dom.append(this.note);
    this.grid.addEventListener('mousedown', (e) => this.onPress(e));
    this.grid.addEventListener('contextmenu', (e) => this.onMenu(e));
    this.render();
  }

  update(w: TableWidget) {
    this.w = w;
    const next = parseTableAt(Text.of(w.source.split('\n')), 0, w.source.length);
    if (next) this.table = next;
    this.render();
  }

  private rowsOf(t: Table) {
    return [t.header, ...t.rows];
  }

  // Patched in place, so an open cell's input never leaves the page (that would blur it).
  private render() {
    const t = this.table;
    const keep = this.editing;
    const head = this.grid.tHead ?? this.grid.createTHead();
    const body = this.grid.tBodies[0] ?? this.grid.createTBody();
    const all = this.rowsOf(t);
    all.forEach((r, ri) => {
      const section = ri === 0 ? head : body;
      const idx = ri === 0 ? 0 : ri - 1;
      const tr = section.rows[idx] ?? section.appendChild(el('tr'));
      for (let c = 0; c < t.columns; c++) {
        const tag = ri === 0 ? 'TH' : 'TD';
        let cell = tr.cells[c] as HTMLTableCellElement | undefined;
        if (!cell || cell.tagName !== tag) {
          const fresh = el(ri === 0 ? 'th' : 'td');
          if (cell) cell.replaceWith(fresh);
          else tr.append(fresh);
          cell = fresh;
        }
        cell.dataset.row = String(ri);
        cell.dataset.col = String(c);
        cell.style.textAlign = t.aligns[c] ?? '';
        if (keep && keep.row === ri && keep.col === c) {
          if (keep.input.parentElement !== cell) cell.replaceChildren(keep.input);
        } else cell.replaceChildren(renderInline(r.cells[c]?.raw ?? ''));
      }
      while (tr.cells.length > t.columns) tr.deleteCell(tr.cells.length - 1);
    });
    while (head.rows.length > 1) head.deleteRow(head.rows.length - 1);
    while (body.rows.length > all.length - 1) body.deleteRow(body.rows.length - 1);
  }

  private showNote(text: string) {
    this.note.textContent = text;
    this.note.hidden = false;
    if (this.noteTimer) clearTimeout(this.noteTimer);
    this.noteTimer = setTimeout(() => (this.note.hidden = true), NOTE_MS);
  }

  /** The table at this widget's place in the live document. */
  private live(): Table | null {
    if (!this.dom.isConnected) return null;
    let pos: number;
    try {
      pos = this.view.posAtDOM(this.dom);
    } catch {
      return null;
    }
    const t = findTable(this.view.state, Math.min(pos + 1, this.view.state.doc.length));
    return t && t.from <= pos + 1 && t.from >= pos - 1 ? t : (findTable(this.view.state, pos) ?? null);
  }

  private dispatch(changes: ChangeSpec[]) {
    if (!changes.length || this.view.state.readOnly) return false;
    this.view.dispatch({ changes: sortChanges(changes), userEvent: TABLE_EVENT, scrollIntoView: false });
    return true;
  }

  private structure(build: (t: Table) => ChangeSpec[]) {
    if (this.editing && !this.commit()) return false;
    const t = this.live();
    if (!t) {
      this.showNote(TABLE_MOVED);
      return false;
    }
    return this.dispatch(build(t));
  }

  private onPress(e: MouseEvent) {
    if (e.button !== 0) return;
    const target = e.target as HTMLElement;
    const link = target.closest('.cm-md-link') as HTMLElement | null;
    if (link?.dataset.href) {
      e.preventDefault();
      void openUrl(link.dataset.href).catch(() => {});
      return;
    }
    const wiki = target.closest('.cm-wikilink') as HTMLElement | null;
    if (wiki?.dataset.target) {
      e.preventDefault();
      this.w.onNavigate?.(wiki.dataset.target);
      return;
    }
    if (this.w.readOnly || target.closest('input')) return;
    const cell = target.closest('td, th') as HTMLElement | null;
    if (!cell) return;
    e.preventDefault();
    const row = Number(cell.dataset.row);
    const col = Number(cell.dataset.col);
    const raw = this.rowsOf(this.table)[row]?.cells[col]?.raw ?? '';
    let caret = raw.length;
    const plain = shownCellText(raw) === raw && cell.textContent === raw;
    const doc = document as Document & { caretRangeFromPoint?: (x: number, y: number) => Range | null };
    if (plain && doc.caretRangeFromPoint) {
      const r = doc.caretRangeFromPoint(e.clientX, e.clientY);
      if (r && cell.contains(r.startContainer)) caret = r.startOffset;
    }
    this.open(row, col, caret);
  }

  open(row: number, col: number, caret?: number) {
    if (this.editing && !(this.editing.row === row && this.editing.col === col) && !this.commit()) return;
    const raw = this.rowsOf(this.table)[row]?.cells[col]?.raw ?? '';
    const input = el('input', 'cm-md-cell-input');
    input.value = raw;
    input.setAttribute('aria-label', `Row ${row + 1}, column ${col + 1}`);
    this.editing = { row, col, input, startRaw: raw };
    input.addEventListener('keydown', (e) => this.onKey(e));
    // Leaving the cell commits, outside any editor update that may be running.
    input.addEventListener('blur', () =>
      queueMicrotask(() => {
        if (this.editing?.input === input && document.activeElement !== input) this.commit(true);
      }),
    );
    this.render();
    input.focus();
    const at = caret ?? raw.length;
    input.setSelectionRange(at, at);
  }

  /** Writes the open cell; false when the edit was refused (the input stays open). */
  commit(close = true): boolean {
    const ed = this.editing;
    if (!ed) return true;
    const t = this.live();
    if (!t) {
      this.showNote(TABLE_MOVED);
      this.editing = null;
      this.render();
      return true;
    }
    const current = this.rowsOf(t)[ed.row]?.cells[ed.col]?.raw ?? '';
    if (current !== ed.startRaw) {
      // Someone changed this cell meanwhile: nothing is overwritten; the next commit writes.
      ed.startRaw = current;
      this.showNote(TABLE_CHANGED);
      if (close) queueMicrotask(() => ed.input.isConnected && ed.input.focus());
      return false;
    }
    if (close) this.editing = null;
    const changes = setCell(t, ed.row, ed.col, ed.input.value);
    if (!this.dispatch(changes) && close) this.render();
    return true;
  }

  private leave(before: boolean) {
    const t = this.live();
    this.editing = null;
    this.render();
    if (!t) return;
    const doc = this.view.state.doc;
    const at = before ? Math.max(0, t.from - 1) : Math.min(doc.length, t.to + 1);
    this.view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
    this.view.focus();
  }

  private onKey(e: KeyboardEvent) {
    const ed = this.editing;
    if (!ed) return;
    const rows = this.table.rows.length + 1;
    const cols = this.table.columns;
    const go = (row: number, col: number) => {
      if (!this.commit()) return;
      this.open(row, col);
    };
    if (e.key === 'Escape') {
      e.preventDefault();
      this.editing = null;
      this.render();
      this.view.focus();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (ed.row === rows - 1) {
        if (!this.commit()) return;
        if (this.structure((t) => insertRowAfter(t, t.rows.length))) this.open(rows, ed.col);
      } else go(ed.row + 1, ed.col);
    } else if (e.key === 'Tab') {
      e.preventDefault();
      const idx = (ed.row * cols + ed.col + (e.shiftKey ? -1 : 1) + rows * cols) % (rows * cols);
      go(Math.floor(idx / cols), idx % cols);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (ed.row === 0) {
        if (this.commit()) this.leave(true);
      } else go(ed.row - 1, ed.col);
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (ed.row === rows - 1) {
        if (this.commit()) this.leave(false);
      } else go(ed.row + 1, ed.col);
    }
  }

  private onMenu(e: MouseEvent) {
    if (this.w.readOnly) return;
    const cell = (e.target as HTMLElement).closest('td, th') as HTMLElement | null;
    if (!cell) return;
    e.preventDefault();
    const row = Number(cell.dataset.row);
    const col = Number(cell.dataset.col);
    const items: [string, boolean, (t: Table) => ChangeSpec[]][] = [
      ['Insert row above', row === 0, (t) => insertRowAfter(t, row - 1 <= 0 ? -1 : row - 1)],
      ['Insert row below', false, (t) => insertRowAfter(t, row)],
      ['Insert column left', false, (t) => insertColumnAfter(t, col - 1)],
      ['Insert column right', false, (t) => insertColumnAfter(t, col)],
      ['Delete row', row === 0, (t) => deleteRow(t, row)],
      ['Delete column', this.table.columns <= 1, (t) => deleteColumn(t, col)],
      ['Align left', false, (t) => setAlign(t, col, 'left')],
      ['Align center', false, (t) => setAlign(t, col, 'center')],
      ['Align right', false, (t) => setAlign(t, col, 'right')],
    ];
    this.closeMenu();
    const menu = el('div', 'context-menu cm-md-table-menu');
    menu.setAttribute('role', 'menu');
    for (const [label, disabled, build] of items) {
      const b = el('button', 'menu-item', label);
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.disabled = disabled;
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        this.closeMenu();
        this.structure(build);
      });
      menu.append(b);
    }
    menu.style.visibility = 'hidden';
    document.body.append(menu);
    const size = menu.getBoundingClientRect();
    const at = placePopover({ x: e.clientX, y: e.clientY }, { width: size.width, height: size.height }, { width: window.innerWidth, height: window.innerHeight });
    Object.assign(menu.style, { position: 'fixed', left: `${at.left}px`, top: `${at.top}px`, maxHeight: `${at.maxHeight}px`, visibility: '' });
    this.menu = menu;
    const close = (ev: Event) => {
      if (ev.type === 'mousedown' && menu.contains(ev.target as Node)) return;
      this.closeMenu();
    };
    setTimeout(() => {
      window.addEventListener('mousedown', close, true);
      window.addEventListener('blur', close);
    });
    this.menuOff = () => {
      window.removeEventListener('mousedown', close, true);
      window.removeEventListener('blur', close);
    };
  }
  private menuOff: (() => void) | null = null;
  closeMenu() {
    this.menu?.remove();
    this.menu = null;
    this.menuOff?.();
    this.menuOff = null;
  }

  destroy() {
    this.closeMenu();
    if (this.editing) this.commit();
  }
}

export class TableWidget extends WidgetType {
  constructor(
    readonly source: string,
    readonly readOnly: boolean,
    readonly from: number,
    readonly onNavigate?: (target: string) => void,
  ) {
    super();
  }
  eq(o: TableWidget) {
    return o.source === this.source && o.readOnly === this.readOnly;
  }
  toDOM(view: EditorView) {
    const tv = new TableView(view, this);
    (tv.dom as unknown as { cmTable: TableView }).cmTable = tv;
    return tv.dom;
  }
  updateDOM(dom: HTMLElement, _view: EditorView) {
    const tv = (dom as unknown as { cmTable?: TableView }).cmTable;
    if (!tv || this.readOnly !== tv.w.readOnly) return false;
    tv.update(this);
    return true;
  }
  destroy(dom: HTMLElement) {
    (dom as unknown as { cmTable?: TableView }).cmTable?.destroy();
  }
  get estimatedHeight() {
    return 24 + 34 * Math.max(0, this.source.split('\n').length - 1);
  }
  ignoreEvent() {
    return true;
  }
}
