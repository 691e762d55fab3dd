// Extension rules the front end needs before the full type table lands.
export const NOTE_EXTS = ['md', 'markdown', 'mdx', 'txt', 'html', 'htm', 'canvas', 'url', 'webloc'];

export function extensionOf(path: string): string | null {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}
export const isNotePath = (path: string) => NOTE_EXTS.includes(extensionOf(path) ?? '');
// Anything with an extension that is not a note syncs as an attachment.
export const isAttachmentPath = (path: string) => {
  const ext = extensionOf(path);
  return ext !== null && !NOTE_EXTS.includes(ext);
};
export function displayName(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return name.replace(/\.(md|htm|html|url|webloc)$/i, '');
}
