// The fallback card: what the file is, how big, and a way to open it elsewhere.
import type { ReactNode } from 'react';
import { formatBytes, openExternally, revealInFolder, revealLabel } from '../ui';
import { fileTypeOf, type FileCategory } from '../sync';
import { contentHashOf, fileNameOf } from './limits';
import { useFileSize } from './useFile';

const ICONS: Partial<Record<FileCategory, string>> = {
  archive: 'M5 2h6l3 3v9H5zM8 2v2m0 1v1m0 1v1m0 1v2',
  presentation: 'M2 3h12v8H2zM8 11v3M5 14h6M5 8l2-2 2 1 2-2',
  spreadsheet: 'M3 2h10v12H3zM3 6h10M3 10h10M7 2v12',
  'office-doc': 'M4 2h6l3 3v9H4zM6 7h5M6 9h5M6 11h3',
  video: 'M2 4h9v8H2zM11 7l3-2v6l-3-2',
  audio: 'M6 12V3l7-1v9M6 12a2 2 0 1 1-4 0 2 2 0 0 1 4 0zM13 11a2 2 0 1 1-4 0 2 2 0 0 1 4 0z',
  image: 'M2 3h12v10H2zM2 11l4-4 3 3 2-2 3 3M10.5 6.5h.01',
  pdf: 'M4 2h6l3 3v9H4zM6 9h1.5a1 1 0 0 0 0-2H6v4M9.5 7v4',
  data: 'M4 2h6l3 3v9H4zM7 7L5.5 9 7 11M10 7l1.5 2L10 11',
};
const PAGE = 'M4 2h6l3 3v9H4zM10 2v3h3';

export function FileIcon({ path }: { path: string }) {
  const d = ICONS[fileTypeOf(path)?.category ?? 'note'] ?? PAGE;
  return (
    <svg className="file-preview-icon" viewBox="0 0 16 16" aria-hidden="true"><path d={d} /></svg>
  );
}

export function FileActions({ path }: { path: string }) {
  return (
    <>
      <button type="button" className="btn" onClick={() => void openExternally(path)}>Open externally</button>
      <button type="button" className="btn" onClick={() => void revealInFolder(path)}>{revealLabel}</button>
    </>
  );
}

export function FileCard({ path, reason, action }: { path: string; abs?: string; reason?: string | null; action?: ReactNode }) {
  const size = useFileSize(path);
  const name = fileNameOf(path);
  const ext = fileTypeOf(path)?.exts[0];
  const hash = contentHashOf(name);
  const meta = [ext ? ext.toUpperCase() : 'File'];
  if (size.state === 'done') meta.push(formatBytes(size.value));
  return (
    <div className="file-preview-card" role="group" aria-label={name}>
      <FileIcon path={path} />
      <div className="file-preview-name">{name}</div>
      <div className="file-preview-meta">{meta.join(' · ')}</div>
      {hash && <span className="file-preview-hash" title="Content hash (first 16 hex)">{hash}</span>}
      {reason && <p className="file-preview-reason">{reason}</p>}
      <div className="file-preview-actions">{action}<FileActions path={path} /></div>
    </div>
  );
}
