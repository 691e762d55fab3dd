// Device preferences in local storage. Reads fall back to the default on any
// failure or foreign value; writes ignore storage failures.

export const KEYS = {
  theme: 'wmt-theme',
  appearance: 'context.appearanceOverrides.v1',
  editorMeasure: 'context.editorMeasure',
  readableLineLength: 'context.readableLineLength',
  editorFontSize: 'context.editorFontSize',
  lineNumbers: 'context.lineNumbers',
  propertiesMode: 'context.propertiesMode',
  treeSort: 'context.treeSort',
  sidebarWidth: 'context.sidebarWidth',
  sidebarHidden: 'context.sidebarHidden',
  homeSectionHidden: 'context.homeSectionHidden',
  rightPanelTab: 'pelmar.rightPanelTab',
  activityStatus: 'context.activityStatus',
  mentionSound: 'context.mentionSound',
  justUpdated: 'context.justUpdated',
  pins: 'context.pins:',
  itemColors: 'context.itemColors:',
  home: 'context.home:',
  autoItemColors: 'context.automaticItemColors:',
  serverChoice: 'context.serverChoice',
  orgVaults: 'context.orgVaults',
  knownVaults: 'context.knownVaults',
  lastVault: 'context.lastVault',
  knownMemberships: 'context.knownMemberships',
  teamAccess: 'context.teamAccess',
  invitesSeen: 'context.invites.seen.v1',
  vaultIconUploads: 'context.vaultIcon.recentUploads',
  vaultIcon: 'context.vaultIcon:',
  folderSort: 'context.folderSort:',
  itemOrder: 'context.itemOrder:',
} as const;

export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    /* storage unavailable */
  }
}
export function readJson<T>(key: string, valid: (v: unknown) => v is T, fallback: T): T {
  const raw = readKey(key);
  if (raw === null) return fallback;
  try {
    const v = JSON.parse(raw);
    return valid(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const num = (raw: string | null): number | null => {
  if (raw === null || raw.trim() === '') return null;
  const v = Number(raw);
  return Number.isFinite(v) ? v : null;
};

export type Measure = 'full' | number;
export const clampMeasure = (v: number) => clamp(Math.round(v / 4) * 4, 60, 120);
export function readEditorMeasure(): Measure {
  const raw = readKey(KEYS.editorMeasure);
  if (raw === null) {
    const old = readKey(KEYS.readableLineLength);
    return old === null || old === 'off' ? 'full' : 88;
  }
  if (raw === 'full') return 'full';
  const v = num(raw);
  return v === null ? 'full' : clampMeasure(v);
}
export const clampFontSize = (v: number) => clamp(Math.round(v), 12, 24);
export function readEditorFontSize(): number {
  const v = num(readKey(KEYS.editorFontSize));
  return v === null ? 16 : clampFontSize(v);
}
export const readLineNumbers = () => readKey(KEYS.lineNumbers) === 'on';
export type PropertiesMode = 'visible' | 'hidden' | 'source';
export function readPropertiesMode(): PropertiesMode {
  const v = readKey(KEYS.propertiesMode);
  return v === 'hidden' || v === 'source' ? v : 'visible';
}
export type TreeSort = 'recent' | 'name' | 'name-desc';
export function readTreeSort(): TreeSort {
  const v = readKey(KEYS.treeSort);
  return v === 'name' || v === 'name-desc' ? v : 'recent';
}

export const TREE_SORTS: readonly TreeSort[] = ['recent', 'name', 'name-desc'];
export const isTreeSort = (v: unknown): v is TreeSort => v === 'recent' || v === 'name' || v === 'name-desc';
export const writeTreeSort = (v: TreeSort) => writeKey(KEYS.treeSort, v);
// Folder path → its own sort; invalid entries are dropped.
export function readFolderSorts(vaultPath: string): Record<string, TreeSort> {
  const out: Record<string, TreeSort> = {};
  const v = readJson<unknown>(KEYS.folderSort + vaultPath, (_): _ is unknown => true, null);
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const [k, s] of Object.entries(v)) if (isTreeSort(s)) out[k] = s;
  return out;
}
export const writeFolderSorts = (vaultPath: string, m: Record<string, TreeSort>) =>
  writeKey(KEYS.folderSort + vaultPath, JSON.stringify(m));
// Folder path ("" for the root) → child paths in the order they were dragged into.
export function readItemOrder(vaultPath: string): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  const v = readJson<unknown>(KEYS.itemOrder + vaultPath, (_): _ is unknown => true, null);
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const [k, list] of Object.entries(v)) {
    if (Array.isArray(list)) out[k] = list.filter((x): x is string => typeof x === 'string');
  }
  return out;
}
export const writeItemOrder = (vaultPath: string, m: Record<string, string[]>) =>
  writeKey(KEYS.itemOrder + vaultPath, JSON.stringify(m));

