// Vault appearance records, pins and the item colour palette.
import { validateAppearance, type Appearance, APPEARANCE_DEFAULTS, VAULT_ICONS, readKey, writeKey, KEYS } from './preferences';

export const PALETTE = [
  ['violet', 'Violet', '#7c5cff', '#cbbcf6', 'purple'], ['purple', 'Purple', '#9a5fd6', '#dcc2f2', 'purple'],
  ['plum', 'Plum', '#b0529f', '#ecc0e4', 'purple'], ['magenta', 'Magenta', '#cf3f8e', '#f6bcdb', 'pink'],
  ['pink', 'Pink', '#dc5f97', '#fac6dc', 'pink'], ['rose', 'Rose', '#d4567a', '#f7c2cd', 'pink'],
  ['red', 'Red', '#d24d43', '#f7c4bd', 'red'], ['coral', 'Coral', '#dc6e52', '#f9cdbf', 'red'],
  ['orange', 'Orange', '#d9773a', '#f7d9be', 'warm'], ['amber', 'Amber', '#c98a12', '#fbe1a6', 'warm'],
  ['gold', 'Gold', '#987e1b', '#fde99b', 'warm'], ['lime', 'Lime', '#6f9a2c', '#d6eba9', 'green'],
  ['green', 'Green', '#3f8850', '#9bd8a9', 'green'], ['mint', 'Mint', '#2f9a6e', '#b4e6cf', 'green'],
  ['teal', 'Teal', '#23877e', '#a8e0d8', 'teal'], ['cyan', 'Cyan', '#1f8aa6', '#a8e2ee', 'teal'],
  ['sky', 'Sky', '#2f86bf', '#9ed4ef', 'blue'], ['blue', 'Blue', '#3b74d1', '#b8d2f8', 'blue'],
  ['indigo', 'Indigo', '#5262d0', '#b8caf5', 'indigo'], ['periwinkle', 'Periwinkle', '#6c74d4', '#c9cdf6', 'indigo'],
  ['brown', 'Brown', '#8e6347', '#e6cdb9', 'brown'], ['slate', 'Slate', '#5f6b7a', '#cfd6df', 'slate'],
].map(([id, label, value, fill, family]) => ({ id, label, value, fill, family }));
const PALETTE_IDS = new Set(PALETTE.map((p) => p.id));

export const isDocId = (v: unknown): v is string => typeof v === 'string' && /^[A-Za-z0-9._-]{1,128}$/.test(v);

export type Pin = { kind: 'note'; docId: string } | { kind: 'folder'; path: string };

export function isPinFolderPath(p: unknown): p is string {
  if (typeof p !== 'string' || p.length < 1 || p.length > 4096) return false;
  if (p.includes('\\') || p.includes('\0') || p.startsWith('/')) return false;
  return p.split('/').every((s) => s !== '' && s !== '.' && s !== '..' && !s.startsWith('.'));
}
export function validPin(v: unknown): Pin | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const keys = Object.keys(o).sort().join(',');
  if (o.kind === 'note' && keys === 'docId,kind' && isDocId(o.docId)) return { kind: 'note', docId: o.docId };
  if (o.kind === 'folder' && keys === 'kind,path' && isPinFolderPath(o.path)) return { kind: 'folder', path: o.path };
  return null;
}
export const pinKey = (p: Pin) => (p.kind === 'note' ? `note:${p.docId}` : `folder:${p.path.toLowerCase()}`);
export const MAX_PINS = 200;
export function sanitizePins(v: unknown): Pin[] {
  if (!Array.isArray(v)) return [];
  const out: Pin[] = [];
  for (const x of v) {
    const p = validPin(x);
    if (p && out.length < MAX_PINS) out.push(p);
  }
  return out;
}

