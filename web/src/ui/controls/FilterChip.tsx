import type { ReactNode } from 'react';

export function FilterChip({
  active, onClick, children, count,
}: { active: boolean; onClick: () => void; children: ReactNode; count?: number | null }) {
  return (
    <button type="button" className={active ? 'health-chip active' : 'health-chip'} aria-pressed={active} onClick={onClick}>
      <span className="health-chip-label">{children}</span>
      {count != null && Number.isFinite(count) && <span className="health-chip-count">{count.toLocaleString()}</span>}
    </button>
  );
}
