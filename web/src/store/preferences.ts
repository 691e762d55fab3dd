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
export const readRightPanelTab = (): 'activity' | 'versions' =>
  readKey(KEYS.rightPanelTab) === 'versions' ? 'versions' : 'activity';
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
export function readAppearanceOverrides(): Partial<Appearance> {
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

export interface JustUpdated {
  version: string;
  notes: string;
}
export const readJustUpdated = () =>
  readJson<JustUpdated | null>(
    KEYS.justUpdated,
    (v): v is JustUpdated => !!v && typeof (v as JustUpdated).version === 'string' && typeof (v as JustUpdated).notes === 'string',
    null,
  );

// Vault icons: "preset:{icon}:{color}" or a small png/jpeg/webp data URL.
export const VAULT_ICONS = [
  'book', 'bookshelf', 'archive', 'briefcase', 'building', 'house', 'bank', 'globe', 'compass', 'map', 'signpost',
  'lightbulb', 'lightning', 'star', 'gem', 'trophy', 'award', 'heart', 'flower1', 'flower2', 'tree', 'sun', 'moonStars',
  'cloud', 'palette', 'brush', 'pen', 'puzzle', 'key', 'camera', 'controller', 'cup', 'megaphone', 'newspaper',
  'mortarboard', 'magic', 'piggyBank', 'boxSeam', 'envelope', 'bicycle',
] as const;