// Shared pins first; a pin already listed (by key) is dropped.
export function mergePins(shared: Pin[], personal: Pin[]): { item: Pin; shared: boolean }[] {
  const seen = new Set<string>();
  const out: { item: Pin; shared: boolean }[] = [];
  const add = (list: Pin[], isShared: boolean) => {
    for (const p of sanitizePins(list)) {
      const k = pinKey(p);
      if (seen.has(k)) continue;
      seen.add(k);
      out.push({ item: p, shared: isShared });
    }
  };
  add(shared, true);
  add(personal, false);
  return out;
}
export function resolvePins(
  shared: Pin[], personal: Pin[], titles: { id: string; path: string }[], folderExists: (path: string) => boolean,
): { item: Pin; shared: boolean; path: string }[] {
  const byId = new Map(titles.map((t) => [t.id, t.path]));
  const out: { item: Pin; shared: boolean; path: string }[] = [];
  for (const m of mergePins(shared, personal)) {
    if (m.item.kind === 'note') {
      const path = byId.get(m.item.docId);
      if (path !== undefined) out.push({ ...m, path });
    } else if (folderExists(m.item.path)) out.push({ ...m, path: m.item.path });
  }
  return out;
}
export function togglePin(list: Pin[], pin: Pin): Pin[] {
  const k = pinKey(pin);
  if (list.some((p) => pinKey(p) === k)) return list.filter((p) => pinKey(p) !== k);
  if (list.length >= MAX_PINS) return list;
  return [...list, pin];
}
export function renameFolderInPins(list: Pin[], from: string, to: string): Pin[] {
  const low = from.toLowerCase();
  return list.map((p) => {
    if (p.kind !== 'folder') return p;
    const l = p.path.toLowerCase();
    if (l === low) return { kind: 'folder', path: to };
    if (l.startsWith(low + '/')) return { kind: 'folder', path: to + p.path.slice(from.length) };
    return p;
  });
}

// Per-vault storage: pins, the personal home note, explicit item colours.
export function readPins(vaultKey: string): Pin[] {
  try {
    return sanitizePins(JSON.parse(readKey(KEYS.pins + vaultKey) ?? '[]'));
  } catch {
    return [];
  }
}
export const writePins = (vaultKey: string, pins: Pin[]) => writeKey(KEYS.pins + vaultKey, JSON.stringify(sanitizePins(pins)));
export function readHomeDocId(vaultKey: string): string | null {
  const v = readKey(KEYS.home + vaultKey);
  return isDocId(v) ? v : null;
}
export function readItemColors(vaultKey: string): Record<string, string> {
  try {
    const v = JSON.parse(readKey(KEYS.itemColors + vaultKey) ?? '{}');
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter(([, c]) => typeof c === 'string' && PALETTE_IDS.has(c))) as Record<string, string>;
  } catch {
    return {};
  }
}
export const writeItemColors = (vaultKey: string, colors: Record<string, string>) =>
  writeKey(KEYS.itemColors + vaultKey, JSON.stringify(colors));
const ADOPTED = 'context.itemColors.adopted:';
// Unreadable storage counts as adopted, so local colours are never offered twice.
export function readColorsAdopted(vaultKey: string): boolean {
  try {
    return localStorage.getItem(ADOPTED + vaultKey) === '1';
  } catch {
    return true;
  }
}
export const markColorsAdopted = (vaultKey: string) => writeKey(ADOPTED + vaultKey, '1');

// The server's colours win; the first time for a vault, local colours the
// server lacks are kept and offered to it.
export function adoptVaultColors(
  local: Record<string, string>, server: Record<string, unknown>, adopted: boolean,
): { colors: Record<string, string>; offer: Record<string, string> } {
  const colors: Record<string, string> = {};
  for (const [path, c] of Object.entries(server ?? {})) if (typeof c === 'string' && PALETTE_IDS.has(c)) colors[path] = c;
  const offer: Record<string, string> = {};
  if (!adopted) {
    for (const [path, c] of Object.entries(local)) {
      if (path in colors || !PALETTE_IDS.has(c)) continue;
      colors[path] = c;
      offer[path] = c;
    }
  }
  return { colors, offer };
}

export type ViewKey = keyof Appearance;
export const VIEW_KEYS: ViewKey[] = ['theme', 'autoColors', 'contentWidth', 'textSize', 'lineNumbers', 'properties'];
export function normalizeViewSetting<K extends ViewKey>(key: K, value: unknown): Appearance[K] | undefined {
  return (validateAppearance({ [key]: value }) as Partial<Appearance>)[key];
}
export const parseViewSettings = (raw: unknown): Partial<Appearance> => validateAppearance(raw);

export interface VaultAppearance extends Partial<Appearance> {
  pinnedItems?: Pin[];
  homeDocId?: string | null;
}
export function parseVaultAppearance(raw: unknown): VaultAppearance {
  const out: VaultAppearance = validateAppearance(raw);
  if (raw && typeof raw === 'object') {
    const r = raw as Record<string, unknown>;
    if (Array.isArray(r.pinnedItems)) out.pinnedItems = sanitizePins(r.pinnedItems);
    if (r.homeDocId === null || isDocId(r.homeDocId)) out.homeDocId = r.homeDocId as string | null;
  }
  return out;
}

