// The agent launch bar of the Home dashboard, at the top of the main column;
// the launcher itself loads only once a Home dashboard is open.
import { lazy, Suspense } from 'react';
import { useAppStore } from '../store';
import { viewerOf } from '../sync';

const AgentLaunch = lazy(() => import('./AgentLaunch').then((m) => ({ default: m.AgentLaunch })));

export function HomeLaunchBar() {
  const vault = useAppStore((s) => s.vault);
  const open = useAppStore((s) => s.openNotePath);
  const isHome = useAppStore((s) => !!s.openNotePath && !!s.personalHomeDocId && s.titles[s.openNotePath]?.id === s.personalHomeDocId);
  if (!vault || !open || !isHome || viewerOf(open) !== 'html') return null;
  return (
    <div className="dashboard-launch-bar" data-path={open}>
      <Suspense fallback={null}>
        <AgentLaunch key={`${vault.path}\n${vault.epoch}`} path={open} expectedEpoch={vault.epoch} />
      </Suspense>
    </div>
  );
}
