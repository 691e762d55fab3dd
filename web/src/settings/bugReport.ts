// Rules of the bug report: which files may go, how sizes read, and what a
// refused report means.
import { ApiError, errorCode } from '../server';

export const MAX_FILES = 3;
export const MAX_FILE_BYTES = 5 * 1024 * 1024;
export const MAX_TOTAL_BYTES = 10 * 1024 * 1024;
export const MAX_MESSAGE = 5000;
export const EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic', 'pdf', 'txt', 'log', 'md', 'csv', 'json', 'zip', 'mp4', 'mov', 'webm'];
export const ACCEPT = EXTENSIONS.map((e) => `.${e}`).join(',');

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export interface Candidate {
  name: string;
  size: number;
}

/** Adds files one by one under the rules; answers the kept list and the messages. */
export function addAttachments<T extends Candidate>(current: T[], incoming: T[]): { files: T[]; errors: string[] } {
  const files = [...current];
  const errors: string[] = [];
  let total = files.reduce((s, f) => s + f.size, 0);
  for (const f of incoming) {
    const ext = f.name.includes('.') ? f.name.split('.').pop()!.toLowerCase() : '';
    if (!EXTENSIONS.includes(ext)) {
      errors.push(`${f.name} can't be attached. Use an image, PDF, text or log file, JSON, ZIP or a short video.`);
      continue;
    }
    if (files.length >= MAX_FILES) {
      errors.push(`You can attach up to ${MAX_FILES} files.`);
      break;
    }
    if (f.size > MAX_FILE_BYTES) {
      errors.push(`${f.name} is over ${formatSize(MAX_FILE_BYTES)}. For a longer recording, paste a Loom link instead.`);
      continue;
    }
    if (total + f.size > MAX_TOTAL_BYTES) {
      errors.push(`Attachments can add up to ${formatSize(MAX_TOTAL_BYTES)} in total.`);
      continue;
    }
    files.push(f);
    total += f.size;
  }
  return { files, errors };
}

const pad = (n: number) => String(n).padStart(2, '0');
export function screenshotNames(exts: string[], at: Date): string[] {
  const stamp = `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}.${pad(at.getMinutes())}.${pad(at.getSeconds())}`;
  return exts.map((ext, i) => `Screenshot ${stamp}${exts.length > 1 ? ` (${i + 1})` : ''}.${ext || 'png'}`);
}

export function isVideoLink(text: string): boolean {
  const t = text.trim();
  if (!t) return true;
  try {
    const u = new URL(t);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export function bugReportError(err: unknown): string {
  if (!(err instanceof ApiError)) return "Couldn't reach the server. Check your connection and try again.";
  const code = errorCode(err.body);
  if (err.status === 429) return "You've sent several reports in the last hour. Please try again a little later.";
  if (err.status === 404) return 'This server no longer takes bug reports.';
  if (err.status === 413 || code === 'attachments_too_large') return 'The attachments are too large. Remove one, or share a Loom link instead.';
  if (code === 'invalid_attachment') return "One of the files can't be attached. Try a different file type.";
  if (code === 'invalid_video_link') return "That video link doesn't look right. Paste the full https:// address.";
  if (err.status === 502) return "The report couldn't be emailed just now. Please try again in a minute.";
  return err.message;
}

export async function toBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
