// The one table of known file types, and the client's vault path rules.
import type { LanguageSupport } from '@codemirror/language';
import { ATTACHMENT_MAX_BYTES, NOTE_MAX_BYTES } from '../server';

export type FileCategory =
  | 'note' | 'text' | 'data' | 'image' | 'pdf' | 'office-doc' | 'spreadsheet'
  | 'presentation' | 'video' | 'audio' | 'archive';
export type FileViewer =
  | 'editor' | 'html' | 'code' | 'link' | 'image' | 'pdf' | 'docx' | 'xlsx'
  | 'card' | 'video' | 'audio' | 'csv';
export type EmbedKind = 'chip' | 'image' | 'block';
export type SyncAs = 'note' | 'attachment';
export type TextExtract = 'utf8' | 'pdf' | 'docx' | 'xlsx' | 'csv' | 'none';

export interface FileType {
  exts: string[];
  mimes: string[];
  category: FileCategory;
  viewer: FileViewer;
  embed: EmbedKind;
  surface: boolean;
  openable: boolean;
  syncAs: SyncAs;
  maxBytes: number;
  textExtract: TextExtract;
  transcodeTo?: string;
  language?: () => Promise<LanguageSupport>;
}


// Grammars come from the editor's language table, loaded on first use (the
// table pulls in the editor's core, which stays off the first paint).
function lang(name: string): () => Promise<LanguageSupport> {
  return async () => {
    const { languages } = await import('@codemirror/language-data');
    const desc = languages.find((l) => l.name === name);
    if (!desc) throw new Error(`no language ${name}`);
    return desc.load();
  };
}

type Row = Omit<FileType, 'surface' | 'openable' | 'maxBytes'> & { maxBytes?: number };
const note = (exts: string[], mimes: string[], category: FileCategory, viewer: FileViewer, language?: string): Row => ({
  exts, mimes, category, viewer, embed: 'chip', syncAs: 'note', maxBytes: NOTE_MAX_BYTES, textExtract: 'utf8',
  ...(language ? { language: lang(language) } : {}),
});
const att = (exts: string[], mime: string, category: FileCategory, viewer: FileViewer, embed: EmbedKind, textExtract: TextExtract, extra: Partial<FileType> = {}): Row => ({
  exts, mimes: [mime], category, viewer, embed, syncAs: 'attachment', textExtract, ...extra,
});
const image = (exts: string[], mime: string, transcode?: string) =>
  att(exts, mime, 'image', 'image', 'image', 'none', transcode ? { transcodeTo: transcode } : {});
const code = (exts: string[], mime: string, language: string) =>
  att(exts, mime, 'data', 'code', 'chip', 'utf8', { language: lang(language) });

const ROWS: Row[] = [
  note(['md', 'markdown', 'mdx'], ['text/markdown'], 'note', 'editor'),
  note(['txt'], ['text/plain'], 'note', 'editor'),
  note(['html', 'htm'], ['text/html'], 'text', 'html', 'HTML'),
  note(['canvas'], ['application/json'], 'data', 'code', 'JSON'),
  note(['url', 'webloc'], ['application/internet-shortcut'], 'text', 'link'),
  image(['png'], 'image/png'),
  image(['jpg', 'jpeg', 'jfif'], 'image/jpeg'),
  image(['gif'], 'image/gif'),
  image(['webp'], 'image/webp'),
  image(['svg'], 'image/svg+xml'),
  image(['bmp'], 'image/bmp'),
  image(['ico'], 'image/vnd.microsoft.icon'),
  image(['avif'], 'image/avif'),
  image(['heic'], 'image/heic', 'png'),
  image(['heif'], 'image/heif', 'png'),
  image(['tiff', 'tif'], 'image/tiff', 'png'),
  att(['pdf'], 'application/pdf', 'pdf', 'pdf', 'block', 'pdf'),
  att(['docx'], 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'office-doc', 'docx', 'chip', 'docx'),
  att(['xlsx'], 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'spreadsheet', 'xlsx', 'chip', 'xlsx'),
  att(['xlsm'], 'application/vnd.ms-excel.sheet.macroEnabled.12', 'spreadsheet', 'xlsx', 'chip', 'xlsx'),
  att(['pptx'], 'application/vnd.openxmlformats-officedocument.presentationml.presentation', 'presentation', 'card', 'chip', 'none'),
  att(['mp4', 'm4v'], 'video/mp4', 'video', 'video', 'block', 'none'),
  att(['mov'], 'video/quicktime', 'video', 'video', 'block', 'none'),
  att(['webm'], 'video/webm', 'video', 'video', 'block', 'none'),
  att(['mp3'], 'audio/mpeg', 'audio', 'audio', 'block', 'none'),
  att(['wav'], 'audio/wav', 'audio', 'audio', 'block', 'none'),
  att(['m4a'], 'audio/mp4', 'audio', 'audio', 'block', 'none'),
  att(['ogg'], 'audio/ogg', 'audio', 'audio', 'block', 'none'),
  att(['aac'], 'audio/aac', 'audio', 'audio', 'block', 'none'),
  att(['flac'], 'audio/flac', 'audio', 'audio', 'block', 'none'),
  att(['csv'], 'text/csv', 'data', 'csv', 'block', 'csv'),
  att(['tsv'], 'text/tab-separated-values', 'data', 'csv', 'block', 'csv'),
  code(['json'], 'application/json', 'JSON'),
  code(['yaml', 'yml'], 'application/yaml', 'YAML'),
  code(['toml'], 'application/toml', 'TOML'),
  code(['xml'], 'application/xml', 'XML'),
  code(['py'], 'text/x-python', 'Python'),
  code(['rs'], 'text/x-rust', 'Rust'),
  code(['go'], 'text/x-go', 'Go'),
  code(['sh'], 'application/x-sh', 'Shell'),
  code(['sql'], 'application/sql', 'SQL'),
  code(['js', 'jsx'], 'text/javascript', 'JSX'),
  code(['ts', 'tsx'], 'text/typescript', 'TSX'),
  code(['css'], 'text/css', 'CSS'),
  code(['c', 'h'], 'text/x-c', 'C++'),
  code(['cpp'], 'text/x-c++src', 'C++'),
  code(['java'], 'text/x-java', 'Java'),
  att(['zip'], 'application/zip', 'archive', 'card', 'chip', 'none'),
];

