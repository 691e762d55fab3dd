// The glyph a file's row shows, by what the file is.
import { fileTypeOf } from '../../sync';

export function kindOf(path: string): string {
  const t = fileTypeOf(path);
  if (!t) return 'file';
  if (t.category === 'note' || (t.category === 'text' && t.viewer !== 'html')) return t.viewer === 'code' ? 'code' : 'file';
  if (t.viewer === 'html') return 'html';
  switch (t.category) {
    case 'image': return 'image';
    case 'pdf': return 'pdf';
    case 'office-doc': return 'doc';
    case 'spreadsheet': return 'sheet';
    case 'presentation': return 'slides';
    case 'audio': case 'video': return 'media';
    case 'archive': return 'archive';
    case 'data': return t.viewer === 'csv' ? 'sheet' : 'code';
    default: return 'file';
  }
}
