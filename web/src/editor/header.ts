// The note's header: the inline title (renames the file) and the property
// panel over the front-matter block, or a banner when the block is outside
// what the panel edits. Every panel edit is one "input.properties" change.
import { Compartment, EditorState, Facet, Prec, StateField, type ChangeSpec, type Extension, type Range, type Text } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, WidgetType, keymap, type DecorationSet } from '@codemirror/view';
import { showNotice } from '../sync';
import {
  addProperty, convertValue, findFrontMatter, isListType, parseFrontMatter, propertyTypeOf, removeProperty, renameProperty,
  setPropertyValue, valueFromInput, PROPERTY_TYPES, type FrontMatterBlock, type ParseResult, type PropertyEntry, type PropertyType,
  type PropertyValue,
} from './properties';
import { onPropertyTypesChanged, propertyTypes, setPropertyType } from './propertyTypes';
import { placePopover } from '../ui';

export type PropertiesMode = 'visible' | 'hidden' | 'source';
export type DisplayState = 'source' | 'panel' | 'collapsed' | 'invalid';

export interface HeaderOptions {
  path: string;
  mode: PropertiesMode;
  modeCompartment: Compartment;
  /** Renames the note; answers an error text, or nothing on success. */
  renameTo: (nextPath: string) => Promise<string | null | void>;
  noteExists: (path: string) => Promise<boolean>;
  getPropertyKeys: () => string[];
  getPropertyValues: (key: string) => string[];
  /** The vault epoch the type map belongs to. */
  epoch?: number | null;
}

export const propertiesMode = Facet.define<PropertiesMode, PropertiesMode>({ combine: (v) => v[0] ?? 'visible' });
export const modeExtension = (mode: PropertiesMode) => propertiesMode.of(mode);

export const PROPERTIES_EVENT = 'input.properties';
export const VIEW_ONLY = 'This note is view-only';
export const CHANGED_UNDER_YOU = 'Changed by someone else while you were typing.';
export const PROPERTY_REMOVED = 'This property was removed.';
const NOTE_MS = 4000;

// ---- block and display, cached per document ----

interface Parsed {
  block: FrontMatterBlock | null;
  result: ParseResult | null;
}
const parsedCache = new WeakMap<Text, Parsed>();
export function parsedHeader(doc: Text): Parsed {
  let hit = parsedCache.get(doc);
  if (!hit) {
    const block = findFrontMatter(doc);
    hit = { block, result: block ? parseFrontMatter(doc, block) : null };
    parsedCache.set(doc, hit);
  }
  return hit;
}

export function displayState(state: EditorState): DisplayState {
  const { block, result } = parsedHeader(state.doc);
  const mode = state.facet(propertiesMode);
  if (!block || mode === 'source') return 'source';
  if (state.selection.ranges.some((r) => r.from > block.from && r.to < block.to)) return 'source';
  if (!result?.ok) return 'invalid';
  return mode === 'hidden' ? 'collapsed' : 'panel';
}

const notMarkdown = (path: string) => !/\.(md|markdown|mdx)$/i.test(path);
const stem = (path: string) => {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
};

// ---- view registry of controllers (focus hooks) ----

const controllers = new WeakMap<EditorView, HeaderController>();
export const focusTitle = (view: EditorView, select = false) => controllers.get(view)?.title.focus(select) ?? false;
export const focusLastProperty = (view: EditorView) => controllers.get(view)?.panel.focusRow(-1, 'value') ?? false;
export const addPropertyCommand = (view: EditorView) => controllers.get(view)?.panel.add() ?? false;

function controllerOf(view: EditorView, opts: HeaderOptions): HeaderController {
  let c = controllers.get(view);
  if (!c) {
    c = new HeaderController(view, opts);
    controllers.set(view, c);
  }
  return c;
}

