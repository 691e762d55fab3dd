// The appearance in force: the person's own override, else the open synced
// vault's default, else the built-in one. Applied to the page and kept in the
// store fields the views read.
import {
  readAppearanceOverrides, readThemeMode, writeAppearanceOverrides, writeThemeMode, type Appearance, type Measure, type PropertiesMode, type ThemeMode,
} from './preferences';
import { effectiveAppearance, parseVaultAppearance, withViewSetting } from './appearance';
import { applyTheme } from './theme';
import type { AppState } from './appStore';

type Set = (partial: Partial<AppState>) => void;
type Get = () => AppState;

export interface AppearanceSlots {
  appearanceOverrides: Partial<Appearance>;
  themeMode: ThemeMode;
  automaticItemColors: boolean;
  editorMeasure: Measure;
  editorFontSize: number;
  lineNumbers: boolean;
  propertiesMode: PropertiesMode;
  /** Sets (or with no value removes) the person's own value for one key. */
  setAppearanceOverride<K extends keyof Appearance>(key: K, value?: Appearance[K] | null): void;
  applyAppearance(): void;
  setAutomaticItemColors(on: boolean): void;
  setEditorMeasure(m: Measure): void;
  setEditorFontSize(px: number): void;
  setLineNumbers(on: boolean): void;
  setPropertiesMode(mode: PropertiesMode): void;
}

/** The vault's defaults, only while a synced vault of the active organisation is open. */
export function vaultDefaults(s: Pick<AppState, 'syncEnabled' | 'session' | 'vaultAppearance'>): Partial<Appearance> | null {
  return s.syncEnabled && s.session?.activeOrganizationId && s.vaultAppearance ? parseVaultAppearance(s.vaultAppearance) : null;
}

/** The value of `--editor-measure` for a content width. */
export const measureValue = (m: Measure) => (m === 'full' ? '100%' : `${m}ch`);

const FIELDS = (a: Appearance) => ({
  themeMode: a.theme, automaticItemColors: a.autoColors, editorMeasure: a.contentWidth,
  editorFontSize: a.textSize, lineNumbers: a.lineNumbers, propertiesMode: a.properties,
});

export function appearanceActions(set: Set, get: Get): AppearanceSlots {
  const initial = readAppearanceOverrides();
  return {
    appearanceOverrides: initial,
    ...FIELDS(effectiveAppearance(initial, null)),
    setAppearanceOverride(key, value) {
      const next = withViewSetting(get().appearanceOverrides, key, value);
      writeAppearanceOverrides(next);
      // The boot theme follows the person's own choice.
      if (key === 'theme') writeThemeMode((value as ThemeMode | null | undefined) ?? 'system');
      set({ appearanceOverrides: next });
      get().applyAppearance();
    },
    applyAppearance() {
      const s = get();
      // The boot theme key is the person's theme too: the page started in it.
      const boot = readThemeMode();
      const own = s.appearanceOverrides.theme == null && boot !== 'system' ? { ...s.appearanceOverrides, theme: boot } : s.appearanceOverrides;
      const a = effectiveAppearance(own, vaultDefaults(s));
      if (typeof document !== 'undefined') {
        document.documentElement.style.setProperty('--editor-font-size', `${a.textSize}px`);
        applyTheme(a.theme);
      }
      const fields = FIELDS(a);
      if ((Object.keys(fields) as (keyof typeof fields)[]).some((k) => s[k] !== fields[k])) set(fields);
    },
    setAutomaticItemColors: (on) => get().setAppearanceOverride('autoColors', on),
    setEditorMeasure: (m) => get().setAppearanceOverride('contentWidth', m),
    setEditorFontSize: (px) => get().setAppearanceOverride('textSize', px),
    setLineNumbers: (on) => get().setAppearanceOverride('lineNumbers', on),
    setPropertiesMode: (mode) => get().setAppearanceOverride('properties', mode),
  };
}

/** Applies now, and again whenever the vault's defaults or whether they count change. */
export function watchAppearance(store: { getState: Get; subscribe(l: (s: AppState, prev: AppState) => void): () => void }) {
  store.getState().applyAppearance();
  return store.subscribe((s, prev) => {
    if (s.vaultAppearance !== prev.vaultAppearance || s.syncEnabled !== prev.syncEnabled
      || s.session?.activeOrganizationId !== prev.session?.activeOrganizationId) s.applyAppearance();
  });
}