export const FILE_TYPES: readonly FileType[] = ROWS.map((r) => ({
  ...r,
  surface: true,
  openable: true,
  maxBytes: r.maxBytes ?? ATTACHMENT_MAX_BYTES,
}));

const BY_EXT = new Map<string, FileType>();
for (const t of FILE_TYPES) for (const e of t.exts) BY_EXT.set(e, t);

// Where two types share a MIME the attachment type wins (application/json → json).
const EXT_FOR_MIME = new Map<string, string>();
for (const t of FILE_TYPES) {
  for (const m of t.mimes) {
    const prev = EXT_FOR_MIME.get(m);
    if (prev && !(BY_EXT.get(prev)?.syncAs === 'note' && t.syncAs === 'attachment')) continue;
    EXT_FOR_MIME.set(m, t.exts[0]);
  }
}

export const NOTE_EXTS = ['md', 'markdown', 'mdx', 'txt', 'html', 'htm', 'canvas', 'url', 'webloc'];

export function extensionOf(path: string): string | null {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

export function fileTypeOf(path: string): FileType | null {
  const ext = extensionOf(path);
  return ext === null ? null : BY_EXT.get(ext) ?? null;
}
export const mimeOf = (path: string) => fileTypeOf(path)?.mimes[0] ?? 'application/octet-stream';
export function extensionForMime(mime: string): string | null {
  const key = mime.toLowerCase().split(';')[0].trim();
  return EXT_FOR_MIME.get(key) ?? null;
}
export const viewerOf = (path: string): FileViewer => fileTypeOf(path)?.viewer ?? 'card';
export const isOpenable = (path: string) => isValidVaultPath(path) && (fileTypeOf(path)?.openable ?? true);
export const isNotePath = (path: string) => NOTE_EXTS.includes(extensionOf(path) ?? '');
export function maxBytesFor(ext: string): number {
  return BY_EXT.get(ext.replace(/^\./, '').toLowerCase())?.maxBytes ?? ATTACHMENT_MAX_BYTES;
}

export function embedMarkdownFor(path: string, target: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  if ((fileTypeOf(path)?.embed ?? 'chip') === 'chip') return `[${name}](${target})`;
  const ext = extensionOf(name);
  const alt = ext === null ? name : name.slice(0, name.length - ext.length - 1);
  return `![${alt}](${target})`;
}

// ---- vault path rules ----

// eslint-disable-next-line no-control-regex
const FORBIDDEN_CHARS = /[<>:"|?*\\\u0000-\u001f]/;
const DEVICE_NAME = /^(con|prn|aux|nul|com[1-9¹²³]|lpt[1-9¹²³])$/i;
const EXCLUDED_SEGMENTS = new Set(['node_modules', 'dist', 'build', 'target', 'vendor', '__pycache__', 'venv']);

const isTempName = (s: string) => s.startsWith('~') && s.length > 5 && s.toLowerCase().endsWith('.tmp');
export const isLockOrTempName = (s: string) => s.startsWith('~$') || s.startsWith('.~lock.') || isTempName(s);
const lastSegment = (path: string) => path.slice(path.lastIndexOf('/') + 1);

function segmentOk(seg: string): boolean {
  if (seg === '' || seg === '.' || seg === '..' || seg.startsWith('.')) return false;
  if (FORBIDDEN_CHARS.test(seg)) return false;
  if (/[. ]$/.test(seg)) return false;
  const stem = seg.split('.')[0].replace(/[. ]+$/, '');
  if (DEVICE_NAME.test(stem)) return false;
  return !EXCLUDED_SEGMENTS.has(seg.toLowerCase());
}

export function isValidVaultPath(path: string): boolean {
  if (path === '' || path.includes('\\')) return false;
  const segs = path.split('/');
  if (!segs.every(segmentOk)) return false;
  for (const folder of segs.slice(0, -1)) {
    if (isTempName(folder)) return false;
    if (isLockOrTempName(folder) && fileTypeOf(folder) !== null && !isNotePath(folder)) return false;
  }
  if (!isNotePath(path) && isLockOrTempName(lastSegment(path))) return false;
  return true;
}

export const isUnderAttachments = (path: string) => path === 'attachments' || path.startsWith('attachments/');

export function isAttachmentPath(path: string): boolean {
  const segs = path.split('/');
  if (segs[0] !== 'attachments' || segs.length < 2) return false;
  if (segs.some((s) => s === '' || s === '.' || s === '..' || s.startsWith('.'))) return false;
  return isValidVaultPath(path);
}

// A file with an extension that is not a note: its changes go to the attachment side.
export const hasBinaryExtension = (path: string) => {
  const ext = extensionOf(path);
  return ext !== null && !NOTE_EXTS.includes(ext);
};

export function displayName(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return name.replace(/\.(md|htm|html|url|webloc)$/i, '');
}
