import { useState } from 'react';
import { useAppStore } from '../store/appStore';
import { displayName } from '../sync/fileTypes';

export function EmptyState() {
  const createNoteIn = useAppStore((s) => s.createNoteIn);
  return (
    <div className="empty-state">
      <div className="empty-mark" aria-hidden="true">✎</div>
      <h2>No note open</h2>
      <p>Pick a note in the sidebar, search with Ctrl+K, or start a new one.</p>
      <button type="button" className="btn btn--primary" onClick={() => void createNoteIn('')}>New note</button>
    </div>
  );
}

// The count of notes linking here; opens into a list of them.
export function Backlinks() {
  const backlinks = useAppStore((s) => s.backlinks);
  const open = useAppStore((s) => s.openNotePath);
  const openNoteByPath = useAppStore((s) => s.openNoteByPath);
  const [expanded, setExpanded] = useState(false);
  if (!open || backlinks.length === 0) return null;
  const n = backlinks.length;
  return (
    <div className="backlinks">
      <button type="button" className="backlinks-pill" aria-expanded={expanded} onClick={() => setExpanded((x) => !x)}>
        {n} {n === 1 ? 'backlink' : 'backlinks'}
      </button>
      {expanded && (
        <ul className="backlinks-list">
          {backlinks.map((b) => (
            <li key={b.path}>
              <button type="button" className="link-btn" onClick={() => void openNoteByPath(b.path)}>{b.title || displayName(b.path)}</button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
