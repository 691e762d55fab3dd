// Previews of files that are not notes: the viewers load on first use; these
// helpers are shared with the editor and the shell.
export { parseDelimited } from './csv';
export { openImageLightbox } from './lightbox';
export { sanitizeHtml, sanitizeSvg, sanitizeSvgToFragment } from './sanitize';
export type { ImageResolver } from './sanitize';
