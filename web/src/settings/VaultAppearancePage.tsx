// Vault-wide appearance defaults, set by an owner or admin.
import { useEffect } from 'react';
import { useAppStore, APPEARANCE_DEFAULTS } from '../store';
import { AppearanceControls, type AppearanceValues, nextTheme } from './AppearanceControls';
import { useManager } from './useManager';
import { showNotice } from '../sync';

export function VaultAppearancePage(props: { synced: boolean }) {
  const orgId = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const vaultAppearance = useAppStore((s) => s.vaultAppearance);
  const manager = useManager();
  useEffect(() => {
    if (props.synced && orgId) void useAppStore.getState().loadVaultAppearance(orgId).catch((err) => showNotice(String(err?.message ?? err), 'error'));
    return () => useAppStore.getState().flushVaultAppearance();
  }, [orgId, props.synced]);
  if (!props.synced || !orgId) return <LocalTheme />;
  const values = { ...APPEARANCE_DEFAULTS, ...(vaultAppearance ?? {}) } as AppearanceValues;
  return (
    <div className={`vault-appearance${manager ? '' : ' read-only'}`}>
      <h3>Defaults for everyone in this vault</h3>
      {!manager && <p className="hint">Set by the vault owner</p>}
      <p>People can still override these in their own Appearance settings.</p>
      <fieldset disabled={!manager}>
        <AppearanceControls values={values} onChange={(key, value) => useAppStore.getState().saveVaultAppearance(orgId, { [key]: value })} />
      </fieldset>
      {manager && <button type="button" className="btn" onClick={() => useAppStore.getState().saveVaultAppearance(orgId, { ...APPEARANCE_DEFAULTS })}>Reset to defaults</button>}
    </div>
  );
}

const THEME_NAMES = { light: 'Light', dark: 'Dark', system: 'System' } as const;
// A local vault has no shared defaults: only the theme of this device.
function LocalTheme() {
  const theme = useAppStore((s) => s.themeMode);
  const name = THEME_NAMES[theme];
  return (
    <div className="appearance-row">
      <div className="appearance-label"><strong>Theme</strong></div>
      <button type="button" className="btn" title={`Theme: ${name} (click to change)`} aria-label={`Theme: ${name}. Click to change.`}
        onClick={() => {
          useAppStore.getState().setAppearanceOverride('theme', nextTheme(theme));
        }}>{name}</button>
    </div>
  );
}