export type Platform = 'macos' | 'windows' | 'linux' | 'other';
export function platformOf(ua: string): Platform {
  if (/Mac OS X|Macintosh/.test(ua)) return 'macos';
  if (/Windows/.test(ua)) return 'windows';
  if (/Linux|X11/.test(ua)) return 'linux';
  return 'other';
}

export const SIDEBAR_MIN = 264;
export function clampSidebarWidth(width: unknown, windowWidth: number, platform: Platform): number {
  const w = typeof width === 'string' ? num(width) : typeof width === 'number' ? width : null;
  if (w === null || !Number.isFinite(w)) return SIDEBAR_MIN;
  const reserve = platform === 'windows' ? 440 : 320;
  const hi = Math.max(SIDEBAR_MIN, Math.min(560, windowWidth - reserve));
  return Math.round(clamp(w, SIDEBAR_MIN, hi));
}
export const readSidebarWidth = (windowWidth: number, platform: Platform) =>
  clampSidebarWidth(readKey(KEYS.sidebarWidth), windowWidth, platform);
export const readSidebarHidden = () => readKey(KEYS.sidebarHidden) === 'hidden';
export const readHomeSectionHidden = () => readKey(KEYS.homeSectionHidden) === 'true';
export type ActivityStatus = 'online' | 'away' | 'busy' | 'invisible';
export function readActivityStatus(): ActivityStatus {
  const v = readKey(KEYS.activityStatus);
  return v === 'away' || v === 'busy' || v === 'invisible' ? v : 'online';
}
export const readMentionSound = () => readKey(KEYS.mentionSound) !== 'off';

export type ThemeMode = 'system' | 'light' | 'dark';
export function readThemeMode(): ThemeMode {
  const v = readKey(KEYS.theme);
  return v === 'light' || v === 'dark' ? v : 'system';
}

export interface Appearance {
  theme: ThemeMode;
  autoColors: boolean;
  contentWidth: Measure;
  textSize: number;
  lineNumbers: boolean;
  properties: PropertiesMode;
}
export const APPEARANCE_DEFAULTS: Appearance = {
  theme: 'system', autoColors: true, contentWidth: 'full', textSize: 16, lineNumbers: false, properties: 'visible',
};
export function validateAppearance(raw: unknown): Partial<Appearance> {
  const out: Partial<Appearance> = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  const r = raw as Record<string, unknown>;
  if (r.theme === 'system' || r.theme === 'light' || r.theme === 'dark') out.theme = r.theme;
  if (typeof r.autoColors === 'boolean') out.autoColors = r.autoColors;
  if (typeof r.lineNumbers === 'boolean') out.lineNumbers = r.lineNumbers;
  if (r.contentWidth === 'full') out.contentWidth = 'full';
  else if (typeof r.contentWidth === 'number' && Number.isFinite(r.contentWidth)) out.contentWidth = clamp(Math.round(r.contentWidth), 60, 120);
  if (typeof r.textSize === 'number' && Number.isFinite(r.textSize)) out.textSize = clampFontSize(r.textSize);
  if (r.properties === 'visible' || r.properties === 'hidden' || r.properties === 'source') out.properties = r.properties;
  return out;
}
export function readAppearanceOverrides(userId?: string | null): Partial<Appearance> {
  const raw = readKey(KEYS.appearance);
  if (raw !== null) {
    try {
      return validateAppearance(JSON.parse(raw));
    } catch {
      return {};
    }
  }
  // Built once from the older keys, keeping valid values that differ from the defaults.
  const old: Partial<Appearance> = {};
  const theme = readThemeMode();
  if (theme !== 'system') old.theme = theme;
  if (userId ? !readAutomaticItemColors(userId) : anyAutoColorsOff()) old.autoColors = false;
  const measure = readEditorMeasure();
  if (measure !== 'full') old.contentWidth = measure;
  const size = readEditorFontSize();
  if (size !== 16) old.textSize = size;
  if (readLineNumbers()) old.lineNumbers = true;
  const props = readPropertiesMode();
  if (props !== 'visible') old.properties = props;
  writeKey(KEYS.appearance, JSON.stringify(old));
  return old;
}

