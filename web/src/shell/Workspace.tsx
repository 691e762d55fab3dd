import { lazy, Suspense, useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { RightPanelControls } from './RightPanel';
import { useAppStore, KEYS, readSidebarWidth, writeKey, clampSidebarWidth, SIDEBAR_MIN, type Platform, measureValue, opensInEditor } from '../store';
import { useShallow } from 'zustand/react/shallow';
import { SearchModal } from './SearchModal';
import { errorText } from '../ipc';
import { onDragRegionMouseDown, shortcutFor, makeDoubleR, nextTab, modLabel, BannerSlot, ErrorBoundary } from '../ui';
import { noteBridges } from '../bridge';
import { showNotice, displayName, isNotePath, viewerOf } from '../sync';
import { HeaderSlotContext, NewDashboardDialog, HomeLaunchBar } from '../dashboards';
// The editor is part of the first paint: the sync engine reaches notes through its bridge manager.
import { BacklinksPill, EditorEmptyState, EditorSkeleton, VaultSwitchOverlay } from './Placeholders';
import { TabStrip } from './TabStrip';
import { VirtualTabView } from './VirtualTabs';
import { tabsOf } from './tabMenu';
import { UpdateGate, VaultFolderPrompt, WhatsNew } from './Prompts';
import { reloadAfterFlush } from './relaunch';
import { useSidebarCollapse } from './sidebarCollapse';
import { SidebarHeader, SyncPill, VaultStatusDot } from '../sidebar';
import { HeaderTalkControl } from './TalkControl';
import { AccountMenu } from '../settings';
import { ChatsAndProjectsButton, QuillView, currentViewMode } from './TarnelHost';

// the editor's code (CodeMirror and its languages) loads with the first open note
const loadEditor = () => import('../editor/Editor');
const NoteEditor = lazy(loadEditor);
const FilePreview = lazy(() => import('../previews/FilePreview'));
const GraphView = lazy(() => import('../graph/GraphView'));
const HtmlView = lazy(() => import('../dashboards/HtmlView').then((m) => ({ default: m.HtmlView })));
const LinkView = lazy(() => import('../dashboards/LinkView').then((m) => ({ default: m.LinkView })));
const FileCard = lazy(() => import('../previews/FilePreview').then((m) => ({ default: m.FileCard })));
const NOT_TEXT_REASON = "This file isn't text, so it can't be opened as a note.";
import { FileTree } from '../tree';

// Read at render: this module loads before the entry script sets the platform tag.
const currentPlatform = () => (document.documentElement.dataset.platform ?? 'other') as Platform;
// Linux draws its own window buttons as Windows does, so it keeps their room free too.
const chromeOf = (p: Platform): Platform => (p === 'linux' ? 'windows' : p);

function isTyping(t: EventTarget | null) {
  const el = t as HTMLElement | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable || !!el.closest?.('.cm-editor'));
}

