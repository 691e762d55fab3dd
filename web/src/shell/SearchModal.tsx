import { useEffect, useRef, useState } from 'react';
import { onFilesIndexed, searchNotes } from '../ipc';
import type { SearchHit } from '../ipc';
import { useAppStore } from '../store';
import { displayName } from '../sync';
import { parseSnippet } from './snippet';

function Snippet({ html }: { html: string }) {
  return (
    <div className="search-snippet">
      {parseSnippet(html).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </div>
  );
}

export function SearchModal({ onClose }: { onClose(): void }) {
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<SearchHit[]>([]);
  // The query text the list answers; until the current text's answer is in, the modal is searching.
  const [answered, setAnswered] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const [refresh, setRefresh] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const latest = useRef('');
  // One search at a time: the index answers them in turn anyway, so while one
  // runs only the newest waiting one is kept.
  const running = useRef(false);
  const waiting = useRef<(() => void) | null>(null);
  const vault = useAppStore((s) => s.vault);
  const openNoteByPath = useAppStore((s) => s.openNoteByPath);

  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    let off: (() => void) | undefined;
    let live = true;
    onFilesIndexed(() => setRefresh((n) => n + 1)).then((u) => (live ? (off = u) : u()), () => {});
    return () => {
      live = false;
      off?.();
    };
  }, []);

  useEffect(() => {
    latest.current = query;
    if (!query.trim()) {
      setHits([]);
      setAnswered(null);
      return;
    }
    const scopeVault = vault;
    const run = () => {
      if (running.current) {
        waiting.current = run;
        return;
      }
      running.current = true;
      searchNotes(query)
        .then(
          (answer) => {
            // An older query's or another vault's answer is dropped.
            const now = useAppStore.getState().vault;
            if (query !== latest.current || now?.path !== scopeVault?.path || now?.epoch !== scopeVault?.epoch) return;
            setHits(answer);
            setActive(0);
            setAnswered(query);
          },
          (err) => {
            console.warn('search failed', err);
            if (query === latest.current) setAnswered(query);
          },
        )
        .finally(() => {
          running.current = false;
          const next = waiting.current;
          waiting.current = null;
          next?.();
        });
    };
    const t = setTimeout(run, 180);
    return () => {
      clearTimeout(t);
      if (waiting.current === run) waiting.current = null;
    };
  }, [query, refresh, vault]);

  const searching = query.trim() !== '' && answered !== query;

  useEffect(() => {
    listRef.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.scrollIntoView?.({ block: 'nearest' });
  }, [active]);

  const open = (hit: SearchHit | undefined) => {
    if (!hit) return;
    void openNoteByPath(hit.path);
    onClose();
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') onClose();
    else if (e.key === 'ArrowDown' && hits.length) setActive((a) => (a + 1) % hits.length);
    else if (e.key === 'ArrowUp' && hits.length) setActive((a) => (a - 1 + hits.length) % hits.length);
    else if (e.key === 'Enter') open(hits[active]);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div className="backdrop search-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="search-modal" role="dialog" aria-label="Search notes">
        <div className="search-field">
          <svg className="search-icon" viewBox="0 0 16 16" aria-hidden="true"><circle cx="7" cy="7" r="4.5" /><path d="M10.5 10.5L14 14" /></svg>
          <input ref={input} value={query} placeholder="Search notes…" spellCheck={false} aria-label="Search notes"
            onChange={(e) => setQuery(e.target.value)} onKeyDown={onKey} />
          <kbd>esc</kbd>
        </div>
        {query.trim() !== '' && (
          <ul className="search-results" ref={listRef} role="listbox" aria-busy={searching}>
            {searching && <li className="search-status" role="status">Searching…</li>}
            {hits.length === 0 ? (
              !searching && <li className="search-empty">No matches</li>
            ) : (
              hits.map((h, i) => (
                <li key={h.id + h.path} data-index={i} role="option" aria-selected={i === active}
                  className={`search-hit${i === active ? ' active' : ''}`} onMouseEnter={() => setActive(i)} onClick={() => open(h)}>
                  <div className="search-hit-title">
                    {displayName(h.path)}
                    {h.kind === 'file' && <span className="badge">{h.ext || 'file'}</span>}
                  </div>
                  <Snippet html={h.snippet} />
                </li>
              ))
            )}
          </ul>
        )}
      </div>
    </div>
  );
}
