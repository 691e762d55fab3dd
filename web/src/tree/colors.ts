// Folder colours and pins as the tree uses them; the rules live with the vault appearance.
import { colorValue } from '../sync/appearance';

export { assignFolderColors, renameFolderInPins, resolvePins, togglePin, writeItemColors, type ColorTreeNode } from '../sync/appearance';

export const colorOf = (id: string | undefined) => (id ? colorValue(id) ?? undefined : undefined);