export function Workspace() {
  const platform = currentPlatform();
  const chrome = chromeOf(platform);
  // Only what the shell shows: a change elsewhere in the store (sync progress,
  // per-note states) would otherwise render the whole window again.
  const s = useAppStore(
    useShallow((st) => ({
      activeVirtualTab: st.activeVirtualTab,
      authStatus: st.authStatus,
      closeLocalVault: st.closeLocalVault,
      editorMeasure: st.editorMeasure,
      notTextPath: st.notTextPath,
      openFolderIsSynced: st.openFolderIsSynced,
      openNotePath: st.openNotePath,
      openNoteText: st.openNoteText,
      openingPath: st.openingPath,
      titles: st.titles,
      vault: st.vault,
    })),
  );
  const [searchOpen, setSearchOpen] = useState(false);
  const [graphOpen, setGraphOpen] = useState(false);
  const { hidden, toggle: toggleSidebar } = useSidebarCollapse();
  const [width, setWidth] = useState(() => readSidebarWidth(window.innerWidth, chrome));
  const doubleR = useMemo(() => makeDoubleR(), []);
  const [headerSlot, setHeaderSlot] = useState<HTMLElement | null>(null);

  // after the first paint the editor's code loads in the background, so the first note opens without waiting for it
  useEffect(() => void loadEditor().catch(() => {}), []);

  useEffect(() => {
    const onResize = () => setWidth((w) => clampSidebarWidth(w, window.innerWidth, chrome));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || currentViewMode() === 'tarnel') return;
      const action = shortcutFor(e);
      const st = useAppStore.getState();
      if (!action) {
        if (doubleR(e, isTyping(e.target))) {
          e.preventDefault();
          void reloadAfterFlush();
        }
        return;
      }
      e.preventDefault();
      switch (action) {
        case 'search': setSearchOpen((o) => !o); break;
        case 'new-note': void st.createNoteIn(''); break;
        case 'close-tab': if (st.activeVirtualTab) st.closeVirtualTab(st.activeVirtualTab); else if (st.openNotePath) st.closeTab(st.openNotePath); break;
        case 'next-tab': case 'prev-tab': {
          const t = nextTab(tabsOf(st.openTabs, st.openNotePath), st.openNotePath, action === 'next-tab' ? 1 : -1);
          if (t) void st.openNoteByPath(t);
          break;
        }
        case 'save': void noteBridges().flush().catch(() => {}); break;
        case 'reload': void reloadAfterFlush(); break;
        case 'home':
          void st.openHome(false, true).catch((err) => showNotice(errorText(err), 'error'));
          break;
        case 'graph': setGraphOpen((o) => !o); break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [doubleR]);

  const storeWidth = (w: number) => {
    const v = clampSidebarWidth(w, window.innerWidth, chrome);
    setWidth(v);
    writeKey(KEYS.sidebarWidth, String(v));
  };

  const mod = modLabel(platform);
  // The window buttons take the graph's colours while it shows.
  useEffect(() => {
    if (!graphOpen) return;
    document.documentElement.setAttribute('data-graph-open', '');
    return () => document.documentElement.removeAttribute('data-graph-open');
  }, [graphOpen]);
  const graphButton = (
    <button type="button" className="icon-btn" aria-pressed={graphOpen} aria-label="Open graph view"
      title={`Graph view (${mod}G)`} onClick={() => setGraphOpen((o) => !o)}>
      <svg viewBox="0 0 16 16" aria-hidden="true"><circle cx="4" cy="4.5" r="1.8" /><circle cx="12" cy="6" r="1.8" /><circle cx="6.5" cy="12" r="1.8" /><path d="M5.7 5l4.5.8M11 7.6l-3.4 3M4.6 6.2l1.3 4" /></svg>
    </button>
  );

  return (
    <div className="app-shell">
      <UpdateGate />
      <VaultSwitchOverlay />
      <QuillView>
      <div className={`app${hidden ? ' sidebar-hidden' : ''}`} style={{ ['--sidebar-w' as string]: hidden ? '0px' : `${width}px` }}>
        <div className="titlebar-tools">
          <button type="button" className="icon-btn" aria-controls="vault-sidebar" aria-label={hidden ? 'Show sidebar' : 'Hide sidebar'}
            title={hidden ? 'Show sidebar' : 'Hide sidebar'} onClick={toggleSidebar}>
            <svg viewBox="0 0 16 16" aria-hidden="true"><rect x="2" y="3" width="12" height="10" rx="2" /><path d="M6 3v10" /></svg>
          </button>
          <button type="button" className="icon-btn" aria-pressed={searchOpen} aria-label="Search notes"
            title={`Search notes (${mod}F)`} onClick={() => setSearchOpen((o) => !o)}>
            <svg viewBox="0 0 16 16" aria-hidden="true"><circle cx="7" cy="7" r="4.5" /><path d="M10.5 10.5L14 14" /></svg>
          </button>
          {chrome === 'windows' && graphButton}
        </div>
        {searchOpen && <SearchModal onClose={() => setSearchOpen(false)} />}
        <aside id="vault-sidebar" className="sidebar" aria-hidden={hidden} {...(hidden ? { inert: true } : {})}>
          <ErrorBoundary label="Vault switcher">
            <SidebarHeader />
          </ErrorBoundary>
          <ErrorBoundary label="File tree">
            <FileTree />
          </ErrorBoundary>
          <AccountMenu />
          <footer className="sidebar-foot">
            <VaultStatusDot syncedVault={!!s.openFolderIsSynced} /> {s.openFolderIsSynced ? (s.authStatus === 'signed-out' ? 'Synced vault · not signed in' : 'Synced vault') : 'Local vault'}
            <button type="button" className="link-btn" onClick={() => void s.closeLocalVault()}>Switch vault</button>
          </footer>
        </aside>
        {!hidden && <Resizer width={width} onLive={(w) => setWidth(clampSidebarWidth(w, window.innerWidth, chrome))} onStore={storeWidth} />}
        <main className="main">
          <HomeLaunchBar />
          <WhatsNew />
          <header className="header" data-drag-region="deep" onMouseDown={onDragRegionMouseDown}>
            <TabStrip mod={mod} />
            <div className="header-actions"><ChatsAndProjectsButton className="icon-btn header-text-btn" /><div id="dashboard-header-actions" className="dashboard-header-actions" ref={setHeaderSlot} /><ErrorBoundary label="Sync status" silent><SyncPill /></ErrorBoundary><ErrorBoundary label="Voice" silent><HeaderTalkControl /></ErrorBoundary><ErrorBoundary label="Panel" silent><RightPanelControls /></ErrorBoundary>{chrome !== 'windows' && graphButton}</div>
          </header>
          <BannerSlot />
          <HeaderSlotContext.Provider value={headerSlot}>
          <section className="editor-area" data-virtual={s.activeVirtualTab ? '' : undefined}
            style={{ '--editor-measure': measureValue(s.editorMeasure) } as CSSProperties}>
            <VirtualTabView />
            <ErrorBoundary label="Editor" resetKey={s.openNotePath}>
              {s.openNotePath && !isNotePath(s.openNotePath) && !s.openingPath ? (
                <Suspense fallback={null}><FilePreview path={s.openNotePath} /></Suspense>
              ) : s.openNotePath && s.notTextPath === s.openNotePath && !s.openingPath ? (
                <div className="file-preview file-preview--card" data-path={s.openNotePath}>
                  <Suspense fallback={null}><FileCard path={s.openNotePath} reason={NOT_TEXT_REASON} /></Suspense>
                </div>
              ) : s.openNotePath && s.openNoteText !== null && !s.openingPath && viewerOf(s.openNotePath) === 'html' ? (
                <Suspense fallback={<EditorSkeleton />}><HtmlView key={s.openNotePath} path={s.openNotePath} /></Suspense>
              ) : s.openNotePath && s.openNoteText !== null && !s.openingPath && viewerOf(s.openNotePath) === 'link' ? (
                <Suspense fallback={<EditorSkeleton />}><LinkView key={s.openNotePath} path={s.openNotePath} /></Suspense>
              ) : s.openNotePath && (s.openNoteText !== null || opensInEditor(s.openNotePath, !!s.titles[s.openNotePath]?.id)) ? (
                <article className="note-view" aria-label={displayName(s.openNotePath)}>
                  {opensInEditor(s.openNotePath, !!s.titles[s.openNotePath]?.id) ? (
                    <Suspense fallback={<pre className="note-text">{s.openNoteText}</pre>}>
                      <NoteEditor path={s.openNotePath} />
                    </Suspense>
                  ) : (
                    <>
                      <h1 className="note-title">{displayName(s.openNotePath)}</h1>
                      <pre className="note-text">{s.openNoteText}</pre>
                    </>
                  )}
                </article>
              ) : s.openingPath ? (
                <EditorSkeleton />
              ) : (
                <EditorEmptyState />
              )}
            </ErrorBoundary>
          </section>
          </HeaderSlotContext.Provider>
          <ErrorBoundary label="Backlinks" silent>
            <BacklinksPill />
          </ErrorBoundary>
        </main>
      </div>
      </QuillView>
      {graphOpen && (
        <ErrorBoundary label="Graph view" onError={() => setGraphOpen(false)}>
          <Suspense fallback={null}><GraphView onClose={() => setGraphOpen(false)} /></Suspense>
        </ErrorBoundary>
      )}
      <VaultFolderPrompt />
      {s.vault && <NewDashboardDialog />}
    </div>
  );
}

function Resizer(props: { width: number; onLive(w: number): void; onStore(w: number): void }) {
  const start = useRef<{ x: number; w: number } | null>(null);
  return (
    <div role="separator" aria-orientation="vertical" aria-label="Resize sidebar" title="Drag to resize · double-click to reset"
      aria-valuemin={SIDEBAR_MIN} aria-valuemax={560} aria-valuenow={props.width} tabIndex={0} className="resizer"
      onPointerDown={(e) => {
        start.current = { x: e.clientX, w: props.width };
        window.getSelection()?.removeAllRanges();
        (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => start.current && props.onLive(start.current.w + e.clientX - start.current.x)}
      onPointerUp={(e) => {
        if (!start.current) return;
        props.onStore(start.current.w + e.clientX - start.current.x);
        start.current = null;
      }}
      onDoubleClick={() => props.onStore(SIDEBAR_MIN)}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 32 : 8;
        if (e.key === 'ArrowLeft') props.onStore(props.width - step);
        else if (e.key === 'ArrowRight') props.onStore(props.width + step);
        else if (e.key === 'Home') props.onStore(SIDEBAR_MIN);
        else return;
        e.preventDefault();
      }} />
  );
}