let lastViewOnly = 0;
export function viewOnlyNotice(now = Date.now()) {
  if (now - lastViewOnly < 2000) return;
  lastViewOnly = now;
  showNotice(VIEW_ONLY, 'neutral');
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** Runs a panel edit: one transaction, never in a read-only editor. */
function dispatchEdit(view: EditorView, changes: ChangeSpec[]) {
  if (view.state.readOnly || changes.length === 0) return false;
  view.dispatch({ changes, userEvent: PROPERTIES_EVENT, scrollIntoView: false });
  return true;
}

/** The entries of the live document, or null when the block does not parse. */
function liveEntries(view: EditorView): PropertyEntry[] | null {
  const { result } = parsedHeader(view.state.doc);
  if (!result) return [];
  return result.ok ? result.entries : null;
}

// ---- inline title ----

// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[/\\:*?"<>|\u0000-\u001f\u007f]/;
export const FORBIDDEN_TEXT = "A name can't contain / \\ : * ? \" < > |";

/** Why a typed name can't be used, or the cleaned name; null when nothing is to be done. */
export function checkTitle(typed: string, current: string): { error: string } | { name: string } | null {
  let name = typed.trim();
  if (!name) return { error: 'A note needs a name.' };
  if (FORBIDDEN.test(name)) return { error: FORBIDDEN_TEXT };
  if (name.startsWith('.')) return { error: "A name can't start with a dot." };
  if (name.length > 100) return { error: 'That name is too long.' };
  name = name.replace(/\.+$/, '').trim();
  if (!name) return { error: 'A note needs a name.' };
  if (name === current) return null;
  return { name };
}

class TitleController {
  readonly root = el('div', 'cm-note-title');
  readonly input = el('input', 'cm-note-title-input');
  readonly warning = el('div', 'inline-title-warning');
  // Its label is drawn by CSS so the note's text in the editor stays the note's text.
  readonly addBtn = el('button', 'cm-note-title-add');
  private draft = false;
  private committing = false;

  constructor(
    private view: EditorView,
    private opts: HeaderOptions,
    private header: HeaderController,
  ) {
    this.input.type = 'text';
    this.input.placeholder = 'Untitled';
    this.input.setAttribute('aria-label', 'Note title');
    this.input.spellcheck = false;
    this.input.value = stem(opts.path);
    this.addBtn.type = 'button';
    this.addBtn.setAttribute('aria-label', 'Add property');
    this.addBtn.dataset.label = 'Add property';
    this.warning.setAttribute('role', 'alert');
    this.warning.hidden = true;
    this.root.append(this.input, this.addBtn, this.warning);
    this.input.addEventListener('input', () => {
      this.draft = true;
      this.warning.hidden = true;
    });
    this.input.addEventListener('keydown', (e) => this.onKey(e));
    this.input.addEventListener('blur', () => void this.commit(false));
    this.input.addEventListener('beforeinput', (e) => {
      if (this.view.state.readOnly) {
        e.preventDefault();
        viewOnlyNotice();
      }
    });
    this.addBtn.addEventListener('mousedown', (e) => e.preventDefault());
    this.addBtn.addEventListener('click', () => this.header.panel.add());
    window.addEventListener('beforeunload', this.onUnload);
  }

  private onUnload = () => void this.commit(false);

  update(state: EditorState) {
    const hasBlock = !!parsedHeader(state.doc).block;
    this.addBtn.hidden = hasBlock || state.readOnly;
    this.input.readOnly = state.readOnly;
    if (!this.draft && document.activeElement !== this.input) this.input.value = stem(this.opts.path);
    const sel = state.selection.ranges.some((r) => !r.empty && r.from === 0);
    this.root.classList.toggle('is-selected', sel);
    if (!sel) this.root.style.setProperty('--title-sel-extend', '0px');
    else
      this.view.requestMeasure({
        read: () => {
          const bottom = this.root.getBoundingClientRect().bottom;
          let top = Infinity;
          for (const b of Array.from(this.view.dom.querySelectorAll('.cm-selectionBackground')))
            top = Math.min(top, b.getBoundingClientRect().top);
          const gap = top - bottom;
          return gap >= 0 && gap <= 40 ? Math.ceil(gap) : 0;
        },
        write: (px) => this.root.style.setProperty('--title-sel-extend', `${px}px`),
      });
  }

  focus(select: boolean) {
    if (!this.root.isConnected) return false;
    this.input.focus();
    if (select) this.input.select();
    else this.input.setSelectionRange(this.input.value.length, this.input.value.length);
    return true;
  }

  private drop() {
    this.draft = false;
    this.input.value = stem(this.opts.path);
    this.warning.hidden = true;
  }

  private warn(text: string) {
    this.warning.textContent = text;
    this.warning.hidden = false;
  }

  private onKey(e: KeyboardEvent) {
    if (e.key === 'Enter') {
      e.preventDefault();
      void this.commit(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      this.drop();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (!this.header.panel.focusRow(0, 'value')) this.header.focusBody();
    } else if ((e.ctrlKey || e.metaKey) && e.key === ';') {
      e.preventDefault();
      this.header.panel.add();
    }
  }

  async commit(toBody: boolean) {
    if (this.committing) return;
    if (!this.draft) {
      if (toBody) this.header.focusBody();
      return;
    }
    if (this.view.state.readOnly) {
      this.drop();
      return;
    }
    const current = stem(this.opts.path);
    const check = checkTitle(this.input.value, current);
    if (check === null) {
      this.drop();
      if (toBody) this.header.focusBody();
      return;
    }
    if ('error' in check) {
      this.warn(check.error);
      return;
    }
    const slash = this.opts.path.lastIndexOf('/');
    const folder = slash >= 0 ? this.opts.path.slice(0, slash + 1) : '';
    const name = this.opts.path.slice(slash + 1);
    const dot = name.lastIndexOf('.');
    const ext = dot > 0 ? name.slice(dot) : '';
    const next = `${folder}${check.name}${ext}`;
    this.committing = true;
    try {
      if (next.toLowerCase() !== this.opts.path.toLowerCase() && (await this.opts.noteExists(next))) {
        this.warn(`A note called "${check.name}" already exists here.`);
        return;
      }
      const error = await this.opts.renameTo(next);
      if (error) {
        this.warn(error);
        return;
      }
      this.draft = false;
      if (toBody) this.header.focusBody();
    } finally {
      this.committing = false;
    }
  }

  destroy() {
    window.removeEventListener('beforeunload', this.onUnload);
    if (this.draft) void this.commit(false);
  }
}

// ---- property panel ----

const TYPE_ICONS: Record<PropertyType, string> = {
  text: '≡', list: '☰', number: '№', checkbox: '☑', date: '▦', datetime: '◷', tags: '#', aliases: '↪',
};

type Field = 'name' | 'value';

interface Row {
  key: string;
  /** The raw value text the row last saw in the document. */
  baseline: string;
  type: PropertyType;
  root: HTMLElement;
  name: HTMLInputElement;
  value: HTMLElement;
  /** The input that holds the value draft (text editors and the chip input). */
  valueInput: HTMLInputElement | null;
  chips: string[];
  note: HTMLElement;
  noteTimer: ReturnType<typeof setTimeout> | null;
  dirty: boolean;
}

let listIds = 0;

class PanelController {
  root = el('div', 'prop-panel');
  private table = el('div', 'prop-rows');
  private addBtn = el('button', 'prop-add', '+ Add property');
  private keyList = el('datalist');
  private rows: Row[] = [];
  private pendingFocus: { key: string; field: Field; select: boolean } | null = null;
  private readOnly = false;
  private menu: HTMLElement | null = null;

  constructor(
    private view: EditorView,
    private opts: HeaderOptions,
    private header: HeaderController,
  ) {
    this.root.setAttribute('role', 'table');
    this.root.setAttribute('aria-label', 'Note properties');
    this.keyList.id = `prop-keys-${++listIds}`;
    this.addBtn.type = 'button';
    this.addBtn.addEventListener('mousedown', (e) => e.preventDefault());
    this.addBtn.addEventListener('click', () => this.add());
    this.root.append(this.table, this.addBtn, this.keyList);
    this.root.addEventListener(
      'mousedown',
      (e) => {
        if (this.readOnly) {
          e.preventDefault();
          viewOnlyNotice();
        }
      },
      true,
    );
  }

  /** Brings the rows in line with the document; rows being typed in keep their drafts. */
  render(state: EditorState) {
    const { result } = parsedHeader(state.doc);
    const entries = result?.ok ? result.entries : [];
    const ro = state.readOnly;
    if (ro !== this.readOnly) {
      this.readOnly = ro;
      this.rows = [];
      this.table.replaceChildren();
    }
    this.addBtn.hidden = ro;
    const types = propertyTypes();
    const next: Row[] = [];
    for (const entry of entries) {
      const type = propertyTypeOf(entry.key, entry.value, types);
      let row = this.rows.find((r) => r.key === entry.key && !next.includes(r));
      if (row && row.type !== type) {
        row.root.remove();
        row = undefined;
      }
      if (!row) row = ro ? this.staticRow(entry, type) : this.editableRow(entry, type);
      else if (!row.dirty) this.refreshRow(row, entry);
      next.push(row);
    }
    for (const r of this.rows) if (!next.includes(r)) r.root.remove();
    this.rows = next;
    this.table.replaceChildren(...next.map((r) => r.root));
    if (this.pendingFocus) {
      const pf = this.pendingFocus;
      const row = this.rows.find((r) => r.key === pf.key);
      if (row) {
        this.pendingFocus = null;
        queueMicrotask(() => this.focusField(row, pf.field, pf.select));
      }
    }
  }

  private staticRow(entry: PropertyEntry, type: PropertyType): Row {
    const root = el('div', 'prop-row is-static');
    root.setAttribute('role', 'row');
    const icon = el('span', 'prop-type', TYPE_ICONS[type]);
    const name = el('input', 'prop-name');
    name.readOnly = true;
    name.value = entry.key;
    const value = el('div', 'prop-value');
    value.setAttribute('role', 'cell');
    const v = entry.value;
    if (v.kind === 'checkbox') value.textContent = v.value ? '☑' : '☐';
    else if (v.kind === 'list') {
      if (!v.value.length) value.append(el('span', 'prop-empty', 'Empty'));
      for (const item of v.value) value.append(el('span', 'prop-chip', item));
    } else value.textContent = String(v.value);
    root.append(icon, name, value);
    return { key: entry.key, baseline: entry.raw, type, root, name, value, valueInput: null, chips: [], note: el('div'), noteTimer: null, dirty: false };
  }

  private editableRow(entry: PropertyEntry, type: PropertyType): Row {
    const root = el('div', 'prop-row');
    root.setAttribute('role', 'row');
    const typeBtn = el('button', 'prop-type', TYPE_ICONS[type]);
    typeBtn.type = 'button';
    typeBtn.setAttribute('aria-label', `Type of ${entry.key}`);
    typeBtn.title = PROPERTY_TYPES.find((t) => t.value === type)?.label ?? '';
    typeBtn.disabled = entry.key.toLowerCase() === 'tags';
    const name = el('input', 'prop-name');
    name.value = entry.key;
    name.setAttribute('aria-label', 'Property name');
    name.setAttribute('list', this.keyList.id);
    name.spellcheck = false;
    const value = el('div', 'prop-value');
    value.setAttribute('role', 'cell');
    const remove = el('button', 'prop-remove', '×');
    remove.type = 'button';
    remove.setAttribute('aria-label', `Remove ${entry.key}`);
    const note = el('div', 'prop-note');
    note.setAttribute('role', 'status');
    note.hidden = true;
    root.append(typeBtn, name, value, remove, note);
    const row: Row = { key: entry.key, baseline: entry.raw, type, root, name, value, valueInput: null, chips: [], note, noteTimer: null, dirty: false };
    this.buildValueEditor(row, entry);

    typeBtn.addEventListener('click', () => this.openTypeMenu(row, typeBtn));
    remove.addEventListener('click', () => this.remove(row));
    name.addEventListener('focus', () => this.fillKeys());
    name.addEventListener('input', () => (row.dirty = true));
    name.addEventListener('blur', () => this.commitName(row));
    name.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        this.commitName(row);
      } else if (e.key === 'ArrowRight' && name.selectionStart === name.value.length && name.selectionEnd === name.value.length) {
        e.preventDefault();
        this.focusField(row, 'value');
      } else this.rowKeys(e, row, 'name');
    });
    return row;
  }

  private buildValueEditor(row: Row, entry: PropertyEntry) {
    const type = row.type;
    row.value.replaceChildren();
    row.valueInput = null;
    if (type === 'checkbox') {
      const box = el('input', 'prop-checkbox');
      box.type = 'checkbox';
      box.checked = entry.value.kind === 'checkbox' ? entry.value.value : convertValue(entry.value, 'checkbox').value === true;
      box.setAttribute('aria-label', row.key);
      box.addEventListener('change', () => this.commitValue(row, { kind: 'checkbox', value: box.checked }));
      box.addEventListener('keydown', (e) => this.rowKeys(e, row, 'value'));
      row.value.append(box);
      return;
    }
    if (isListType(type)) {
      row.chips = entry.value.kind === 'list' ? [...entry.value.value] : (convertValue(entry.value, type).value as string[]);
      const input = el('input', 'prop-chip-input');
      input.setAttribute('aria-label', row.key);
      const list = el('datalist');
      list.id = `prop-values-${++listIds}`;
      input.setAttribute('list', list.id);
      input.addEventListener('focus', () => this.fillValues(list, row.key));
      input.addEventListener('input', () => (row.dirty = true));
      const addTyped = () => {
        const typed = input.value;
        const t = typed.trim();
        if (!t) return;
        // Cleared first: the write re-renders the row, which must not add the text twice.
        input.value = '';
        row.dirty = false;
        if (this.commitValue(row, { kind: 'list', value: [...row.chips, t] }) === 'refused') {
          input.value = typed;
          row.dirty = true;
        }
      };
      input.addEventListener('blur', addTyped);
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          addTyped();
        } else if (e.key === 'Backspace' && input.value === '' && row.chips.length && !(e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          this.commitValue(row, { kind: 'list', value: row.chips.slice(0, -1) });
        } else if (e.key === 'ArrowLeft' && input.selectionStart === 0 && input.selectionEnd === 0) {
          e.preventDefault();
          this.focusField(row, 'name');
        } else this.rowKeys(e, row, 'value');
      });
      row.valueInput = input;
      this.renderChips(row, list);
      return;
    }
    const input = el('input', 'prop-input');
    input.type = type === 'number' ? 'number' : type === 'date' ? 'date' : type === 'datetime' ? 'datetime-local' : 'text';
    input.setAttribute('aria-label', row.key);
    input.value = shownValue(entry.value, type);
    if (input.type === 'text') {
      const list = el('datalist');
      list.id = `prop-values-${++listIds}`;
      input.setAttribute('list', list.id);
      input.addEventListener('focus', () => this.fillValues(list, row.key));
      row.value.append(list);
    }
    input.addEventListener('input', () => (row.dirty = true));
    const commit = () => {
      if (!row.dirty) return;
      this.commitValue(row, valueFromInput(input.value, type));
    };
    input.addEventListener('blur', commit);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        commit();
      } else if (e.key === 'ArrowLeft' && input.type === 'text' && input.selectionStart === 0 && input.selectionEnd === 0) {
        e.preventDefault();
        this.focusField(row, 'name');
      } else this.rowKeys(e, row, 'value');
    });
    row.valueInput = input;
    row.value.prepend(input);
  }

  private renderChips(row: Row, list?: HTMLDataListElement) {
    const keep = list ?? row.value.querySelector('datalist');
    const chips = row.chips.map((item, i) => {
      const chip = el('span', 'prop-chip');
      chip.append(el('span', 'prop-chip-text', item));
      const x = el('button', 'prop-chip-remove', '×');
      x.type = 'button';
      x.setAttribute('aria-label', `Remove ${item}`);
      x.addEventListener('mousedown', (e) => e.preventDefault());
      x.addEventListener('click', () => this.commitValue(row, { kind: 'list', value: row.chips.filter((_, j) => j !== i) }));
      chip.append(x);
      return chip;
    });
    const input = row.valueInput!;
    input.placeholder = row.chips.length ? '' : 'Empty';
    // The input stays where it is (moving a focused field would blur it).
    row.value.querySelectorAll('.prop-chip').forEach((c) => c.remove());
    if (input.parentElement !== row.value) row.value.append(input);
    if (keep && keep.parentElement !== row.value) row.value.append(keep);
    input.before(...chips);
  }

  /** Names that carry the key follow a rename. */
  private labelRow(row: Row) {
    row.root.querySelector('.prop-type')?.setAttribute('aria-label', `Type of ${row.key}`);
    row.root.querySelector('.prop-remove')?.setAttribute('aria-label', `Remove ${row.key}`);
    row.value.querySelectorAll('input').forEach((i) => i.setAttribute('aria-label', row.key));
  }

  private refreshRow(row: Row, entry: PropertyEntry) {
    row.baseline = entry.raw;
    this.labelRow(row);
    if (document.activeElement !== row.name) row.name.value = entry.key;
    if (row.type === 'checkbox') {
      const box = row.value.querySelector('input') as HTMLInputElement | null;
      if (box) box.checked = convertValue(entry.value, 'checkbox').value === true;
    } else if (isListType(row.type)) {
      row.chips = entry.value.kind === 'list' ? [...entry.value.value] : (convertValue(entry.value, row.type).value as string[]);
      this.renderChips(row);
    } else if (row.valueInput && document.activeElement !== row.valueInput) row.valueInput.value = shownValue(entry.value, row.type);
  }

  private fillKeys() {
    this.keyList.replaceChildren(...this.opts.getPropertyKeys().map((k) => Object.assign(el('option'), { value: k })));
  }
  private fillValues(list: HTMLDataListElement, key: string) {
    list.replaceChildren(...this.opts.getPropertyValues(key).map((k) => Object.assign(el('option'), { value: k })));
  }

  private showNote(row: Row, text: string) {
    row.note.textContent = text;
    row.note.hidden = false;
    if (row.noteTimer) clearTimeout(row.noteTimer);
    row.noteTimer = setTimeout(() => (row.note.hidden = true), NOTE_MS);
  }

  /**
   * The row's entry in the live document, checked against what the row last saw.
   * A value changed under the user is not overwritten: the row takes the new text
   * as its baseline and keeps the draft, so a second commit writes deliberately.
   */
  private checkEntry(row: Row): PropertyEntry | 'removed' | 'changed' | null {
    const entries = liveEntries(this.view);
    if (!entries) return null;
    const entry = entries.find((e) => e.key === row.key);
    if (!entry) {
      this.showNote(row, PROPERTY_REMOVED);
      return 'removed';
    }
    if (entry.raw !== row.baseline) {
      row.baseline = entry.raw;
      this.showNote(row, CHANGED_UNDER_YOU);
      return 'changed';
    }
    return entry;
  }

  private commitValue(row: Row, value: PropertyValue): 'written' | 'refused' | 'none' {
    if (this.view.state.readOnly) return 'refused';
    const entry = this.checkEntry(row);
    if (entry === null || entry === 'removed' || entry === 'changed') return 'refused';
    row.dirty = false;
    const changes = setPropertyValue(entry, value);
    if (!dispatchEdit(this.view, changes)) {
      // Nothing to write; the row shows the document's value again.
      this.refreshRow(row, entry);
      return 'none';
    }
    return 'written';
  }

  private commitName(row: Row) {
    const typed = row.name.value.trim();
    if (!row.dirty && typed === row.key) return;
    if (!typed || typed === row.key) {
      row.dirty = false;
      row.name.value = row.key;
      return;
    }
    const entries = liveEntries(this.view);
    if (!entries) return;
    const entry = entries.find((e) => e.key === row.key);
    if (!entry) {
      this.showNote(row, PROPERTY_REMOVED);
      return;
    }
    if (entries.some((e) => e.key === typed)) {
      this.showNote(row, `There is already a property called "${typed}".`);
      return;
    }
    row.dirty = false;
    const focused = document.activeElement === row.name;
    row.key = typed;
    if (focused) this.pendingFocus = { key: typed, field: 'name', select: false };
    dispatchEdit(this.view, renameProperty(entry, typed));
  }

  private remove(row: Row) {
    const entries = liveEntries(this.view);
    const entry = entries?.find((e) => e.key === row.key);
    if (!entry) return;
    const idx = this.rows.indexOf(row);
    dispatchEdit(this.view, removeProperty(this.view.state.doc, entry));
    const nextRow = this.rows[Math.min(idx, this.rows.length - 1)];
    if (nextRow) this.focusField(nextRow, 'name');
    else this.header.focusBody();
  }

  private openTypeMenu(row: Row, trigger: HTMLElement) {
    this.closeMenu();
    const menu = el('div', 'context-menu role-menu menu-portal prop-type-menu');
    menu.setAttribute('role', 'menu');
    for (const t of PROPERTY_TYPES) {
      const item = el('button', 'menu-item');
      item.type = 'button';
      item.setAttribute('role', 'menuitemradio');
      item.setAttribute('aria-checked', String(t.value === row.type));
      item.append(el('span', 'menu-tick', t.value === row.type ? '✓' : ''), el('span', 'menu-label', t.label));
      item.addEventListener('click', (e) => {
        e.stopPropagation();
        this.closeMenu();
        if (t.value !== row.type) this.changeType(row, t.value);
      });
      menu.append(item);
    }
    menu.style.visibility = 'hidden';
    document.body.append(menu);
    const r = trigger.getBoundingClientRect();
    const m = menu.getBoundingClientRect();
    const at = placePopover({ x: r.left, y: r.bottom + 6, flipY: r.top - 6 }, { width: m.width, height: m.height }, { width: window.innerWidth, height: window.innerHeight });
    Object.assign(menu.style, { position: 'fixed', left: `${at.left}px`, top: `${at.top}px`, maxHeight: `${at.maxHeight}px`, visibility: '' });
    this.menu = menu;
    const close = (e: Event) => {
      if (e.type === 'keydown' && (e as KeyboardEvent).key !== 'Escape') return;
      if (e.type === 'mousedown' && menu.contains(e.target as Node)) return;
      this.closeMenu();
    };
    setTimeout(() => {
      window.addEventListener('mousedown', close, true);
      window.addEventListener('keydown', close, true);
      window.addEventListener('resize', close);
    });
    this.menuCleanup = () => {
      window.removeEventListener('mousedown', close, true);
      window.removeEventListener('keydown', close, true);
      window.removeEventListener('resize', close);
    };
    (menu.firstElementChild as HTMLElement | null)?.focus();
  }
  private menuCleanup: (() => void) | null = null;
  closeMenu() {
    this.menu?.remove();
    this.menu = null;
    this.menuCleanup?.();
    this.menuCleanup = null;
  }

  private changeType(row: Row, type: PropertyType) {
    const entries = liveEntries(this.view);
    const entry = entries?.find((e) => e.key === row.key);
    if (!entry) return;
    setPropertyType(row.key, type, this.opts.epoch ?? null);
    const value = convertValue(entry.value, type);
    dispatchEdit(this.view, setPropertyValue(entry, value));
    this.pendingFocus = { key: row.key, field: 'value', select: false };
    this.render(this.view.state);
  }

  private rowKeys(e: KeyboardEvent, row: Row, field: Field) {
    const i = this.rows.indexOf(row);
    if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (i > 0) this.focusField(this.rows[i - 1], field);
      else this.header.title.focus(false);
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (i < this.rows.length - 1) this.focusField(this.rows[i + 1], field);
      else this.header.focusBody();
    } else if (e.key === 'Backspace' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      this.remove(row);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      row.dirty = false;
      const entry = liveEntries(this.view)?.find((x) => x.key === row.key);
      if (entry) {
        row.name.value = entry.key;
        if (row.valueInput) row.valueInput.value = isListType(row.type) ? '' : shownValue(entry.value, row.type);
        this.refreshRow(row, entry);
      }
    } else if ((e.ctrlKey || e.metaKey) && e.key === ';') {
      e.preventDefault();
      this.add();
    }
  }

  private focusField(row: Row, field: Field, select = false) {
    const target = field === 'name' ? row.name : (row.valueInput ?? (row.value.querySelector('input') as HTMLInputElement | null));
    if (!target) return false;
    target.focus();
    if (select) target.select?.();
    return true;
  }

  focusRow(index: number, field: Field) {
    const row = index < 0 ? this.rows[this.rows.length + index] : this.rows[index];
    if (!row || !row.root.isConnected) return false;
    return this.focusField(row, field);
  }

  add(): boolean {
    const view = this.view;
    if (view.state.readOnly) return false;
    const { block, result } = parsedHeader(view.state.doc);
    if (result && !result.ok) return false;
    const entries = result?.ok ? result.entries : [];
    const taken = new Set(entries.map((e) => e.key));
    let key = 'property';
    if (taken.has(key)) {
      key = '';
      for (let n = 2; n <= 999 && !key; n++) if (!taken.has(`property ${n}`)) key = `property ${n}`;
      key ||= `property ${Date.now()}`;
    }
    this.pendingFocus = { key, field: 'name', select: true };
    if (view.state.facet(propertiesMode) !== 'visible') this.pendingFocus = null;
    return dispatchEdit(view, addProperty(view.state.doc, block, entries, key, { kind: 'text', value: '' }));
  }

  destroy() {
    this.closeMenu();
  }
}

