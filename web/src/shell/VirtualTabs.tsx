// The active tab that is not a note (a read-only text or the change review),
// and the review record that keeps unresolved changes across restarts.
import { lazy, Suspense, useEffect } from 'react';
import { useAppStore } from '../store';
import { listTrashCopies } from '../ipc';
import { reconcileReport, scopes, loadReviewRecord, saveReviewRecord, type Resolution } from '../sync';
import { ErrorBoundary } from '../ui';

const ReviewTab = lazy(() => import('../editor/ReviewTab').then((m) => ({ default: m.ReviewTab })));
const TextTabView = lazy(() => import('../editor/RecoveryViews').then((m) => ({ default: m.TextTabView })));

export interface ReviewRecordDeps {
  storage: Storage;
  listCopies(): Promise<{ stamp: string; relPath: string }[]>;
  setResolved(m: Map<string, Resolution>): void;
  resolved(): Map<string, Resolution>;
  onResolved(l: () => void): () => void;
}

/**
 * At open the stored record's unresolved notices whose copy still exists go
 * back into the notice log; from then on every change rewrites the record.
 */
export function startReviewRecord(vaultPath: string, d: ReviewRecordDeps): () => void {
  let stopped = false;
  const stops: (() => void)[] = [];
  void (async () => {
    let copies: Set<string> | null = null;
    try {
      copies = new Set((await d.listCopies()).map((c) => `${c.stamp}/${c.relPath}`));
    } catch {
      copies = null;
    }
    if (stopped) return;
    const { notices, resolved } = loadReviewRecord(d.storage, vaultPath, copies ? (c) => copies!.has(`${c.stamp}/${c.relPath}`) : null);
    for (const n of notices) {
      const { kind, path, docId, newPath, detail } = n;
      reconcileReport.record({ kind, path, docId, newPath, detail }, { at: n.at, seeded: true });
    }
    d.setResolved(new Map([...resolved, ...d.resolved()]));
    // While another vault takes over, the log already answers for it: never under this key.
    const save = () => {
      if ((scopes.current()?.vaultPath ?? '') === vaultPath) saveReviewRecord(d.storage, vaultPath, reconcileReport.items(), d.resolved());
    };
    stops.push(reconcileReport.subscribe(save), d.onResolved(save));
  })();
  return () => {
    stopped = true;
    stops.forEach((s) => s());
  };
}

function useReviewRecord() {
  const path = useAppStore((s) => s.vault?.path ?? null);
  const epoch = useAppStore((s) => s.vault?.epoch ?? null);
  useEffect(() => {
    if (!path) return;
    return startReviewRecord(path, {
      storage: localStorage,
      listCopies: () => listTrashCopies(epoch),
      setResolved: (m) => useAppStore.getState().setReviewResolved(m),
      resolved: () => useAppStore.getState().reviewResolved,
      onResolved: (l) => useAppStore.subscribe((s, prev) => s.reviewResolved !== prev.reviewResolved && l()),
    });
  }, [path, epoch]);
}

export function VirtualTabView() {
  useReviewRecord();
  const tab = useAppStore((s) => s.virtualTabs.find((t) => t.id === s.activeVirtualTab) ?? null);
  if (!tab) return null;
  return (
    <div className="virtual-tab-view">
      <ErrorBoundary label="Compare" resetKey={tab.id}>
        <Suspense fallback={<p className="recovery-status" role="status">Loading…</p>}>
          {tab.kind === 'review' ? <ReviewTab /> : <TextTabView key={tab.id} title={tab.title} subtitle={tab.subtitle} source={tab.source} path={tab.path} />}
        </Suspense>
      </ErrorBoundary>
    </div>
  );
}
