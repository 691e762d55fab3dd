// Listens for the new-dashboard event from the first paint on; the dialog
// itself, with its templates and agent launch, loads when first asked for.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store';
import { NEW_DASHBOARD_EVENT, type NewDashboardRequest } from './newDashboardEvent';

const NewDashboardBody = lazy(() => import('./NewDashboardDialog'));

export function NewDashboardDialog() {
  const [req, setReq] = useState<NewDashboardRequest | null>(null);
  const runRef = useRef(0);
  const busyRef = useRef(false);

  useEffect(() => {
    const onOpen = (e: Event) => {
      const s = useAppStore.getState();
      if (!s.vault || busyRef.current) return;
      const d = ((e as CustomEvent).detail ?? {}) as NewDashboardRequest;
      if (s.homePickerOpen) s.closeHomePicker();
      runRef.current += 1;
      setReq({ kind: d.kind === 'link' ? 'link' : undefined, templateId: typeof d.templateId === 'string' ? d.templateId : undefined, manage: !!d.manage, setAsHome: !!d.setAsHome });
    };
    window.addEventListener(NEW_DASHBOARD_EVENT, onOpen);
    return () => window.removeEventListener(NEW_DASHBOARD_EVENT, onOpen);
  }, []);

  if (!req) return null;
  return (
    <Suspense fallback={null}>
      <NewDashboardBody key={runRef.current} req={req} run={runRef.current} runRef={runRef} busyRef={busyRef} onClose={() => setReq(null)} />
    </Suspense>
  );
}