function shownValue(v: PropertyValue, type: PropertyType): string {
  const text = v.kind === 'list' ? v.value.join(', ') : String(v.value);
  if (type === 'datetime') return text.replace(/Z$/, '').slice(0, 16).replace(' ', 'T');
  if (type === 'number' && v.kind !== 'number') return '';
  return text;
}

class HeaderController {
  readonly title: TitleController;
  readonly panel: PanelController;
  private unsubscribe: () => void;

  constructor(
    readonly view: EditorView,
    readonly opts: HeaderOptions,
  ) {
    this.title = new TitleController(view, opts, this);
    this.panel = new PanelController(view, opts, this);
    this.unsubscribe = onPropertyTypesChanged(() => {
      if (controllers.get(view) === this) this.panel.render(view.state);
    });
  }

  /** Cursor to the first body position (just after the block), editor focused. */
  focusBody() {
    const { block } = parsedHeader(this.view.state.doc);
    const doc = this.view.state.doc;
    const at = block ? Math.min(doc.length, block.to + 1) : 0;
    this.view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
    this.view.focus();
    return true;
  }

  destroy() {
    this.unsubscribe();
    this.title.destroy();
    this.panel.destroy();
  }
}

// ---- widgets ----

class TitleWidget extends WidgetType {
  constructor(private opts: HeaderOptions) {
    super();
  }
  eq(o: TitleWidget) {
    return o.opts === this.opts;
  }
  toDOM(view: EditorView) {
    const c = controllerOf(view, this.opts);
    c.title.update(view.state);
    return c.title.root;
  }
  get estimatedHeight() {
    return 56;
  }
  ignoreEvent() {
    return true;
  }
  destroy() {}
}

