// Writing the starter set into a new, empty vault.
import { writeNoteIfMissing } from '../ipc';
import { STARTER_NOTES } from './starterNotes';

export { STARTER_NOTES } from './starterNotes';
export const WELCOME_PATH = 'Welcome.md';

export const isEmptyTree = (tree: { children?: unknown[] | null } | unknown[] | null | undefined) =>
  Array.isArray(tree) ? tree.length === 0 : !tree?.children?.length;

// Every note in order, pinned to the vault epoch. A note that appeared since
// the empty-tree test is left as it is. Notes written before a failure stay.
export async function writeStarterContent(epoch: number | null): Promise<string | null> {
  try {
    for (const note of STARTER_NOTES) await writeNoteIfMissing(note.path, note.content, epoch);
    return WELCOME_PATH;
  } catch (err) {
    console.warn('[seed] failed to write starter content', err);
    return null;
  }
}
