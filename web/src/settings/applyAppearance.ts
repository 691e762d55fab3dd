// The appearance in force: a personal override, else the synced vault's
// default, else the built-in one. Written to the editor's text size and the theme.
import { useAppStore } from '../store/appStore';
import { readEditorFontSize, readThemeMode } from '../store/preferences';
import { effectiveAppearance } from '../sync/appearance';
import type { Appearance } from '../store/preferences';
import { applyTheme } from '../shell/theme';

export function applyEffectiveAppearance(personal = personalOverrides()): void {
  const s = useAppStore.getState();
  const shared = s.syncEnabled && s.session?.activeOrganizationId ? s.vaultAppearance : null;
  const a = effectiveAppearance(personal, shared);
  document.documentElement.style.setProperty('--editor-font-size', `${a.textSize}px`);
  applyTheme(a.theme);
}

// The device's own keys, which the account's appearance page writes; a value
// equal to the built-in default leaves the vault's in force.
function personalOverrides(): Partial<Appearance> {
  const out: Partial<Appearance> = {};
  const theme = readThemeMode();
  if (theme !== 'system') out.theme = theme;
  const size = readEditorFontSize();
  if (size !== 16) out.textSize = size;
  return out;
}

/** Re-applies whenever the vault's appearance arrives or changes; answers the stop. */
export function watchVaultAppearance(): () => void {
  let last = useAppStore.getState().vaultAppearance;
  return useAppStore.subscribe((s) => {
    if (s.vaultAppearance === last) return;
    last = s.vaultAppearance;
    applyEffectiveAppearance();
  });
}
