// A large note's text is read once on open: the store reads it to show the note, and the
// bridge that opens right after takes that text instead of reading megabytes again. The
// file's stamp, taken before the store's read, proves the file has not changed since.
import { fileStat, readLargeNote, readNote } from '../ipc';

/** Below this many characters a second read costs less than the stamp it would save. */
export const HANDOVER_MIN = 256 * 1024;

interface Handed {
  path: string;
  epoch: number | null;
  text: string;
  stamp: string;
}
let handed: Handed | null = null;

type Epoch = number | null | undefined;
const epochOf = (e: Epoch) => e ?? null;

async function statOf(path: string, epoch: Epoch): Promise<{ stamp: string | null; size: number }> {
  const st = await fileStat(path, epoch);
  return { stamp: st.modified === null ? null : `${st.size}:${st.modified}:${st.created}`, size: st.size };
}

export async function fileStamp(path: string, epoch: Epoch): Promise<string | null> {
  return (await statOf(path, epoch)).stamp;
}

/**
 * Reads a note for opening it; a large one's text is kept for the bridge that opens it next.
 * `sized` hears, before the text is read, whether the note is large.
 */
export async function readNoteToOpen(path: string, epoch: Epoch, sized?: (large: boolean) => void): Promise<string> {
  handed = null;
  const st = await statOf(path, epoch).catch(() => null);
  sized?.(!!st && st.size >= HANDOVER_MIN);
  const stamp = st?.stamp ?? null;
  const text = await (st && st.size >= HANDOVER_MIN ? readLargeNote : readNote)(path, epoch);
  if (stamp !== null && text.length >= HANDOVER_MIN) handed = { path, epoch: epochOf(epoch), text, stamp };
  return text;
}

/**
 * The text read on open, once, while the file still has the stamp it had before that read;
 * else the file read now.
 */
export async function readHandedOr(path: string, epoch: Epoch, stamp: (path: string) => Promise<string | null>): Promise<string> {
  const h = handed;
  if (h && h.path === path && h.epoch === epochOf(epoch)) {
    handed = null;
    const now = await stamp(path).catch(() => null);
    if (now === h.stamp) return h.text;
  }
  return readNote(path, epoch);
}
