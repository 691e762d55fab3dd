// A note's text as its SHA-256, the way the disk hashes a file.
const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));

export async function sha256Text(text: string): Promise<string> {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  // a first upload hashes every note: no array and closure per byte
  let hex = '';
  for (let i = 0; i < d.length; i++) hex += HEX[d[i]];
  return hex;
}
