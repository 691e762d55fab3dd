// A link file as a dashboard: its page in a child web view for the providers
// that refuse frames, in an ordinary frame otherwise.
import './dashboards.css';
import { useEffect, useRef, useState } from 'react';
import * as cmd from '../ipc';
import { useAppStore } from '../store';
import { isNativeLinkHost, linkLoaderText, readShortcutUrl } from './paths';
import { NativeLinkView, startFrameLoop, type NativeLinkCommands } from './nativeLink';

const bridgeCommands: NativeLinkCommands = {
  mount: (url, bounds, onLoad) => cmd.mountDashboardLink(url, bounds, cmd.channel(() => onLoad())),
  update: (label, bounds, visible) => cmd.updateDashboardLink(label, bounds, visible),
  unmount: (label) => cmd.unmountDashboardLink(label),
};

export function LinkView({ path }: { path: string }) {
  const epoch = useAppStore((s) => s.vault?.epoch ?? null);
  const docId = useAppStore((s) => s.titles[path]?.id ?? null);
  const homeId = useAppStore((s) => s.personalHomeDocId);
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  const seq = useRef(0);

  useEffect(() => {
    if (epoch === null) return;
    let live = true;
    const read = () => {
      const n = ++seq.current;
      cmd.readNote(path, epoch).then(
        (text) => {
          if (!live || n !== seq.current) return;
          try {
            setUrl(readShortcutUrl(text, path));
            setError(null);
          } catch (err) {
            setUrl(null);
            setError(cmd.errorText(err));
          }
        },
        (err) => live && n === seq.current && !cmd.isVaultMismatch(err) && setError(cmd.errorText(err)),
      );
    };
    read();
    let off: (() => void) | null = null;
    cmd.onFilesChanged((changes) => {
      if (changes.some((c) => c.path === path && c.kind === 'modified' && !c.unchanged)) read();
    }).then((u) => (live ? (off = u) : u()), () => {});
    return () => {
      live = false;
      off?.();
    };
  }, [path, epoch]);

  const isHome = !!docId && docId === homeId;
  return (
    <div className="dashboard-link-view" data-path={path}>
      <div className="dashboard-link-bar">
        {!isHome && (
          <button type="button" className="btn"
            onClick={() => window.dispatchEvent(new CustomEvent('pelmar:set-home', { detail: { path, scope: 'personal' } }))}>
            Set as my home
          </button>
        )}
        {url && (
          <button type="button" className="btn" onClick={() => {
            setOpenError(null);
            cmd.openUrl(url).catch((err) => setOpenError(cmd.errorText(err)));
          }}>Open in browser</button>
        )}
        {openError && <span className="dashboard-error" role="alert">{openError}</span>}
      </div>
      {error ? (
        <div className="dashboard-link-empty" role="alert">{error}</div>
      ) : !url ? (
        <div className="dashboard-link-empty">Loading…</div>
      ) : isNativeLinkHost(url) ? (
        <NativeLink key={url} url={url} />
      ) : (
        <FramedLink key={url} url={url} />
      )}
    </div>
  );
}

function FramedLink({ url }: { url: string }) {
  const [loaded, setLoaded] = useState(false);
  return (
    <div className="dashboard-link-stage">
      {!loaded && <div className="dashboard-loader">{linkLoaderText(url)}</div>}
      <iframe className="dashboard-link-frame" title={url} src={url} referrerPolicy="no-referrer"
        allow="camera 'none'; microphone 'none'; geolocation 'none'" style={loaded ? undefined : { visibility: 'hidden' }}
        onLoad={() => setLoaded(true)} />
    </div>
  );
}

function NativeLink({ url }: { url: string }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [view, setView] = useState<{ loaded: boolean; failed: string | null }>({ loaded: false, failed: null });
  // One child per mount of the effect, so a remount starts afresh.
  useEffect(() => {
    const child = new NativeLinkView(url, bridgeCommands, () => setView({ loaded: child.loaded, failed: child.failed }));
    return startFrameLoop(ref.current!, child);
  }, [url]);
  return (
    <div ref={ref} className="dashboard-link-stage dashboard-link-native">
      {view.failed ? (
        <div className="dashboard-link-empty" role="alert">{`Couldn’t load this linked dashboard. ${view.failed}`}</div>
      ) : (
        !view.loaded && <div className="dashboard-loader">{linkLoaderText(url)}</div>
      )}
    </div>
  );
}
