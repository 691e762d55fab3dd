import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store';
import { displayName } from '../sync';
import { modLabel } from '../ui';
import { backlinkDetail, emptyStateKind, emptyStateText, isHtmlNote } from './emptyState';
import '../ui/page.css';

const platform = () => document.documentElement.dataset.platform ?? 'other';

// Sync slots of the store read loosely: a local vault has none of them.
type Loose = Record<string, unknown>;

export function EditorEmptyState() {
  const s = useAppStore() as unknown as Loose & ReturnType<typeof useAppStore.getState>;
  const vis = (s.vaultVisibility ?? null) as { readableItems?: number; hiddenContent?: boolean; canCreateRoot?: boolean } | null;
  const kind = emptyStateKind({
    signedIn: s.authStatus === 'signed-in',
    synced: !!s.syncEnabled && !!vis,
    live: s.vaultSyncStatus === 'synced' || s.vaultSyncStatus === 'read-only',
    readableItems: vis?.readableItems,
    hiddenContent: vis?.hiddenContent,
    isOwner: !!s.isOwner,
  });
  const text = emptyStateText(kind, {
    ownerName: (s.ownerName as string | undefined) ?? null,
    vaultName: s.vault?.name ?? null,
    canCreateRoot: vis?.canCreateRoot ?? true,
    mod: modLabel(platform()),
  });
  return (
    <div className={`empty-state${kind === 'nothing-shared' ? ' empty-state--shared' : ''}`}>
      <div className="empty-mark" aria-hidden="true">✎</div>
      <h2>{text.title}</h2>
      {text.body && <p>{text.body}</p>}
    </div>
  );
}

const SKELETON = [[96, 88, 93, 61], [90, 84, 47], [94, 97, 86, 72], [89, 92, 38], [95, 81, 90, 66], [87, 93, 54], [92, 85, 96, 70], [90, 58]];

export function EditorSkeleton({ immediate = false }: { immediate?: boolean }) {
  return (
    <div className={`editor-skeleton${immediate ? ' immediate' : ''}`} role="status" aria-label="Opening note">
      <div className="sk-title" />
      {SKELETON.map((group, i) => (
        <div className="sk-group" key={i}>
          {group.map((w, j) => <div className="sk-line" key={j} style={{ width: `${w}%` }} />)}
        </div>
      ))}
    </div>
  );
}

interface Entry {
  id?: string;
  path: string;
  linkText?: string;
}

export function BacklinksPill() {
  const backlinks = useAppStore((s) => s.backlinks) as Entry[];
  const open = useAppStore((s) => s.openNotePath);
  const openNoteByPath = useAppStore((s) => s.openNoteByPath);
  const [expanded, setExpanded] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => setExpanded(false), [open]);
  useEffect(() => {
    if (!expanded) return;
    const away = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setExpanded(false);
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setExpanded(false);
    document.addEventListener('mousedown', away, true);
    window.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('mousedown', away, true);
      window.removeEventListener('keydown', key);
    };
  }, [expanded]);
  if (!open || isHtmlNote(open) || backlinks.length === 0) return null;
  const n = backlinks.length;
  const openName = displayName(open);
  return (
    <div className="backlinks-float" ref={box}>
      {expanded && (
        <div className="backlinks-popover" role="menu" aria-label="Backlinks">
          <div className="backlinks-head">Linked from <span className="backlinks-count">{n.toLocaleString()}</span></div>
          {backlinks.map((b) => {
            const detail = backlinkDetail(b.path, b.linkText, openName);
            return (
              <button key={b.id ?? b.path} type="button" role="menuitem" className="backlink-entry" title={b.path}
                onClick={() => {
                  setExpanded(false);
                  void openNoteByPath(b.path);
                }}>
                <span className="backlink-name">{displayName(b.path)}</span>
                {detail && <span className="backlink-detail">{detail}</span>}
              </button>
            );
          })}
        </div>
      )}
      <button type="button" className="backlinks-pill" aria-expanded={expanded} aria-haspopup="menu" onClick={() => setExpanded((x) => !x)}>
        <svg viewBox="0 0 16 16" aria-hidden="true"><path d="M6.5 9.5l3-3M7 4.5l1-1a2.5 2.5 0 013.5 3.5l-1 1M9 11.5l-1 1A2.5 2.5 0 014.5 9l1-1" /></svg>
        {n === 1 ? '1 backlink' : `${n.toLocaleString()} backlinks`}
      </button>
    </div>
  );
}

// While the store switches vaults: the layout stays, a card says what happens.
export function VaultSwitchOverlay() {
  const switching = useAppStore((s) => s.switchingVault);
  if (!switching) return null;
  return (
    <div className="vault-switch-overlay">
      <div className="vault-switch-card" role="status">
        <span className="vault-switch-spinner" aria-hidden="true" />
        <strong>Switching to {switching.name}</strong>
        <span>{switching.orgId ? 'Opening its folder and catching up on sync…' : 'Opening its folder…'}</span>
      </div>
    </div>
  );
}
