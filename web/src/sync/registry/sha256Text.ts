// A note's text as its SHA-256, the way the disk hashes a file.
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

/** Texts up to this size are hashed on this thread: the platform's digest answers a task later, and a first upload awaits one per note in a busy page. */
const INLINE_SHA_MAX = 64 * 1024;
const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));

export async function sha256Text(text: string): Promise<string> {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= INLINE_SHA_MAX) return bytesToHex(sha256(bytes));
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  // a first upload hashes every note: no array and closure per byte
  let hex = '';
  for (let i = 0; i < d.length; i++) hex += HEX[d[i]];
  return hex;
}
