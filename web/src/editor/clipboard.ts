// Copy puts Markdown and rendered HTML on the clipboard (vault pictures
// embedded); paste turns rich HTML, files and embedded images into Markdown.
import { EditorView } from '@codemirror/view';
import type { Extension } from '@codemirror/state';
import { marked } from 'marked';
import { clipboardWrite, errorText } from '../ipc';
import { showNotice, extensionForMime, fileTypeOf, extensionOf } from '../sync';

export const COPY_LIMIT = 32 * 1024 * 1024;
export const PASTE_BASE64_LIMIT = 45 * 1024 * 1024;
export const PASTE_LIMIT = 32 * 1024 * 1024;
export const PASTE_EVENT = 'input.paste';

export interface ClipboardOptions {
  saveAttachment?: (bytes: Uint8Array, ext: string) => Promise<string>;
  copyAttachments?: { notePath: string; read: (path: string) => Promise<Uint8Array> };
}

// ---- copy ----

/** The vault path of an attachment a link in `notePath` names, or null. */
export function attachmentPathOf(notePath: string, target: string): string | null {
  const isOutside = (t: string) => /^[a-z][a-z0-9+.-]*:/i.test(t) || t.includes('\\');
  if (isOutside(target)) return null;
  let decoded: string;
  try {
    decoded = decodeURI(target);
  } catch {
    return null;
  }
  if (isOutside(decoded)) return null;
  const dir = notePath.includes('/') ? notePath.slice(0, notePath.lastIndexOf('/')).split('/') : [];
  const parts = decoded.startsWith('/') ? [] : [...dir];
  for (const seg of decoded.split(/[?#]/)[0].split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (!parts.length) return null;
      parts.pop();
    } else parts.push(seg);
  }
  return parts.length >= 2 && parts[0] === 'attachments' ? parts.join('/') : null;
}

const COPY_TAGS = new Set(['P', 'BR', 'DIV', 'SPAN', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'STRONG', 'EM', 'DEL', 'BLOCKQUOTE', 'PRE', 'CODE', 'UL', 'OL', 'LI',
  'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'HR', 'IMG', 'A']);
const COPY_ATTRS = new Set(['src', 'href', 'alt', 'title', 'colspan', 'rowspan']);
const DATA_IMAGE = /^data:image\/(png|jpeg|gif|webp|avif);base64,/i;
const WEB = /^https?:/i;

/** Only the copy allowlist's elements and attributes; others keep their children. */
export function cleanCopyHtml(root: HTMLElement, embedded: Set<string>): string {
  const walk = (node: Element) => {
    for (const child of Array.from(node.children)) {
      walk(child);
      if (!COPY_TAGS.has(child.tagName)) {
        if (['SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'TEMPLATE'].includes(child.tagName)) child.remove();
        else child.replaceWith(...Array.from(child.childNodes));
        continue;
      }
      for (const a of Array.from(child.attributes)) {
        const n = a.name.toLowerCase();
        if (!COPY_ATTRS.has(n)) child.removeAttribute(a.name);
        else if (n === 'src' && !(DATA_IMAGE.test(a.value) || WEB.test(a.value))) child.removeAttribute(a.name);
        else if (n === 'href' && !(embedded.has(a.value) || /^(https?|mailto):/i.test(a.value))) child.removeAttribute(a.name);
      }
    }
  };
  walk(root);
  return root.innerHTML;
}

const toBase64 = (bytes: Uint8Array) => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
};

let copySeq = 0;

/**
 * Puts the copy on the clipboard: at once on the event's clipboard when no vault
 * attachment is linked, else the text at once and the HTML with the attachments
 * embedded once they are read (only the latest copy writes).
 */
export async function copyRich(markdown: string, opts: NonNullable<ClipboardOptions['copyAttachments']>, data: DataTransfer | null) {
  const seq = ++copySeq;
  const holder = document.createElement('div');
  holder.innerHTML = marked.parse(markdown, { async: false, gfm: true }) as string;
  const refs: { el: Element; attr: string; path: string }[] = [];
  for (const el of Array.from(holder.querySelectorAll('img[src], a[href]'))) {
    const attr = el.tagName === 'IMG' ? 'src' : 'href';
    const path = attachmentPathOf(opts.notePath, el.getAttribute(attr)!);
    if (path) refs.push({ el, attr, path });
  }
  if (!refs.length) {
    const html = cleanCopyHtml(holder, new Set());
    if (data) {
      data.setData('text/html', html);
      data.setData('text/plain', markdown);
    } else await clipboardWrite(markdown, html);
    return;
  }
  data?.setData('text/plain', markdown);
  try {
    let total = 0;
    const urls = new Map<string, string>();
    for (const path of new Set(refs.map((r) => r.path))) {
      const bytes = await opts.read(path);
      total += bytes.length;
      if (total > COPY_LIMIT) throw new Error('Attachments exceed the 32 MB clipboard limit. Copy a smaller selection.');
      const mime = fileTypeOf(path)?.mimes[0] ?? 'application/octet-stream';
      urls.set(path, `data:${mime};base64,${toBase64(bytes)}`);
    }
    if (seq !== copySeq) return;
    for (const r of refs) r.el.setAttribute(r.attr, urls.get(r.path)!);
    const html = cleanCopyHtml(holder, new Set(urls.values()));
    try {
      await clipboardWrite(markdown, html);
    } catch {
      await navigator.clipboard.write([
        new ClipboardItem({ 'text/html': new Blob([html], { type: 'text/html' }), 'text/plain': new Blob([markdown], { type: 'text/plain' }) }),
      ]);
    }
  } catch (e) {
    if (seq === copySeq) showNotice(`Could not copy: ${errorText(e)}`, 'error');
  }
}

// ---- HTML to Markdown ----

const BLOCKS = new Set(['ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'DETAILS', 'DIV', 'DL', 'DD', 'DT', 'FIELDSET', 'FIGCAPTION', 'FIGURE', 'FOOTER',
  'FORM', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER', 'HR', 'LI', 'MAIN', 'NAV', 'OL', 'P', 'PRE', 'SECTION', 'TABLE', 'UL']);
const isBlock = (n: Node) => n.nodeType === 1 && BLOCKS.has((n as Element).tagName);

function wrap(text: string, mark: string) {
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text)!;
  return m[2] ? `${m[1]}${mark}${m[2]}${mark}${m[3]}` : text;
}

function inline(node: Node): string {
  if (node.nodeType === 3) return (node.textContent ?? '').replace(/[ \t\r\n]+/g, ' ');
  if (node.nodeType !== 1) return '';
  const el = node as Element;
  const kids = () => Array.from(el.childNodes).map(inline).join('');
  switch (el.tagName) {
    case 'STRONG':
    case 'B':
      return wrap(kids(), '**');
    case 'EM':
    case 'I':
      return wrap(kids(), '*');
    case 'S':
    case 'DEL':
    case 'STRIKE':
      return wrap(kids(), '~~');
    case 'CODE':
    case 'KBD':
    case 'SAMP': {
      const t = (el.textContent ?? '').replace(/\s+/g, ' ').trim();
      return t ? '`' + t + '`' : '';
    }
    case 'BR':
      return '  \n';
    case 'A': {
      const href = (el.getAttribute('href') ?? '').trim();
      const text = kids().trim() || href;
      if (!href || /^javascript:/i.test(href)) return kids();
      return `[${text}](${href})`;
    }
    case 'IMG': {
      const src = el.getAttribute('src');
      return src ? `![${el.getAttribute('alt') ?? ''}](${src})` : '';
    }
    default:
      return isBlock(el) ? blocks(el).join('\n\n') : kids();
  }
}

function paragraphs(nodes: Node[]): string[] {
  const out: string[] = [];
  let run: Node[] = [];
  const flush = () => {
    const t = run.map(inline).join('').trim();
    if (t) out.push(t);
    run = [];
  };
  for (const n of nodes) {
    if (isBlock(n)) {
      flush();
      const b = block(n as Element);
      if (b.trim()) out.push(b);
    } else run.push(n);
  }
  flush();
  return out;
}
const blocks = (el: Element) => paragraphs(Array.from(el.childNodes));

function list(el: Element, depth: number): string {
  const ordered = el.tagName === 'OL';
  let n = Number(el.getAttribute('start') ?? '1');
  if (!Number.isFinite(n)) n = 1;
  const pad = '  '.repeat(depth);
  const lines: string[] = [];
  for (const li of Array.from(el.children).filter((c) => c.tagName === 'LI')) {
    const marker = ordered ? `${n++}. ` : '- ';
    const own: Node[] = [];
    const nested: string[] = [];
    for (const c of Array.from(li.childNodes)) {
      if (c.nodeType === 1 && ((c as Element).tagName === 'UL' || (c as Element).tagName === 'OL')) nested.push(list(c as Element, depth + 1));
      else own.push(c);
    }
    const text = paragraphs(own).join('\n\n').replace(/\n{3,}/g, '\n\n').trim();
    const cont = `${pad}${' '.repeat(marker.length)}`;
    lines.push(pad + marker + text.split('\n').join('\n' + cont).replace(/\n\s+\n/g, '\n\n'));
    lines.push(...nested);
  }
  return lines.join('\n');
}

function table(el: Element): string {
  const rows = Array.from(el.querySelectorAll('tr'))
    .map((tr) => Array.from(tr.children).filter((c) => c.tagName === 'TH' || c.tagName === 'TD'))
    .filter((cells) => cells.length)
    .map((cells) => cells.map((c) => inline(c).replace(/\|/g, '\\|').replace(/\s*\n\s*/g, ' ').trim()));
  if (!rows.length) return '';
  const width = Math.max(...rows.map((r) => r.length));
  const padded = rows.map((r) => [...r, ...Array(width - r.length).fill('')]);
  const line = (r: string[]) => `| ${r.join(' | ')} |`;
  return [line(padded[0]), line(Array(width).fill('---')), ...padded.slice(1).map(line)].join('\n');
}

function block(el: Element): string {
  const tag = el.tagName;
  if (/^H[1-6]$/.test(tag)) {
    const t = inline(el).replace(/\s+/g, ' ').trim();
    return t ? `${'#'.repeat(Number(tag[1]))} ${t}` : '';
  }
  switch (tag) {
    case 'HR':
      return '---';
    case 'PRE': {
      const lang = /(?:^|\s)language-(\S+)/.exec(el.querySelector('code')?.className ?? '')?.[1] ?? '';
      return '```' + lang + '\n' + (el.textContent ?? '').replace(/\n$/, '') + '\n```';
    }
    case 'BLOCKQUOTE':
      return blocks(el)
        .join('\n\n')
        .split('\n')
        .map((l) => `> ${l}`)
        .join('\n');
    case 'UL':
    case 'OL':
      return list(el, 0);
    case 'TABLE':
      return table(el);
    case 'P':
    case 'FIGCAPTION':
      return inline(el).trim();
    default:
      return blocks(el).join('\n\n');
  }
}

export function htmlToMarkdown(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  doc.querySelectorAll('script, style, noscript, head').forEach((n) => n.remove());
  return blocks(doc.body).join('\n\n').replace(/\n{3,}/g, '\n\n').trim();
}

// ---- paste and drop ----

const HTML_SOURCE = /^(?:<!doctype|<!--|<\/?[a-z][\w-]*(?:\s|>|\/))/i;
const URLISH = /^(?:https?:\/\/|mailto:)\S+$/i;

export function htmlFence(text: string): string {
  const runs = text.match(/`{3,}/g) ?? [];
  const n = Math.max(3, ...runs.map((r) => r.length + 1));
  const fence = '`'.repeat(n);
  return `${fence}html\n${text.replace(/\n$/, '')}\n${fence}`;
}

function extFor(file: File): string {
  return (
    extensionForMime(file.type) ??
    extensionOf(file.name) ??
    (file.type.split('/')[1] ?? '').replace(/[^a-z0-9]/gi, '') ??
    'bin'
  ) || 'bin';
}
const droppable = (f: File) => !!(extensionForMime(f.type) && fileTypeOf(`x.${extensionForMime(f.type)}`)) || !!fileTypeOf(f.name);

function clipboardFile(data: DataTransfer): File | null {
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== 'file') continue;
    const f = item.getAsFile();
    if (f && droppable(f)) return f;
  }
  for (const f of Array.from(data.files ?? [])) if (droppable(f)) return f;
  return null;
}

// Stores one file; answers its Markdown embed, or null when storing failed.
async function storeEmbed(file: File, save: NonNullable<ClipboardOptions['saveAttachment']>): Promise<string | null> {
  const ext = extFor(file);
  const name = file.name || `pasted.${ext}`;
  try {
    const path = await save(new Uint8Array(await file.arrayBuffer()), ext);
    const embeds = (fileTypeOf(`x.${ext}`)?.embed ?? 'chip') !== 'chip';
    const stem = name.includes('.') ? name.slice(0, name.lastIndexOf('.')) : name;
    return embeds ? `![${stem}](${path})` : `[${name}](${path})`;
  } catch (e) {
    console.warn('file embed failed', e);
    return null;
  }
}

async function embedFile(view: EditorView, file: File, save: NonNullable<ClipboardOptions['saveAttachment']>) {
  const text = await storeEmbed(file, save);
  if (text === null || view.state.readOnly) return;
  const sel = view.state.selection.main;
  view.dispatch({ changes: { from: sel.from, to: sel.to, insert: text }, selection: { anchor: sel.from + text.length }, userEvent: PASTE_EVENT, scrollIntoView: true });
}

/** `links` as lines of their own between the characters `prev` and `next` ('' at the ends of the note). */
export function dropInsert(prev: string, next: string, links: string[]): string {
  return (prev && prev !== '\n' ? '\n' : '') + links.join('\n') + (next && next !== '\n' ? '\n' : '');
}

// Every dropped file is stored, one after another; their links go in together at the drop point.
async function embedDropped(view: EditorView, files: File[], save: NonNullable<ClipboardOptions['saveAttachment']>, at: number) {
  const startDoc = view.state.doc;
  const links: string[] = [];
  for (const f of files) {
    const text = await storeEmbed(f, save);
    if (text !== null) links.push(text);
  }
  if (!links.length || view.state.readOnly) return;
  // Edits meanwhile move the drop point; the cursor, placed there on drop, moved with them.
  const pos = view.state.doc === startDoc ? at : view.state.selection.main.head;
  const insert = dropInsert(view.state.sliceDoc(pos - 1, pos), view.state.sliceDoc(pos, pos + 1), links);
  view.dispatch({ changes: { from: pos, insert }, selection: { anchor: pos + insert.length }, userEvent: PASTE_EVENT, scrollIntoView: true });
}

const CHANGED = 'The note changed while preparing the paste. Paste again at the desired position.';

async function pasteEmbedded(view: EditorView, html: string, save: NonNullable<ClipboardOptions['saveAttachment']>) {
  const startDoc = view.state.doc;
  const startSel = view.state.selection;
  try {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const refs: { el: Element; attr: string; url: string }[] = [];
    for (const el of Array.from(doc.querySelectorAll('img, a'))) {
      for (const attr of ['src', 'href']) {
        const v = el.getAttribute(attr);
        if (v && /^data:/i.test(v.trim())) refs.push({ el, attr, url: v.trim() });
      }
    }
    const stored = new Map<string, string>();
    const decoded = new Map<string, { bytes: Uint8Array; ext: string }>();
    let total = 0;
    for (const url of new Set(refs.map((r) => r.url))) {
      const m = /^data:([^;,]+)((?:;[^;,]+)*);base64,(.*)$/is.exec(url);
      const ext = m ? extensionForMime(m[1]) : null;
      if (!m || !ext) throw new Error('This embedded clipboard file type is not supported.');
      if (m[3].length > PASTE_BASE64_LIMIT) throw new Error('Clipboard attachments are too large.');
      const bin = atob(m[3].replace(/\s+/g, ''));
      total += bin.length;
      if (total > PASTE_LIMIT) throw new Error('Clipboard attachments exceed 32 MB. Paste a smaller selection.');
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      decoded.set(url, { bytes, ext });
    }
    for (const [url, { bytes, ext }] of decoded) stored.set(url, await save(bytes, ext));
    for (const r of refs) r.el.setAttribute(r.attr, stored.get(r.url)!);
    const md = htmlToMarkdown(doc.documentElement.outerHTML);
    if (!view.dom.isConnected || view.state.doc !== startDoc || !view.state.selection.eq(startSel)) {
      showNotice(CHANGED, 'neutral');
      return;
    }
    if (view.state.readOnly) return;
    view.dispatch(view.state.replaceSelection(md), { userEvent: PASTE_EVENT, scrollIntoView: true });
  } catch (e) {
    showNotice(`Could not paste attachments: ${errorText(e)}`, 'error');
  }
}

/** The first rule of the paste order that takes this clipboard, or null for the editor's own paste. */
export type PastePlan =
  | { kind: 'embedded'; html: string }
  | { kind: 'file'; file: File }
  | { kind: 'link'; text: string }
  | { kind: 'insert'; text: string };

export function planPaste(data: DataTransfer, selected: string, canSave: boolean): PastePlan | null {
  const html = data.getData('text/html');
  const plain = data.getData('text/plain');
  if (canSave && html && /\s(?:src|href)\s*=\s*["']?\s*data:/i.test(html)) return { kind: 'embedded', html };
  if (canSave) {
    const file = clipboardFile(data);
    if (file) return { kind: 'file', file };
  }
  const trimmed = plain.trim();
  if (selected && URLISH.test(trimmed)) return { kind: 'link', text: `[${selected}](${trimmed})` };
  if (HTML_SOURCE.test(trimmed) && trimmed.includes('>')) return { kind: 'insert', text: htmlFence(trimmed) };
  if (html.trim()) {
    const md = htmlToMarkdown(html);
    if (md && md !== plain) return { kind: 'insert', text: md };
  }
  return null;
}

export function clipboardHandlers(opts: ClipboardOptions): Extension {
  return EditorView.domEventHandlers({
    copy(event, view) {
      if (!opts.copyAttachments) return false;
      const ranges = view.state.selection.ranges.filter((r) => !r.empty);
      if (!ranges.length) return false;
      event.preventDefault();
      const text = ranges.map((r) => view.state.sliceDoc(r.from, r.to)).join('\n');
      void copyRich(text, opts.copyAttachments, event.clipboardData).catch((e) => showNotice(`Could not copy: ${errorText(e)}`, 'error'));
      return true;
    },
    paste(event, view) {
      const data = event.clipboardData;
      if (!data || view.state.readOnly) return false;
      const sel = view.state.selection.main;
      const plan = planPaste(data, view.state.sliceDoc(sel.from, sel.to), !!opts.saveAttachment);
      if (!plan) return false;
      event.preventDefault();
      if (plan.kind === 'embedded') void pasteEmbedded(view, plan.html, opts.saveAttachment!);
      else if (plan.kind === 'file') void embedFile(view, plan.file, opts.saveAttachment!);
      else {
        const tr = view.state.replaceSelection(plan.text);
        view.dispatch(tr, { userEvent: PASTE_EVENT, scrollIntoView: true });
      }
      return true;
    },
    drop(event, view) {
      if (!opts.saveAttachment || view.state.readOnly || !event.dataTransfer) return false;
      const files = Array.from(event.dataTransfer.files ?? []).filter(droppable);
      if (!files.length) return false;
      event.preventDefault();
      const at = view.posAtCoords({ x: event.clientX, y: event.clientY }) ?? view.state.selection.main.head;
      view.dispatch({ selection: { anchor: at } });
      void embedDropped(view, files, opts.saveAttachment, at);
      return true;
    },
  });
}
