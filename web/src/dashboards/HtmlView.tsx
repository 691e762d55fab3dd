// An HTML note as a dashboard: a sandboxed frame under a lease that reads the
// vault through the page channel, reloads when the file changes, and a
// source mode that saves against the text it started from.
import './dashboards.css';
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import * as cmd from '../ipc';
import { useAppStore } from '../store';
import { sha256Hex } from '../bridge';
import { buildViewUrl } from './paths';
import { DashboardBridge, currentTheme } from './bridge';
import { dashboardMethods } from './methods';
import { storeHost } from './storeHost';
import { HeaderSlotContext } from './headerSlot';
import { AgentLaunch } from './AgentLaunch';
import { useDashboardReadOnly } from './syncHooks';

export const STALE_SOURCE_TEXT = 'This dashboard changed on disk while you were editing. Save again to replace it.';

const platform = () => document.documentElement.dataset.platform ?? 'other';
const viewOrigin = () => window.__QUILL__?.viewOrigin ?? null;

export function HtmlView({ path }: { path: string }) {
  const epoch = useAppStore((s) => s.vault?.epoch ?? null);
  const docId = useAppStore((s) => s.titles[path]?.id ?? null);
  const readOnly = useDashboardReadOnly(path);
  const active = useAppStore((s) => s.openNotePath === path);
  const homeId = useAppStore((s) => s.personalHomeDocId);
  const isHome = !!docId && docId === homeId;
  const slot = useContext(HeaderSlotContext);

  const [mode, setMode] = useState<'preview' | 'source'>('preview');
  const [content, setContent] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [lease, setLease] = useState<string | null>(null);
  const [revision, setRevision] = useState(0);
  const [menuOpen, setMenuOpen] = useState(false);
  const [saving, setSaving] = useState(false);

  const frameRef = useRef<HTMLIFrameElement | null>(null);
  const bridgeRef = useRef<DashboardBridge | null>(null);
  const leaseRef = useRef<string | null>(null);
  const contentRef = useRef<string | null>(null);
  const dirtyRef = useRef(false);
  const baseRef = useRef<string | null>(null); // the disk text the draft started from
  const readSeq = useRef(0);
  leaseRef.current = lease;
  contentRef.current = content;
  dirtyRef.current = dirty;

  // Content, with a sequence number so a slow earlier read never wins.
  const read = useCallback(async () => {
    if (epoch === null) return null;
    const seq = ++readSeq.current;
    try {
      const text = await cmd.readNote(path, epoch);
      return seq === readSeq.current ? text : null;
    } catch (err) {
      if (seq === readSeq.current && !cmd.isVaultMismatch(err)) setError(cmd.errorText(err));
      return null;
    }
  }, [path, epoch]);

  useEffect(() => {
    setContent(null);
    setError(null);
    setDirty(false);
    setMode('preview');
    setRevision(0);
    void read().then((text) => {
      if (text === null) return;
      setContent(text);
      baseRef.current = text;
    });
  }, [read]);

  // Reload on disk changes: after the page saved its state, and never over a dirty draft.
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    cmd.onFilesChanged((changes) => {
      if (!changes.some((c) => c.path === path && c.kind !== 'removed' && c.kind !== 'gone')) return;
      if (dirtyRef.current) return;
      void read().then(async (text) => {
        if (!live || text === null || dirtyRef.current || text === contentRef.current) return;
        await bridgeRef.current?.requestSnapshot();
        if (!live) return;
        baseRef.current = text;
        setContent(text);
        setDraft(text);
        setError(null);
        setRevision((r) => r + 1);
      });
    }).then((u) => (live ? (off = u) : u()), () => {});
    return () => {
      live = false;
      off?.();
    };
  }, [path, read]);

  // The lease: held while the preview shows; a lease that comes back late is returned at once.
  useEffect(() => {
    if (mode !== 'preview' || epoch === null) return;
    let live = true;
    let held: string | null = null;
    cmd.dashboardMountView(path, epoch).then(
      (k) => {
        if (!live) {
          void cmd.dashboardUnmountView(k, epoch);
          return;
        }
        held = k;
        setLease(k);
      },
      (err) => live && setError(cmd.errorText(err)),
    );
    return () => {
      live = false;
      setLease(null);
      if (held) void cmd.dashboardUnmountView(held, epoch);
    };
  }, [path, epoch, mode]);

  // The page channel, current only while this view is the open note of its vault.
  useEffect(() => {
    if (mode !== 'preview' || epoch === null || !docId) return;
    const bridge = new DashboardBridge({
      source: () => frameRef.current?.contentWindow ?? null,
      lease: () => leaseRef.current,
      current: () => {
        const s = useAppStore.getState();
        return s.vault?.epoch === epoch && s.openNotePath === path;
      },
      methods: dashboardMethods(storeHost(), epoch, docId, () => frameRef.current?.focus()),
      onConnect: () => bridge.postTheme(currentTheme()),
    });
    bridgeRef.current = bridge;
    const onMessage = (e: MessageEvent) => bridge.handle(e);
    window.addEventListener('message', onMessage);
    const themeWatch = new MutationObserver(() => bridge.postTheme(currentTheme()));
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'style'] });
    return () => {
      window.removeEventListener('message', onMessage);
      themeWatch.disconnect();
      bridge.dispose();
      if (bridgeRef.current === bridge) bridgeRef.current = null;
    };
  }, [path, epoch, docId, mode]);

  const save = useCallback(async () => {
    if (readOnly || !dirty || saving || epoch === null) return;
    const text = draft;
    setSaving(true);
    try {
      const base = baseRef.current;
      const expected = base === null ? null : await sha256Hex(base);
      const outcome = await cmd.writeNote(path, text, epoch, docId, expected);
      if (useAppStore.getState().vault?.epoch !== epoch) return;
      if (outcome === 'stale') {
        // Someone (an agent, another editor) rewrote the file: keep the draft, rebase on the disk text.
        // The message asks to save again, so it shows only once a second save can go through.
        const disk = await cmd.readNote(path, epoch);
        if (useAppStore.getState().vault?.epoch !== epoch) return;
        baseRef.current = disk;
        setContent(disk);
        setError(STALE_SOURCE_TEXT);
        return;
      }
      baseRef.current = text;
      setContent(text);
      setDirty(false);
      setError(null);
      setRevision((r) => r + 1);
    } catch (err) {
      setError(cmd.errorText(err));
    } finally {
      setSaving(false);
    }
  }, [readOnly, dirty, saving, epoch, draft, path, docId]);

  const toggleMode = () => {
    setMenuOpen(false);
    if (mode === 'preview') {
      if (!dirty) setDraft(content ?? '');
      setMode('source');
    } else setMode('preview');
  };

  const frameSrc =
    lease && epoch !== null && content !== null
      ? `${buildViewUrl(path, epoch, platform(), viewOrigin())}?lease=${encodeURIComponent(lease)}&revision=${revision}`
      : null;

  const menu = active && !isHome && slot ? (
    createPortal(
      <div className="dashboard-options">
        <button type="button" className="icon-btn" aria-label="Dashboard options" title="Dashboard options" aria-haspopup="menu"
          aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>···</button>
        {menuOpen && (
          <div role="menu" className="dashboard-options-menu" onKeyDown={(e) => e.key === 'Escape' && setMenuOpen(false)}>
            <button type="button" role="menuitem" onClick={toggleMode}>{mode === 'preview' ? 'View source' : 'View dashboard'}</button>
            <button type="button" role="menuitem" onClick={() => {
              setMenuOpen(false);
              window.dispatchEvent(new CustomEvent('pelmar:set-home', { detail: { path, scope: 'personal' } }));
            }}>Set as my home</button>
          </div>
        )}
      </div>,
      slot,
    )
  ) : null;

  return (
    <div className="dashboard-view" data-path={path} data-mode={mode}>
      {menu}
      {epoch !== null && active && !isHome && slot && <AgentLaunch path={path} expectedEpoch={epoch} launchTarget={slot} />}
      {mode === 'source' ? (
        <div className="dashboard-source">
          <div className="dashboard-source-bar">
            <button type="button" className="btn" onClick={() => setMode('preview')}>Back to dashboard</button>
            <button type="button" className="btn primary" disabled={readOnly || !dirty || saving} onClick={() => void save()}>
              {readOnly ? 'View only' : dirty ? 'Save' : 'Saved'}
            </button>
          </div>
          {error && <div className="dashboard-error" role="alert">{error}</div>}
          <textarea className="dashboard-source-text" aria-label="Dashboard source" spellCheck={false} readOnly={readOnly} value={draft}
            onChange={(e) => {
              setDraft(e.target.value);
              setDirty(true);
            }}
            onKeyDown={(e) => {
              if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
                e.preventDefault();
                e.stopPropagation();
                void save();
              }
            }} />
        </div>
      ) : frameSrc ? (
        <iframe key={`${path}\n${epoch}\n${revision}`} ref={frameRef} className="html-frame" title={path} src={frameSrc}
          sandbox="allow-scripts allow-popups" onLoad={() => bridgeRef.current?.postTheme(currentTheme())} />
      ) : (
        <div className="dashboard-placeholder">{error ? 'Couldn’t load this dashboard.' : 'Loading…'}</div>
      )}
    </div>
  );
}
