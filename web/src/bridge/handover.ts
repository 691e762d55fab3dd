// A large note's text is read once on open: the store reads it to show the note, and the
// bridge that opens right after takes that text instead of reading megabytes again (a bridge
// that asks while that read is still on its way waits for it). The file's stamp, taken before
// the store's read, proves the file has not changed since.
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
/** The store's read on open while it is on its way. */
let reading: { path: string; epoch: number | null; done: Promise<unknown> } | null = null;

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
 * `sized` hears, before the text is read, whether the note is large; the read waits for what it answers.
 */
export async function readNoteToOpen(path: string, epoch: Epoch, sized?: (large: boolean) => Promise<void> | void): Promise<string> {
  handed = null;
  const run = (async () => {
    const st = await statOf(path, epoch).catch(() => null);
    await sized?.(!!st && st.size >= HANDOVER_MIN);
    const stamp = st?.stamp ?? null;
    const text = await (st && st.size >= HANDOVER_MIN ? readLargeNote : readNote)(path, epoch);
    if (stamp !== null && text.length >= HANDOVER_MIN) handed = { path, epoch: epochOf(epoch), text, stamp };
    return text;
  })();
  const mine = { path, epoch: epochOf(epoch), done: run.catch(() => {}) };
  reading = mine;
  try {
    return await run;
  } finally {
    if (reading === mine) reading = null;
  }
}

/**
 * The text read on open, once, while the file still has the stamp it had before that read;
 * else the file read now.
 */
export async function readHandedOr(path: string, epoch: Epoch, stamp: (path: string) => Promise<string | null>): Promise<string> {
  const r = reading;
  if (r && r.path === path && r.epoch === epochOf(epoch)) await r.done;
  const h = handed;
  if (h && h.path === path && h.epoch === epochOf(epoch)) {
    handed = null;
    const now = await stamp(path).catch(() => null);
    if (now === h.stamp) return h.text;
  }
  return readNote(path, epoch);
}