// Vault icons: "preset:{icon}:{color}" or a small png/jpeg/webp data URL.
export const VAULT_ICONS = [
  'book', 'bookshelf', 'archive', 'briefcase', 'building', 'house', 'bank', 'globe', 'compass', 'map', 'signpost',
  'lightbulb', 'lightning', 'star', 'gem', 'trophy', 'award', 'heart', 'flower1', 'flower2', 'tree', 'sun', 'moonStars',
  'cloud', 'palette', 'brush', 'pen', 'puzzle', 'key', 'camera', 'controller', 'cup', 'megaphone', 'newspaper',
  'mortarboard', 'magic', 'piggyBank', 'boxSeam', 'envelope', 'bicycle',
] as const;

// Labels and hints of the choices the settings and menus offer.
export const PROPERTIES_MODES: readonly { value: PropertiesMode; label: string; hint: string }[] = [
  { value: 'visible', label: 'Visible', hint: 'Shown as a panel above the note' },
  { value: 'hidden', label: 'Hidden', hint: 'Not shown; still in the file' },
  { value: 'source', label: 'Source', hint: 'Shown as plain YAML' },
];
export const ACTIVITY_STATUSES: readonly { value: ActivityStatus; label: string; hint: string }[] = [
  { value: 'online', label: 'Online', hint: 'Active and available' },
  { value: 'away', label: 'Away', hint: 'Not at the keyboard right now' },
  { value: 'busy', label: 'Busy', hint: 'Please do not disturb' },
  { value: 'invisible', label: 'Invisible', hint: 'Appear offline to teammates' },
];

export const writeThemeMode = (v: ThemeMode) => writeKey(KEYS.theme, v === 'system' ? null : v);
export const writeAppearanceOverrides = (v: Partial<Appearance>) => writeKey(KEYS.appearance, JSON.stringify(validateAppearance(v)));

// Automatic item colours, per user ("local" before sign-in).
const autoColorsKey = (userId?: string | null) => KEYS.autoItemColors + (userId || 'local');
export const readAutomaticItemColors = (userId?: string | null) => readKey(autoColorsKey(userId)) !== 'off';
function anyAutoColorsOff(): boolean {
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k && k.startsWith(KEYS.autoItemColors) && localStorage.getItem(k) === 'off') return true;
    }
  } catch {
    /* storage unavailable */
  }
  return false;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const anyJson = (v: unknown): v is unknown => v !== undefined;
const stripSlashes = (server: string) => server.replace(/\/+$/, '');

// Organisation id → the local folder of its vault; a folder belongs to one organisation at most.
export function readOrgVaults(): Record<string, string> {
  const v = readJson<unknown>(KEYS.orgVaults, anyJson, null);
  if (!isRecord(v)) return {};
  const out: Record<string, string> = {};
  for (const [org, path] of Object.entries(v)) if (org && typeof path === 'string' && path) out[org] = path;
  return out;
}
export function bindOrgVault(orgId: string, path: string): Record<string, string> {
  const m = readOrgVaults();
  for (const [org, p] of Object.entries(m)) if (p === path) delete m[org];
  m[orgId] = path;
  writeKey(KEYS.orgVaults, JSON.stringify(m));
  return m;
}
export function unbindOrgVault(orgId: string): Record<string, string> {
  const m = readOrgVaults();
  delete m[orgId];
  writeKey(KEYS.orgVaults, JSON.stringify(m));
  return m;
}

export interface KnownVault {
  id: string;
  name: string;
}
const knownVaultList = (v: unknown): KnownVault[] | null =>
  Array.isArray(v)
    ? v.filter((x): x is KnownVault => isRecord(x) && typeof x.id === 'string' && x.id !== '' && typeof x.name === 'string')
      .map((x) => ({ id: x.id, name: x.name }))
    : null;
