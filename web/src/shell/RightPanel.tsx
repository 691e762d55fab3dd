// The right panel: the activity feed and the open note's version history.
import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store';
import { ErrorBoundary, causeLabel, currentVersionId, moveActive, sha256Hex, sizeText, versionAge } from '../ui';
import { findOpenEditorView, useReviewItems } from '../editor';
import { showNotice } from '../sync';
import { ActivityFeed, useActivityUnread } from './ActivityFeed';
import { badgeText } from './activity';
import { skippedNote } from '../server';
import { registerSyncBanners } from './SyncBanners';
import { ShareButton } from './ShareDialog';
import { useMembersOverviewRefresh } from './membersRefresh';
import './collab.css';

const HASH_DELAY_MS = 250;
const LEAVE_DELAY_MS = 140;

function useEditorHash(path: string | null) {
  const [hash, setHash] = useState<string | null>(null);
  useEffect(() => {
    if (!path) return setHash(null);
    let last: unknown = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let alive = true;
    // The editor's document is immutable: a new object means the text changed.
    const poll = setInterval(() => {
      const doc = findOpenEditorView(path)?.state.doc ?? null;
      if (doc === last) return;
      last = doc;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        if (!doc) return void setHash(null);
        void sha256Hex(doc.toString()).then((h) => alive && setHash(h));
      }, last === null ? 0 : HASH_DELAY_MS);
    }, 50);
    return () => {
      alive = false;
      clearInterval(poll);
      if (timer) clearTimeout(timer);
    };
  }, [path]);
  return hash;
}

