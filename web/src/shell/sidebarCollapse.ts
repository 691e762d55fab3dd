// Whether the sidebar is collapsed: a freshly activated Home dashboard hides
// it, the Home note has its own passing choice, everything else follows the
// stored preference.
import { useEffect, useState } from 'react';
import { useAppStore, KEYS, readSidebarHidden, writeKey, homeActivationKey } from '../store';

export type CollapseSource = 'activation' | 'home' | 'stored';

export interface CollapseInputs {
  activationKey: string | null;
  toggledKey: string | null;
  openIsHome: boolean;
  transientHidden: boolean;
  storedHidden: boolean;
}

export function sidebarCollapse(i: CollapseInputs): { hidden: boolean; source: CollapseSource } {
  if (i.activationKey) return { hidden: i.toggledKey !== i.activationKey, source: 'activation' };
  if (i.openIsHome) return { hidden: i.transientHidden, source: 'home' };
  return { hidden: i.storedHidden, source: 'stored' };
}

interface HomeSlots {
  homeActivation?: { vaultPath: string; path: string; revision: number } | null;
  personalHomeDocId?: string | null;
  activeVirtualTab?: string | null;
}

export function useSidebarCollapse(): { hidden: boolean; toggle(): void } {
  const openNotePath = useAppStore((s) => s.openNotePath);
  const activation = useAppStore((s) => (s as HomeSlots).homeActivation ?? null);
  const homeId = useAppStore((s) => (s as HomeSlots).personalHomeDocId ?? null);
  const virtualActive = useAppStore((s) => !!(s as HomeSlots).activeVirtualTab);
  const homePath = useAppStore((s) => {
    if (!homeId) return null;
    for (const t of Object.values(s.titles)) if (t.id === homeId) return t.path;
    return null;
  });
  const activationKey =
    activation && activation.path === openNotePath && !virtualActive
      ? homeActivationKey(activation.vaultPath, homeId ?? '', activation.path, activation.revision)
      : null;
  const openIsHome = !!homePath && homePath === openNotePath && !virtualActive;

  const [storedHidden, setStored] = useState(readSidebarHidden);
  const [transientHidden, setTransient] = useState(false);
  const [toggledKey, setToggledKey] = useState<string | null>(null);
  useEffect(() => {
    setTransient(false);
    setToggledKey(null);
  }, [homePath, activationKey]);

  const { hidden, source } = sidebarCollapse({ activationKey, toggledKey, openIsHome, transientHidden, storedHidden });
  const toggle = () => {
    if (source === 'activation') setToggledKey((k) => (k === activationKey ? null : activationKey));
    else if (source === 'home') setTransient((h) => !h);
    else {
      writeKey(KEYS.sidebarHidden, storedHidden ? 'shown' : 'hidden');
      setStored(!storedHidden);
    }
  };
  return { hidden, toggle };
}
