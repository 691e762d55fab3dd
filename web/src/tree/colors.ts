// Folder colours and pins as the tree uses them; the rules live with the vault appearance.
import { colorValue } from '../sync/appearance';
import { readAppearanceOverrides } from '../store/preferences';

export { assignFolderColors, renameFolderInPins, resolvePins, togglePin, writeItemColors, type ColorTreeNode } from '../sync/appearance';

export const colorOf = (id: string | undefined) => (id ? colorValue(id) ?? undefined : undefined);

// The personal override, else on.
export const readAutoColors = () => readAppearanceOverrides().autoColors ?? true;
