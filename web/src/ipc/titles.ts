// Every note's title arrives in a compact form: folder paths once, then per
// note its folder's index, file name, id and title (null when the title is
// the name's stem). Half the bytes of the plain list at the same order.
import type { NoteTitle } from './types';

export interface CompactTitles {
  folders: string[];
  notes: (string | number | null)[];
}

// The file name without its last extension (a leading dot is not one).
export const titleStem = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
};

export function expandTitles(c: CompactTitles): NoteTitle[] {
  const { folders, notes } = c;
  const out: NoteTitle[] = new Array(Math.floor(notes.length / 4));
  for (let i = 0, k = 0; k < out.length; i += 4, k++) {
    const folder = folders[notes[i] as number];
    const name = notes[i + 1] as string;
    const title = notes[i + 3] as string | null;
    out[k] = { id: notes[i + 2] as string, path: folder ? `${folder}/${name}` : name, title: title ?? titleStem(name) };
  }
  return out;
}
