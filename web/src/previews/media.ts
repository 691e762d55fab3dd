// Whether the web view's media engine claims it can decode a type.
export function engineCanPlay(kind: 'audio' | 'video', mime: string): boolean {
  try {
    if (typeof document === 'undefined') return true;
    return document.createElement(kind).canPlayType(mime) !== '';
  } catch {
    return true;
  }
}
export const cannotDecode = (mime: string) => `This system's browser engine can't decode ${mime}. Open it in another player.`;