class PanelWidget extends WidgetType {
  constructor(
    private opts: HeaderOptions,
    private lines: number,
  ) {
    super();
  }
  eq(o: PanelWidget) {
    return o.opts === this.opts && o.lines === this.lines;
  }
  updateDOM(dom: HTMLElement, view: EditorView) {
    const c = controllerOf(view, this.opts);
    if (dom !== c.panel.root) return false;
    return true;
  }
  toDOM(view: EditorView) {
    const c = controllerOf(view, this.opts);
    c.panel.render(view.state);
    return c.panel.root;
  }
  get estimatedHeight() {
    return 24 + 30 * this.lines;
  }
  ignoreEvent() {
    return true;
  }
}

class BannerWidget extends WidgetType {
  eq() {
    return true;
  }
  toDOM() {
    const b = el('div', 'cm-fm-banner');
    b.setAttribute('role', 'note');
    b.append(el('strong', '', "Properties can't be shown"));
    b.append(" — this note's YAML is outside what the app edits, so it is shown as text and never rewritten.");
    return b;
  }
  ignoreEvent() {
    return true;
  }
}
const bannerWidget = new BannerWidget();
const invalidLine = Decoration.line({ class: 'cm-fm-invalid' });

function headerDecorations(state: EditorState, opts: HeaderOptions): DecorationSet {
  const decos: Range<Decoration>[] = [];
  const { block } = parsedHeader(state.doc);
  if (!notMarkdown(opts.path)) decos.push(Decoration.widget({ widget: new TitleWidget(opts), block: true, side: -1 }).range(0));
  if (block) {
    const shown = displayState(state);
    const lines = block.closeLine - block.openLine - 1;
    if (shown === 'panel') decos.push(Decoration.replace({ widget: new PanelWidget(opts, lines), block: true }).range(block.from, block.to));
    else if (shown === 'collapsed') decos.push(Decoration.replace({ block: true }).range(block.from, block.to));
    else if (shown === 'invalid') {
      decos.push(Decoration.widget({ widget: bannerWidget, block: true, side: -1 }).range(0));
      for (let n = 1; n <= block.closeLine; n++) decos.push(invalidLine.range(state.doc.line(n).from));
    } else if (lines > 0 && !state.selection.ranges.some((r) => r.from <= block.to && r.to >= block.from)) {
      const open = state.doc.line(1);
      const close = state.doc.line(block.closeLine);
      decos.push(Decoration.replace({ block: true }).range(open.from, open.to));
      decos.push(Decoration.replace({ block: true }).range(close.from, close.to));
    }
  }
  return Decoration.set(decos, true);
}

