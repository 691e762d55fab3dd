// The switch between the notes and the agent workspace. The agent workspace
// loads as its own chunk the first time it shows and then stays mounted.
import { lazy, Suspense, type ReactNode } from 'react';
import { useAppStore, type ViewMode } from '../store';
import { ErrorBoundary } from '../ui';

const TarnelController = lazy(() => import('../tarnel/TarnelController'));
const setViewMode = (next: ViewMode) => useAppStore.getState().setViewMode(next);
export const useViewMode = () => useAppStore((s) => s.viewMode);
export const currentViewMode = () => useAppStore.getState().viewMode;

export function ChatsAndProjectsButton({ className = 'icon-btn' }: { className?: string }) {
  return <button type="button" className={className} onClick={() => setViewMode('tarnel')}>Chats und Projekte</button>;
}

// Fixed over the window: it stays where it is in the tree whatever the notes
// show, and dialogs with a stacking order of their own stay above it.
const SHOWN = { position: 'fixed', inset: 0 } as const;

/** The agent workspace, hidden while the notes show. */
export function TarnelHost() {
  const view = useViewMode();
  return (
    <div className="tarnel-host" style={view === 'tarnel' ? SHOWN : { display: 'none' }}>
      <ErrorBoundary label="Tarnel">
        <Suspense fallback={<div className="booting">ORLA Quill wird geladen …</div>}>
          <TarnelController onShowQuill={() => setViewMode('quill')} />
        </Suspense>
      </ErrorBoundary>
    </div>
  );
}

/** Hides the notes view while the agent workspace shows. */
export function QuillView({ children }: { children: ReactNode }) {
  const view = useViewMode();
  return <div className="quill-view" style={view === 'quill' ? { display: 'contents' } : { display: 'none' }}>{children}</div>;
}
