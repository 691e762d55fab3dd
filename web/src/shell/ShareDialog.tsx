// "Share this note": the team link, and publishing the note to the web.
import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useAppStore, noteLinkFor } from '../store';
import { sessionManager, ApiError } from '../server';
import { showNotice } from '../sync';
import { copyText } from '../sidebar';

const COPIED_MS = 1_600;
const restMessage = (err: unknown, fallback: string) => (err instanceof ApiError && err.message ? err.message : fallback);
function readLink(d: unknown): string | null {
  if (!d || typeof d !== 'object') return null;
  const o = d as Record<string, unknown>;
  const rec = (o.link && typeof o.link === 'object' ? o.link : o) as Record<string, unknown>;
  return typeof rec.url === 'string' && /^https?:\/\//i.test(rec.url) ? rec.url : null;
}

export function ShareDialog(props: { docId: string; orgId: string; fileName: string; onClose(): void }) {
  const serverUrl = useAppStore((s) => s.serverUrl);
  const [link, setLink] = useState<string | null | undefined>(undefined);
  const [shown, setShown] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState<'team' | 'public' | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const api = () => sessionManager().api;
  useEffect(() => {
    let alive = true;
    api().getPublicLink(props.docId).then((d) => alive && (setLink(readLink(d)), setShown(readLink(d))), () => alive && setLink(null));
    const key = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose();
    window.addEventListener('keydown', key);
    return () => {
      alive = false;
      window.removeEventListener('keydown', key);
      if (timer.current) clearTimeout(timer.current);
    };
  }, [props.docId]);
  const copy = async (text: string, which: 'team' | 'public') => {
    try {
      await copyText(text);
      setCopied(which);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(null), COPIED_MS);
      return true;
    } catch {
      showNotice("Couldn't copy the link", 'error');
      return false;
    }
  };
  const toggle = async (on: boolean) => {
    setBusy(true);
    try {
      if (on) {
        const url = readLink(await api().createPublicLink(props.docId));
        setLink(url);
        setShown(url);
        if (url && (await copyText(url).then(() => true, () => false))) showNotice('Public link created and copied', 'success');
      } else {
        await api().revokePublicLink(props.docId);
        setLink(null);
        showNotice('Public link turned off — the old link no longer works', 'success');
      }
    } catch (err) {
      showNotice(restMessage(err, on ? "Couldn't create the public link" : "Couldn't turn off the public link"), 'error');
    } finally {
      setBusy(false);
    }
  };
  const team = noteLinkFor(serverUrl, props.orgId, props.docId);
  return createPortal(
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal share-dialog" role="dialog" aria-modal="true" aria-label={props.fileName ? `Share ${props.fileName}` : 'Share this note'}>
        <header className="share-head">
          <h2>Share this note</h2><span className="share-file">{props.fileName}</span>
          <button type="button" className="icon-btn" aria-label="Close" onClick={props.onClose}>✕</button>
        </header>
        <div className="share-option">
          <span><strong>Team link</strong><small>Opens for people in this vault who have access.</small></span>
          <button type="button" className="btn" onClick={() => void copy(team, 'team')}>{copied === 'team' ? '✓ Copied' : 'Copy link'}</button>
        </div>
        <div className="share-option">
          <span><strong>Publish to the web</strong><small>Anyone with the link can read it in a browser.</small></span>
          <input type="checkbox" role="switch" aria-label="Publish to the web" checked={!!link} disabled={link === undefined || busy}
            onChange={(e) => void toggle(e.target.checked)} />
        </div>
        {shown && (link || busy) && (
          <div className="share-public">
            <input readOnly aria-label="Public link" value={shown} onFocus={(e) => e.target.select()} />
            <button type="button" className="btn" onClick={() => void copy(shown, 'public')}>{copied === 'public' ? '✓ Copied' : 'Copy'}</button>
            <p className="hint">Turn this off to make the link stop working.</p>
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}

export function ShareButton() {
  const orgId = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const path = useAppStore((s) => s.openNotePath);
  const docId = useAppStore((s) => (s.openNotePath ? s.titles[s.openNotePath]?.id ?? null : null));
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [path]);
  if (!orgId || !docId || !path) return null;
  return (
    <>
      <button type="button" className="icon-btn share-btn" aria-label="Share this note" title="Share this note" onClick={() => setOpen(true)}>⇪</button>
      {open && <ShareDialog docId={docId} orgId={orgId} fileName={path.split('/').pop() ?? ''} onClose={() => setOpen(false)} />}
    </>
  );
}