export function effectiveViewSettings(
  personal: Partial<Appearance>, vault: Partial<Appearance> | null, defaults: Appearance = APPEARANCE_DEFAULTS,
): Appearance {
  const p = parseViewSettings(personal);
  const v = parseViewSettings(vault);
  const out = { ...defaults };
  for (const k of VIEW_KEYS) {
    const val = p[k] ?? v[k];
    if (val !== undefined) (out as Record<string, unknown>)[k] = val;
  }
  return out;
}
export const effectiveAppearance = (personal: Partial<Appearance>, shared: Partial<Appearance> | null) =>
  effectiveViewSettings(personal, shared);
export function viewSettingSource(key: ViewKey, personal: Partial<Appearance>, vaultHasIt: boolean): 'personal' | 'vault' | 'default' {
  if (normalizeViewSetting(key, personal?.[key]) !== undefined) return 'personal';
  return vaultHasIt ? 'vault' : 'default';
}
export function withViewSetting<K extends ViewKey>(settings: Partial<Appearance>, key: K, value: Appearance[K] | undefined | null) {
  const out = { ...settings };
  if (value === undefined || value === null) delete out[key];
  else out[key] = value;
  return out;
}

export const homeActivationKey = (vaultPath: string, homeId: string, homePath: string, revision: number) =>
  `${vaultPath}/${homeId}/${homePath}:${revision}`;

// Item colours.
const paletteEntry = (id: string) => PALETTE.find((p) => p.id === id);
export const colorValue = (id: string) => paletteEntry(id)?.value ?? null;
export const colorForKey = (key: string) => PALETTE[fnv1a(key) % PALETTE.length];
export const autoColorId = (user: string, vault: string, identity: string) =>
  PALETTE[fnv1a(`${user}\0${vault}\0${identity}`) % PALETTE.length].id;

export interface ColorTreeNode {
  path: string;
  isDir?: boolean;
  children?: ColorTreeNode[] | null;
}
// Level by level; each folder steps from its automatic colour by 7 until its
// family differs from the two sibling folders just before it.
export function assignFolderColors(
  user: string, vault: string, tree: ColorTreeNode[] | ColorTreeNode,
  identities: Record<string, string | undefined>, explicit: Record<string, string>,
): Record<string, string> {
  const out: Record<string, string> = {};
  const famOf = (id: string) => paletteEntry(id)?.family;
  let level: ColorTreeNode[][] = [Array.isArray(tree) ? tree : tree.children ?? []];
  while (level.length) {
    const next: ColorTreeNode[][] = [];
    for (const siblings of level) {
      const folders = siblings.filter((n) => n.isDir);
      const assigned: string[] = [];
      for (const f of folders) {
        let id = explicit[f.path];
        if (!id || !PALETTE_IDS.has(id)) {
          const startId = autoColorId(user, vault, identities[f.path] || f.path);
          const start = PALETTE.findIndex((p) => p.id === startId);
          const avoid = new Set(assigned.slice(-2).map(famOf));
          id = startId;
          for (let k = 0; k < PALETTE.length; k++) {
            const cand = PALETTE[(start + 7 * k) % PALETTE.length];
            if (!avoid.has(cand.family)) {
              id = cand.id;
              break;
            }
          }
        }
        out[f.path] = id;
        assigned.push(id);
        if (f.children?.length) next.push(f.children);
      }
    }
    level = next;
  }
  return out;
}

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}
export type VaultIcon = { kind: 'preset'; icon: string; color: string } | { kind: 'image'; src: string };
export function parseVaultIcon(v: unknown): VaultIcon | null {
  if (typeof v !== 'string') return null;
  const m = /^preset:([A-Za-z0-9]+):([a-z]+)$/.exec(v);
  if (m) {
    if (!(VAULT_ICONS as readonly string[]).includes(m[1])) return null;
    if (m[2] !== 'none' && !PALETTE_IDS.has(m[2])) return null;
    return { kind: 'preset', icon: m[1], color: m[2] };
  }
  if (v.length <= 98_304 && /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/]+=*$/.test(v)) return { kind: 'image', src: v };
  return null;
}
export function derivedVaultIcon(key: string): VaultIcon {
  return {
    kind: 'preset',
    icon: VAULT_ICONS[fnv1a('icon\0' + key) % VAULT_ICONS.length],
    color: colorForKey(key).id,
  };
}
