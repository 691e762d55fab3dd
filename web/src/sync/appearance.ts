// Vault appearance records, pins and the item colour palette.
import { validateAppearance, type Appearance, APPEARANCE_DEFAULTS, VAULT_ICONS, readKey, writeKey, KEYS } from '../store/preferences';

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
export function sanitisePins(v: unknown): Pin[] {
  if (!Array.isArray(v)) return [];
  const out: Pin[] = [];
  for (const x of v) {
    const p = validPin(x);
    if (p && out.length < 200) out.push(p);
  }
  return out;
}

export function readPins(vaultKey: string): Pin[] {
  try {
    return sanitisePins(JSON.parse(readKey(KEYS.pins + vaultKey) ?? '[]'));
  } catch {
    return [];
  }
}
export const writePins = (vaultKey: string, pins: Pin[]) => writeKey(KEYS.pins + vaultKey, JSON.stringify(sanitisePins(pins)));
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

export interface VaultAppearance extends Partial<Appearance> {
  pinnedItems?: Pin[];
  homeDocId?: string | null;
}
export function validateVaultAppearance(raw: unknown): VaultAppearance {
  const out: VaultAppearance = validateAppearance(raw);
  if (raw && typeof raw === 'object') {
    const r = raw as Record<string, unknown>;
    if (Array.isArray(r.pinnedItems)) out.pinnedItems = sanitisePins(r.pinnedItems);
    if (r.homeDocId === null || isDocId(r.homeDocId)) out.homeDocId = r.homeDocId as string | null;
  }
  return out;
}
// Personal override, else the shared vault value, else the default.
export function effectiveAppearance(personal: Partial<Appearance>, shared: Partial<Appearance> | null): Appearance {
  return { ...APPEARANCE_DEFAULTS, ...(shared ?? {}), ...personal };
}

function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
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
    color: PALETTE[fnv1a('color\0' + key) % PALETTE.length].id,
  };
}
