// Teammates' faces on tree rows: who views a note, and for a closed folder
// who views notes below it.
import { useMemo } from 'react';
import { useAppStore } from '../store';
import type { VaultViewer } from '../sync';

export interface ViewerIndex {
  /** Viewers of a note, by its lower-cased path. */
  notes: Map<string, VaultViewer[]>;
  /** Distinct viewers of the notes below a folder, by its lower-cased path. */
  folders: Map<string, VaultViewer[]>;
}

export function indexViewers(presence: readonly VaultViewer[], docIdByPath: Record<string, string>): ViewerIndex {
  const notes = new Map<string, VaultViewer[]>();
  const folders = new Map<string, VaultViewer[]>();
  if (!presence.length) return { notes, folders };
  const byDoc = new Map<string, VaultViewer[]>();
  for (const v of presence) byDoc.set(v.docId, [...(byDoc.get(v.docId) ?? []), v]);
  const add = (m: Map<string, VaultViewer[]>, key: string, vs: VaultViewer[]) => {
    const list = m.get(key) ?? [];
    for (const v of vs) if (!list.some((x) => x.userId === v.userId)) list.push(v);
    m.set(key, list);
  };
  for (const [path, docId] of Object.entries(docIdByPath)) {
    const vs = byDoc.get(docId);
    if (!vs) continue;
    const low = path.toLowerCase();
    add(notes, low, vs);
    const segs = low.split('/');
    for (let i = 1; i < segs.length; i++) add(folders, segs.slice(0, i).join('/'), vs);
  }
  return { notes, folders };
}

export function useViewerIndex(): ViewerIndex {
  const presence = useAppStore((s) => s.vaultPresence);
  const map = useAppStore((s) => s.docIdByPath);
  return useMemo(() => indexViewers(presence, map), [presence, map]);
}

const NONE: VaultViewer[] = [];

/** A note's viewers; a closed folder's are those below it, an open folder shows none. */
export function viewersOf(ix: ViewerIndex, path: string, folder: { open: boolean } | null): VaultViewer[] {
  if (folder) return folder.open ? NONE : ix.folders.get(path.toLowerCase()) ?? NONE;
  return ix.notes.get(path.toLowerCase()) ?? NONE;
}

const initial = (name: string) => Array.from(name)[0]?.toLocaleUpperCase() ?? '?';

export function RowViewers({ viewers }: { viewers: readonly VaultViewer[] }) {
  if (!viewers.length) return null;
  const names = viewers.map((v) => v.name).join(', ');
  const shown = viewers.length > 3 ? viewers.slice(0, 2) : viewers;
  return (
    <span className="tree-viewers" title={names} aria-label={`Viewing: ${names}`}>
      {shown.map((v) => (
        <span key={v.userId} className="tree-viewer" style={{ background: v.color }} aria-hidden="true">{initial(v.name)}</span>
      ))}
      {viewers.length > 3 && <span className="tree-viewer tree-viewer-more" aria-hidden="true">+{viewers.length - 2}</span>}
    </span>
  );
}
