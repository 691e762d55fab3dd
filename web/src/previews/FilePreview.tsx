// Read-only previews of vault files that are not notes, picked by file type.
import { lazy, Suspense, useEffect, useState, type ComponentType } from 'react';
import { useAppStore } from '../store';
import { viewerOf, type FileViewer } from '../sync';
import { absPath } from './assetUrl';
import { FileActions, FileCard } from './FileCard';
import { openImageLightbox } from './lightbox';
import { clampZoom, fileNameOf, zoomKey, ZOOM_STEP } from './limits';
import { useAssetUrl } from './useFile';
import { Loading, ViewerBoundary, type ViewerProps } from './viewerKit';
import './previews.css';

export { FileCard } from './FileCard';
export { openImageLightbox } from './lightbox';

const LAZY: Partial<Record<FileViewer, ComponentType<ViewerProps & { src?: string }>>> = {
  code: lazy(() => import('./CodeView')),
  csv: lazy(() => import('./CsvView')),
  docx: lazy(() => import('./DocxView')),
  xlsx: lazy(() => import('./XlsxView')),
  audio: lazy(() => import('./AudioView')),
  video: lazy(() => import('./VideoView')),
};

export function FilePreview({ path }: { path: string }) {
  const root = useAppStore((s) => s.vault?.path);
  if (!root) return <div className="file-preview file-preview-empty">Can't preview this file.</div>;
  const abs = absPath(root, path);
  const kind = viewerOf(path);
  const View = LAZY[kind];
  let body;
  if (kind === 'image' || kind === 'pdf') body = <AssetView key={path} path={path} abs={abs} kind={kind} />;
  else if (View)
    body = (
      <ViewerBoundary key={path} path={path}>
        <Suspense fallback={<Loading />}>
          <View path={path} abs={abs} />
        </Suspense>
      </ViewerBoundary>
    );
  else body = <FileCard key={path} path={path} abs={abs} />;
  return <div className={`file-preview file-preview--${kind}`} data-path={path}>{body}</div>;
}
export default FilePreview;

function AssetView({ path, abs, kind }: ViewerProps & { kind: 'image' | 'pdf' }) {
  const src = useAssetUrl(abs);
  if (src.state === 'loading') return <Loading />;
  if (src.state === 'failed') return <FileCard path={path} reason="Couldn't open this file." />;
  if (kind === 'pdf') return <iframe className="file-preview-frame" title={fileNameOf(path)} src={src.value} />;
  return <ImageView path={path} src={src.value} />;
}

function ImageView({ path, src }: { path: string; src: string }) {
  const [zoom, setZoom] = useState(1);
  const [broken, setBroken] = useState(false);
  const name = fileNameOf(path);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || document.querySelector('.image-lightbox')) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
      const k = zoomKey(e);
      if (!k) return;
      e.preventDefault();
      e.stopPropagation();
      setZoom((z) => (k === 'reset' ? 1 : clampZoom(k === 'in' ? z * ZOOM_STEP : z / ZOOM_STEP)));
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  if (broken) return <FileCard path={path} reason={`Couldn't load ${name}.`} />;
  const fitted = zoom === 1;
  return (
    <div className="file-preview-image">
      <div className="file-preview-toolbar">
        {!fitted && (
          <button type="button" className="btn file-preview-zoom" title="Reset zoom" onClick={() => setZoom(1)}>
            {Math.round(zoom * 100)}%
          </button>
        )}
        <FileActions path={path} />
      </div>
      <div className={`file-preview-canvas${fitted ? ' is-fitted' : ''}`}>
        <img src={src} alt={name} title="Click to view full screen" draggable={false}
          style={fitted ? undefined : { width: `${zoom * 100}%`, maxWidth: 'none', maxHeight: 'none' }}
          onClick={() => openImageLightbox(src, name)} onError={() => setBroken(true)} />
      </div>
    </div>
  );
}