export function headerExtension(opts: HeaderOptions): Extension {
  const field = StateField.define<DecorationSet>({
    create: (s) => headerDecorations(s, opts),
    update(v, tr) {
      const moved =
        tr.docChanged ||
        tr.selection ||
        tr.startState.facet(propertiesMode) !== tr.state.facet(propertiesMode) ||
        tr.startState.readOnly !== tr.state.readOnly;
      return moved ? headerDecorations(tr.state, opts) : v;
    },
    provide: (f) => EditorView.decorations.from(f),
  });
  const sync = EditorView.updateListener.of((u) => {
    const c = controllers.get(u.view);
    if (!c) return;
    if (u.docChanged || u.selectionSet || u.startState.readOnly !== u.state.readOnly) {
      c.title.update(u.state);
      if (u.docChanged || u.startState.readOnly !== u.state.readOnly) c.panel.render(u.state);
    }
  });
  const filter = EditorState.transactionFilter.of((tr) => (tr.isUserEvent(PROPERTIES_EVENT) && tr.startState.readOnly ? [] : tr));
  const keys = Prec.high(
    keymap.of([
      {
        key: 'ArrowUp',
        run: (view) => {
          const sel = view.state.selection.main;
          if (!sel.empty) return false;
          const { block } = parsedHeader(view.state.doc);
          const firstBody = block ? Math.min(view.state.doc.lines, block.closeLine + 1) : 1;
          if (view.state.doc.lineAt(sel.head).number !== firstBody) return false;
          if (block && block.closeLine === view.state.doc.lines) return false;
          return focusLastProperty(view) || focusTitle(view);
        },
      },
      { key: 'Mod-;', run: (view) => addPropertyCommand(view), preventDefault: true },
    ]),
  );
  return [
    opts.modeCompartment.of(modeExtension(opts.mode)),
    field,
    sync,
    filter,
    keys,
    headerPath.of(opts.path),
    viewDestroy,
  ];
}

/** The path of the note whose header this is (the title line test reads it). */
export const headerPath = Facet.define<string, string | null>({ combine: (v) => v[0] ?? null });

const viewDestroy = ViewPlugin.fromClass(
  class {
    constructor(readonly view: EditorView) {}
    destroy() {
      controllers.get(this.view)?.destroy();
      controllers.delete(this.view);
    }
  },
);

/** The "# Name" line right after the front matter that repeats the file name, if any. */
export function titleLine(state: EditorState): { from: number; to: number } | null {
  const path = state.facet(headerPath);
  if (!path || notMarkdown(path)) return null;
  const { block } = parsedHeader(state.doc);
  const doc = state.doc;
  let n = block ? block.closeLine + 1 : 1;
  while (n <= doc.lines && doc.line(n).text.trim() === '') n++;
  if (n > doc.lines) return null;
  const line = doc.line(n);
  const m = /^ {0,3}#[ \t]+(.*?)[ \t]*$/.exec(line.text);
  if (!m) return null;
  const text = m[1].replace(/[ \t]+#+$/, '').replace(/^#+$/, '').trim();
  return text === stem(path) ? { from: line.from, to: line.to } : null;
}
