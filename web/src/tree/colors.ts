// Folder colours and pins as the tree uses them; the rules live with the vault appearance.
import { colorValue } from '../store/appearance';

export { assignFolderColors, renameFolderInPins, resolvePins, togglePin, writeItemColors, type ColorTreeNode } from '../store/appearance';

export const colorOf = (id: string | undefined) => (id ? colorValue(id) ?? undefined : undefined);
