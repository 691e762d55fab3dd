// Folder colours and pins as the tree uses them.
import { PALETTE, pinKey, type Pin } from '../sync/appearance';
import { KEYS, readAppearanceOverrides, writeKey } from '../store/preferences';
import { isAtOrUnder } from './order';

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a16(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

const paletteIndex = new Map(PALETTE.map((p, i) => [p.id, i]));
export const isColorId = (v: unknown): v is string => typeof v === 'string' && paletteIndex.has(v);
export const colorValue = (id: string | undefined) => (id && isColorId(id) ? PALETTE[paletteIndex.get(id)!].value : undefined);
export const colorFill = (id: string | undefined) => (id && isColorId(id) ? PALETTE[paletteIndex.get(id)!].fill : undefined);
export const autoColorIndex = (user: string, vault: string, identity: string) =>
  fnv1a16(`${user}\0${vault}\0${identity}`) % PALETTE.length;

export interface ColorFolder {
  path: string;
  children?: ColorFolder[];
}

// Level by level; each sibling group in display order. A folder's automatic colour
// starts at its own hash and steps by 7 until its family differs from the two before it.
export function assignFolderColors(
  user: string,
  vault: string,
  roots: ColorFolder[],
  identities: Record<string, string>,
  explicit: Record<string, string>,
): Record<string, string> {
  const out: Record<string, string> = {};
  let level: ColorFolder[][] = [roots];
  while (level.length) {
    const next: ColorFolder[][] = [];
    for (const siblings of level) {
      const families: string[] = [];
      for (const f of siblings) {
        const own = explicit[f.path];
        let id: string;
        if (isColorId(own)) id = own;
        else {
          const start = autoColorIndex(user, vault, identities[f.path] ?? f.path);
          id = PALETTE[start].id;
          const recent = families.slice(-2);
          for (let k = 0; k < PALETTE.length; k++) {
            const c = PALETTE[(start + 7 * k) % PALETTE.length];
            if (!recent.includes(c.family)) {
              id = c.id;
              break;
            }
          }
        }
        out[f.path] = id;
        families.push(PALETTE[paletteIndex.get(id)!].family);
        if (f.children?.length) next.push(f.children);
      }
    }
    level = next;
  }
  return out;
}

export const writeItemColors = (vaultKey: string, m: Record<string, string>) =>
  writeKey(KEYS.itemColors + vaultKey, JSON.stringify(m));

export function togglePin(list: Pin[], pin: Pin): Pin[] {
  const key = pinKey(pin);
  if (list.some((p) => pinKey(p) === key)) return list.filter((p) => pinKey(p) !== key);
  return list.length >= 200 ? list : [...list, pin];
}
export function renameFolderInPins(list: Pin[], from: string, to: string): Pin[] {
  const f = from.toLowerCase();
  return list.map((p) =>
    p.kind === 'folder' && isAtOrUnder(p.path.toLowerCase(), f) ? { kind: 'folder', path: to + p.path.slice(from.length) } : p,
  );
}
export function mergePins(shared: Pin[], personal: Pin[]): { item: Pin; shared: boolean }[] {
  const seen = new Set<string>();
  const out: { item: Pin; shared: boolean }[] = [];
  for (const [list, isShared] of [[shared, true], [personal, false]] as const) {
    for (const item of list) {
      const k = pinKey(item);
      if (seen.has(k)) continue;
      seen.add(k);
      out.push({ item, shared: isShared });
    }
  }
  return out;
}
export function resolvePins(
  shared: Pin[],
  personal: Pin[],
  pathOfDoc: (docId: string) => string | undefined,
  folderExists: (path: string) => boolean,
): { item: Pin; shared: boolean; path: string }[] {
  const out: { item: Pin; shared: boolean; path: string }[] = [];
  for (const m of mergePins(shared, personal)) {
    const path = m.item.kind === 'note' ? pathOfDoc(m.item.docId) : folderExists(m.item.path) ? m.item.path : undefined;
    if (path) out.push({ ...m, path });
  }
  return out;
}
// The personal override, else on.
export const readAutoColors = () => readAppearanceOverrides().autoColors ?? true;