export function readKnownVaults(server: string): KnownVault[] {
  const own = knownVaultList(readJson<unknown>(`${KEYS.knownVaults}:${server}`, anyJson, null));
  return own ?? knownVaultList(readJson<unknown>(KEYS.knownVaults, anyJson, null)) ?? [];
}
export const writeKnownVaults = (server: string, list: KnownVault[]) =>
  writeKey(`${KEYS.knownVaults}:${server}`, JSON.stringify(list.map((x) => ({ id: x.id, name: x.name }))));

export const readLastVaultOrg = () => readKey(KEYS.lastVault) || null;
export const writeLastVaultOrg = (orgId: string) => writeKey(KEYS.lastVault, orgId);
// Forgetting an organisation clears the remembered one only when it is that organisation.
export function forgetLastVaultOrg(orgId: string): void {
  if (readKey(KEYS.lastVault) === orgId) writeKey(KEYS.lastVault, null);
}

const membershipKey = (server: string, userId: string) => `${stripSlashes(server)}|${userId}`;
function readMembershipMap(): Record<string, string[]> {
  const v = readJson<unknown>(KEYS.knownMemberships, anyJson, null);
  if (!isRecord(v)) return {};
  const out: Record<string, string[]> = {};
  for (const [k, list] of Object.entries(v)) {
    if (Array.isArray(list)) out[k] = list.filter((x): x is string => typeof x === 'string' && x !== '');
  }
  return out;
}
export const readKnownMemberships = (server: string, userId: string): string[] => readMembershipMap()[membershipKey(server, userId)] ?? [];
export function addKnownMemberships(server: string, userId: string, orgIds: string[]): string[] {
  const m = readMembershipMap();
  const k = membershipKey(server, userId);
  const list = [...new Set([...(m[k] ?? []), ...orgIds.filter((x) => typeof x === 'string' && x !== '')])];
  m[k] = list;
  writeKey(KEYS.knownMemberships, JSON.stringify(m));
  return list;
}

export const INVITES_SEEN_EVENT = 'context:invites-seen';
export function readSeenInvites(): string[] {
  const v = readJson<unknown>(KEYS.invitesSeen, anyJson, null);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}
export function writeSeenInvites(ids: string[]): void {
  const list = [...new Set(ids)];
  writeKey(KEYS.invitesSeen, JSON.stringify(list));
  window.dispatchEvent(new CustomEvent(INVITES_SEEN_EVENT, { detail: list }));
}
export const markInvitesSeen = (ids: string[]) => writeSeenInvites([...readSeenInvites(), ...ids]);

// Vault icons on this device. The stored text is parsed where it is shown.
export const VAULT_ICON_EVENT = 'context:vault-icon-changed';
export const VAULT_ICON_IMAGE_MAX = 96 * 1024;
export const MAX_RECENT_ICON_UPLOADS = 8;
export const isImageIconValue = (v: unknown): v is string =>
  typeof v === 'string' && v.length <= VAULT_ICON_IMAGE_MAX && /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/]+=*$/.test(v);
const iconChanged = (detail: unknown) => window.dispatchEvent(new CustomEvent(VAULT_ICON_EVENT, { detail }));
export const readVaultIconValue = (vaultKey: string) => readKey(KEYS.vaultIcon + vaultKey);
export function writeVaultIconValue(vaultKey: string, value: string | null): void {
  writeKey(KEYS.vaultIcon + vaultKey, value);
  iconChanged({ key: vaultKey, value });
}
export function readRecentIconUploads(): string[] {
  const v = readJson<unknown>(KEYS.vaultIconUploads, anyJson, null);
  if (!Array.isArray(v)) return [];
  return [...new Set(v.filter(isImageIconValue))].slice(0, MAX_RECENT_ICON_UPLOADS);
}
function writeRecentIconUploads(list: string[]): string[] {
  writeKey(KEYS.vaultIconUploads, JSON.stringify(list));
  iconChanged({ uploads: list });
  return list;
}
export function addRecentIconUpload(value: string): string[] {
  if (!isImageIconValue(value)) return readRecentIconUploads();
  return writeRecentIconUploads([value, ...readRecentIconUploads().filter((x) => x !== value)].slice(0, MAX_RECENT_ICON_UPLOADS));
}
