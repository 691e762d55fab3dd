// Shows the vault settings when the store asks for them.
import { lazy, Suspense } from 'react';
import { useAppStore } from '../store';
import { ErrorBoundary } from '../ui';

const VaultSettingsDialog = lazy(() => import('./VaultSettingsDialog'));

export function VaultSettingsHost() {
  const request = useAppStore((s) => s.settingsRequest);
  const show = useAppStore((s) => s.authStatus === 'signed-in' || !!s.vault);
  if (request?.which !== 'vault' || !show) return null;
  return (
    <ErrorBoundary label="Vault settings">
      <Suspense fallback={null}>
        <VaultSettingsDialog initialSection={request.tab} onClose={() => useAppStore.getState().dismissSettings()} />
      </Suspense>
    </ErrorBoundary>
  );
}
