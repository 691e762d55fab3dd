// Folder colours and pins as the tree uses them; the rules live with the vault appearance.
import { colorValue } from '../store';

export { assignFolderColors, renameFolderInPins, resolvePins, togglePin, writeItemColors, type ColorTreeNode } from '../store';

export const colorOf = (id: string | undefined) => (id ? colorValue(id) ?? undefined : undefined);
