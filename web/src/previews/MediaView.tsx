// Audio and video through the asset protocol (byte ranges let the element seek).
import { useState } from 'react';
import { mimeOf } from '../sync';
import { FileCard } from './FileCard';
import { fileNameOf } from './limits';
import { cannotDecode, engineCanPlay } from './media';
import { useAssetUrl } from './useFile';
import { Loading, type ViewerProps } from './viewerKit';

export function MediaView({ path, abs, kind }: ViewerProps & { kind: 'audio' | 'video' }) {
  const src = useAssetUrl(abs);
  const [failed, setFailed] = useState(false);
  const mime = mimeOf(path);
  if (failed || !engineCanPlay(kind, mime)) return <FileCard path={path} reason={cannotDecode(mime)} />;
  if (src.state === 'loading') return <Loading />;
  if (src.state === 'failed') return <FileCard path={path} reason="Couldn't open this file." />;
  const name = fileNameOf(path);
  if (kind === 'audio')
    return (
      <div className="file-preview-audio">
        <div className="file-preview-name">{name}</div>
        <audio controls preload="metadata" src={src.value} title={name} onError={() => setFailed(true)} />
      </div>
    );
  return (
    <div className="file-preview-video">
      <video controls preload="metadata" src={src.value} title={name} onError={() => setFailed(true)} />
    </div>
  );
}
