// Names typed for notes and folders, and how note files are named on screen.

export const MAX_ITEM_NAME = 100;
// Characters no platform accepts in a file name, plus control characters.
// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[\\/:*?"<>|\u0000-\u001f]/;

export function isValidItemName(name: string): boolean {
  if (name === '' || name.startsWith('.')) return false;
  if (Array.from(name).length > MAX_ITEM_NAME) return false;
  return !FORBIDDEN.test(name);
}

const ext = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
};
const HIDDEN_EXTS = new Set(['md', 'html', 'htm', 'url', 'webloc']);
const TEXT_EXTS = new Set(['md', 'markdown', 'mdx', 'txt']);
const MARKDOWN_EXTS = new Set(['md', 'markdown', 'mdx']);

// The file name without its note extension (md, html, htm, url, webloc).
export function noteDisplayName(fileName: string): string {
  const base = fileName.slice(fileName.lastIndexOf('/') + 1);
  const e = ext(base);
  return HIDDEN_EXTS.has(e) ? base.slice(0, base.length - e.length - 1) : base;
}
export const isTextNoteName = (name: string) => TEXT_EXTS.has(ext(name));
export const isMarkdownNoteName = (name: string) => MARKDOWN_EXTS.has(ext(name));
