// The banners of what sync did for the user, and the member-joined celebration.
import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store';
import { reconcileReport, type ReportItem } from '../sync';
import { BannerFrame, registerBanner, useBanner, ConfettiCanvas } from '../ui';
import { KIND_LABELS } from './ActivityFeed';
import { registerSignalBanners } from './SignalBanners';

const GATHER_MS = 600;
const plural = (n: number, one: string, many = `${one}s`) => `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;

/** The banner's lines for the report items not yet announced; null when it stays quiet. */
export function reconcileLines(fresh: ReportItem[]): string[] | null {
  if (!fresh.length) return null;
  const byKind = new Map<string, number>();
  for (const i of fresh) byKind.set(i.kind, (byKind.get(i.kind) ?? 0) + 1);
  if ([...byKind.keys()].every((k) => k === 'selfRevoked')) return null;
  return [...byKind].map(([kind, n]) => `${KIND_LABELS[kind] ?? kind}: ${plural(n, 'note')}`);
}

const announced = new Map<string, number>();

export function ReconcileBanner() {
  const vault = useAppStore((s) => s.vault?.path ?? '');
  const [items, setItems] = useState<ReportItem[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const stop = reconcileReport.subscribe((list) => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setItems(list), GATHER_MS);
    });
    return () => {
      stop();
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  const fresh = items.slice(announced.get(vault) ?? 0);
  const lines = reconcileLines(fresh);
  const dismiss = () => {
    reconcileReport.drain();
    announced.set(vault, items.length);
    setItems([...items]);
  };
  if (!useBanner('reconcile', !!lines, { action: dismiss }) || !lines) return null;
  return (
    <BannerFrame name="reconcile" tone="info" actions={<>
      <button type="button" className="btn" onClick={() => useAppStore.getState().openRightPanel('activity')}>Details</button>
      <button type="button" className="btn" onClick={dismiss}>Dismiss</button>
    </>}>
      {lines.map((l) => <div key={l}>{l}</div>)}
    </BannerFrame>
  );
}


export function MemberJoinedCelebration() {
  const joined = useAppStore((s) => s.memberJoined);
  if (!joined) return null;
  return (
    <div className="celebration" role="status">
      <ConfettiCanvas className="celebration-confetti" />
      <span>🎉 {joined.name} joined the vault</span>
      <button type="button" className="btn" onClick={() => useAppStore.getState().dismissMemberJoined()}>Dismiss</button>
    </div>
  );
}

let registered = false;
export function registerSyncBanners() {
  if (registered) return;
  registered = true;
  registerBanner(ReconcileBanner);
  registerBanner(MemberJoinedCelebration);
  registerSignalBanners();
}

