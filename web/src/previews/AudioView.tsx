import { MediaView } from './MediaView';
import type { ViewerProps } from './viewerKit';

export default function AudioView(p: ViewerProps) {
  return <MediaView {...p} kind="audio" />;
}
