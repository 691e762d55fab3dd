import { MediaView } from './MediaView';
import type { ViewerProps } from './viewerKit';

export default function VideoView(p: ViewerProps) {
  return <MediaView {...p} kind="video" />;
}
