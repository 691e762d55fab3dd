// Square 128 × 128 pictures for avatars and vault icons: the centred square
// drawn smoothly, then PNG, else JPEG at 0.85, within the stored length.
export const IMAGE_EDGE = 128;
export const IMAGE_MAX_CHARS = 96 * 1024;
export const ACCEPTED_IMAGES = 'image/png,image/jpeg,image/webp,image/gif';
export const NOT_AN_IMAGE = "That file isn't an image we can read.";
export const TOO_DETAILED = 'That image is too detailed to use here. Try a simpler one.';
export const NO_SURFACE = "Couldn't process the image.";

export interface Surface {
  draw(source: CanvasImageSource, sx: number, sy: number, side: number): void;
  encode(type: 'image/png' | 'image/jpeg', quality?: number): string;
}

export function defaultSurface(): Surface | null {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = IMAGE_EDGE;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  return {
    draw: (src, sx, sy, side) => ctx.drawImage(src, sx, sy, side, side, 0, 0, IMAGE_EDGE, IMAGE_EDGE),
    encode: (type, q) => canvas.toDataURL(type, q),
  };
}

/** Picks the encoding: PNG when it fits, else JPEG, else the detail error. */
export function encodeSquare(surface: Surface, source: CanvasImageSource, width: number, height: number, max = IMAGE_MAX_CHARS): string {
  const side = Math.min(width, height);
  surface.draw(source, (width - side) / 2, (height - side) / 2, side);
  const png = surface.encode('image/png');
  if (png.length <= max) return png;
  const jpeg = surface.encode('image/jpeg', 0.85);
  if (jpeg.length <= max) return jpeg;
  throw new Error(TOO_DETAILED);
}

export async function encodeImageFile(file: Blob, surface: () => Surface | null = defaultSurface): Promise<string> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error(NOT_AN_IMAGE);
  }
  try {
    const s = surface();
    if (!s) throw new Error(NO_SURFACE);
    return encodeSquare(s, bitmap, bitmap.width, bitmap.height);
  } finally {
    bitmap.close?.();
  }
}
