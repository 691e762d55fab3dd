// Starter content written into a newly created vault.
import { listChildren, writeNoteIfMissing } from '../ipc/commands';
import type { VaultInfo } from '../ipc/types';

export const STARTER_PATH = 'Welcome.md';
export const STARTER_TEXT = `# Welcome to ORLA Quill

This vault is a plain folder of Markdown files on your disk.

- Press **Ctrl+N** to make a new note.
- Press **Ctrl+K** to search every note.
- Link notes with [[double brackets]].
`;

// Only an empty vault gets the starter note.
export async function seedStarterVault(info: VaultInfo): Promise<boolean> {
  const children = await listChildren('', info.epoch);
  if (children.some((c) => !String(c.name ?? c.path).startsWith('.'))) return false;
  return writeNoteIfMissing(STARTER_PATH, STARTER_TEXT, info.epoch);
}
