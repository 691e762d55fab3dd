import type { Badge } from './syncIndicator';
import './sidebar.css';

// The badge at the end of a tree row; an empty placeholder without one.
export function SyncBadge({ badge }: { badge: Badge | null }) {
  if (!badge) return <span className="sync-badge" aria-hidden="true" />;
  return <span className={`sync-badge ${badge.state}`} title={badge.title}>{badge.text}</span>;
}