export function VersionPanel() {
  const docId = useAppStore((s) => s.versionPanelDocId);
  const versions = useAppStore((s) => s.noteVersions);
  const path = useAppStore((s) => s.openNotePath);
  const title = useAppStore((s) => (s.openNotePath ? s.titles[s.openNotePath]?.title : null));
  const hash = useEditorHash(docId ? path : null);
  const skipped = useAppStore((s) => s.listErrors.versions ?? 0);
  const [active, setActive] = useState(0);
  const [now, setNow] = useState(Date.now());
  const leave = useRef<ReturnType<typeof setTimeout> | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    listRef.current?.focus();
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => {
      clearInterval(t);
      if (leave.current) clearTimeout(leave.current);
      useAppStore.getState().clearVersionPreview();
    };
  }, []);
  if (!docId) return <p className="panel-empty">Open a synced note to see its version history.</p>;
  const list = versions ?? [];
  const current = currentVersionId(list, hash);
  const preview = (i: number) => {
    if (leave.current) clearTimeout(leave.current);
    leave.current = null;
    setActive(i);
    const st = useAppStore.getState();
    if (i === 0) st.clearVersionPreview();
    else void st.previewVersion(list[i - 1].id);
  };
  const revert = async (i: number) => {
    if (i === 0) return;
    const v = list[i - 1];
    try {
      await useAppStore.getState().revertToVersion(v.id);
      showNotice(`Reverted to the version from ${versionAge(v.createdAt, Date.now())}`, 'success');
    } catch (err) {
      showNotice(err instanceof Error ? err.message : String(err), 'error');
    }
  };
  return (
    <div className="version-panel">
      <h3>Version history</h3>
      <p className="panel-sub">{title || 'This note'}</p>
      <p className="hint">Hover a version to preview it here. Reverting keeps a copy of the current text first, so you can always come back.</p>
      {skipped > 0 && <p className="auth-error" role="alert">{skippedNote(skipped).trim()}</p>}
      {versions === null ? <p>Loading…</p> : (
        <div className="version-list" role="listbox" aria-label="Versions" tabIndex={0} ref={listRef}
          onMouseLeave={() => {
            leave.current = setTimeout(() => useAppStore.getState().clearVersionPreview(), LEAVE_DELAY_MS);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') { e.preventDefault(); void revert(active); return; }
            if (e.key === 'Escape') { e.preventDefault(); useAppStore.getState().closeRightPanel(); return; }
            const next = moveActive(active, list.length, e.key);
            if (next !== active || ['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) {
              e.preventDefault();
              preview(next);
              listRef.current?.querySelectorAll('[role="option"]')[next]?.scrollIntoView?.({ block: 'nearest' });
            }
          }}>
          <div role="option" aria-selected={active === 0} className={`version-row${active === 0 ? ' active' : ''}`} onMouseEnter={() => preview(0)}>
            <strong>Current</strong><small>What’s in the editor right now</small>
          </div>
          {list.length === 0 && <p className="hint">No versions yet. One is captured automatically a few minutes after you stop editing, and always just before a revert.</p>}
          {list.map((v, i) => (
            <div key={v.id} role="option" aria-selected={active === i + 1} className={`version-row${active === i + 1 ? ' active' : ''}`}
              data-version={v.id} onMouseEnter={() => preview(i + 1)}>
              <span className="version-when">{versionAge(v.createdAt, now)}</span>
              <span className="version-who">{v.authorName?.trim() || 'Unknown'}</span>
              <span className="version-cause">{causeLabel(v.cause)} · {sizeText(v.size)}</span>
              {current === v.id && <span className="badge version-current">Current</span>}
              <button type="button" className="btn" disabled={current === v.id}
                title={current === v.id ? 'This is already what the note says' : 'Replace the note with this version'}
                onClick={() => void revert(i + 1)}>Revert</button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

/** Changes waiting for review: items not yet resolved. */
function useToReview() {
  const review = useReviewItems();
  return useAppStore((s) => review.filter((i) => !s.reviewResolved.has(i.key)).length);
}

export function RightPanel() {
  const panel = useAppStore((s) => s.rightPanel);
  const path = useAppStore((s) => s.openNotePath);
  const docId = useAppStore((s) => (s.openNotePath ? s.titles[s.openNotePath]?.id ?? null : null));
  const syncEnabled = useAppStore((s) => s.syncEnabled);
  const ref = useRef<HTMLDivElement>(null);
  const tab = panel?.tab ?? null;
  const toReview = useToReview();

  // The versions tab follows the open note while it syncs.
  useEffect(() => {
    if (tab !== 'versions') return;
    const st = useAppStore.getState();
    if (syncEnabled && docId) {
      if (st.versionPanelDocId !== docId) void st.openVersionPanel(docId);
    } else if (st.versionPanelDocId) st.closeVersionPanel();
  }, [tab, path, docId, syncEnabled]);

  useEffect(() => {
    if (!tab) return;
    ref.current?.focus();
    const down = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (!t || ref.current?.contains(t) || t.closest('.panel-btn, [role="dialog"], [role="alertdialog"], [role="menu"], .toast, .toasts')) return;
      useAppStore.getState().closeRightPanel();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && useAppStore.getState().closeRightPanel();
    document.addEventListener('pointerdown', down, true);
    window.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', down, true);
      window.removeEventListener('keydown', key);
    };
  }, [!!tab]);
  if (!tab) return null;
  const name = tab === 'activity' ? 'Activity' : 'Versions';
  const open = (t: 'activity' | 'versions') => useAppStore.getState().openRightPanel(t);
  return (
    <div className="right-panel" role="dialog" aria-label="Panel" tabIndex={-1} ref={ref}>
      <header className="right-panel-head">
        <button type="button" className={tab === 'activity' ? 'active' : ''} aria-pressed={tab === 'activity'} onClick={() => open('activity')}
          aria-label={toReview ? `Activity, ${toReview} to review` : undefined}>Activity{toReview > 0 && <span className="panel-badge">{toReview}</span>}</button>
        <button type="button" className={tab === 'versions' ? 'active' : ''} aria-pressed={tab === 'versions'} onClick={() => open('versions')}>Version history</button>
        <span className="right-panel-name">{name}</span>
        <button type="button" className="icon-btn" aria-label="Close panel" title="Close (Esc)" onClick={() => useAppStore.getState().closeRightPanel()}>✕</button>
      </header>
      <div className="right-panel-body">
        <ErrorBoundary label={tab === 'activity' ? 'Activity' : 'Version history'} resetKey={tab === 'versions' ? path : tab}>
          {tab === 'activity' ? <ActivityFeed /> : <VersionPanel />}
        </ErrorBoundary>
      </div>
    </div>
  );
}

export function PanelButton(props: { unread: number; toReview: number }) {
  const open = useAppStore((s) => !!s.rightPanel);
  const n = props.unread;
  const r = props.toReview;
  return (
    <button type="button" className="icon-btn panel-btn" aria-label={r ? `Panel, ${r} changes to review` : 'Panel'} aria-pressed={open}
      title={r ? `Panel (${r} to review)` : 'Panel'}
      onClick={() => (open ? useAppStore.getState().closeRightPanel() : useAppStore.getState().openRightPanel())}>
      ☰{n > 0 && <span className="panel-badge" title={`${n} new in Activity`}>{badgeText(n)}</span>}
    </button>
  );
}

/** The header's panel button with the panel it opens. */
export function RightPanelControls() {
  const unread = useActivityUnread();
  const toReview = useToReview();
  useEffect(registerSyncBanners, []);
  useMembersOverviewRefresh();
  return (
    <>
      <ShareButton />
      <PanelButton unread={unread} toReview={toReview} />
      <RightPanel />
    </>
  );
}
