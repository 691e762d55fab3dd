import { lazy, Suspense, useEffect, useState } from 'react';
import { derivedVaultIcon, parseVaultIcon, PALETTE, type VaultIcon, readKey } from '../store';

const ICON_KEY = 'context.vaultIcon:';

const PresetIcon = lazy(() => import('./presetIcons'));

export const VAULT_ICON_EVENT = 'context:vault-icon-changed';

// A synced vault shows its organisation's logo, a local one the icon stored
// on this device for its folder; without a valid value the derived preset.
export function vaultIconFor(source: { path?: string | null; orgId?: string | null; logo?: string | null }): VaultIcon {
  if (source.orgId) return parseVaultIcon(source.logo) ?? derivedVaultIcon(source.orgId);
  const key = source.path ?? '';
  return parseVaultIcon(readKey(ICON_KEY + key)) ?? derivedVaultIcon(key);
}

export function useVaultIcon(source: { path?: string | null; orgId?: string | null; logo?: string | null }): VaultIcon {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const on = () => setTick((t) => t + 1);
    window.addEventListener(VAULT_ICON_EVENT, on);
    return () => window.removeEventListener(VAULT_ICON_EVENT, on);
  }, []);
  void tick;
  return vaultIconFor(source);
}

const initial = (name: string) => Array.from(name.trim())[0]?.toUpperCase() ?? '?';

export function VaultTile(props: { icon: VaultIcon; name: string; size?: 'sm' | 'md' }) {
  const { icon, name } = props;
  const cls = `vault-tile vault-tile--${props.size ?? 'md'}`;
  if (icon.kind === 'image') {
    return <span className={`${cls} vault-tile--image`} aria-hidden="true"><img src={icon.src} alt="" draggable={false} /></span>;
  }
  const colour = PALETTE.find((p) => p.id === icon.color);
  const style = colour ? { ['--tile-fg' as string]: colour.value, ['--tile-bg' as string]: colour.fill } : undefined;
  return (
    <span className={`${cls}${colour ? '' : ' vault-tile--plain'}`} style={style} aria-hidden="true" data-icon={icon.icon} data-color={icon.color}>
      <Suspense fallback={<span className="vault-tile-initial">{initial(name)}</span>}>
        <PresetIcon icon={icon.icon} />
      </Suspense>
    </span>
  );
}
