import { useEffect, useRef, useState } from 'react';
import { win } from '../ipc';
import { useAppStore } from '../store';
import './page.css';

// Own window buttons: the native frame is removed on Windows and Linux.
export function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  const seq = useRef(0);
  useEffect(() => {
    const read = () => {
      const mine = ++seq.current;
      win.isMaximized().then(
        (v) => mine === seq.current && setMaximized(!!v),
        () => console.warn('[window] could not read maximize state'),
      );
    };
    read();
    window.addEventListener('resize', read);
    return () => window.removeEventListener('resize', read);
  }, []);
  const run = (name: string, op: () => Promise<unknown>) => () =>
    void op().catch(() => console.warn(`[window] ${name} failed`));
  // Before the workspace exists nothing else offers a place to drag the window by.
  const bootDrag = useAppStore((s) => s.booting && !s.vault);
  return (
    <>
    {bootDrag && <div className="windows-boot-drag" data-drag-region onMouseDown={onDragRegionMouseDown} />}
    <div className="window-controls">
      <button type="button" className="wc-btn" title="Minimize" aria-label="Minimize" onClick={run('minimize', win.minimize)}>
        <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 5h8" /></svg>
      </button>
      <button type="button" className="wc-btn" title={maximized ? 'Restore' : 'Maximize'} aria-label={maximized ? 'Restore' : 'Maximize'}
        onClick={run('toggle maximize', win.toggleMaximize)}>
        <svg viewBox="0 0 10 10" aria-hidden="true">{maximized ? <path d="M2.5 3.5h4v4h-4zM3.5 3.5V2.5h4v4h-1" /> : <path d="M1.5 1.5h7v7h-7z" />}</svg>
      </button>
      <button type="button" className="wc-btn wc-close" title="Close" aria-label="Close window" onClick={run('close', win.close)}>
        <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1.5 1.5l7 7M8.5 1.5l-7 7" /></svg>
      </button>
    </div>
    </>
  );
}

// Pressing on a drag region moves the window (buttons and fields excepted).
export function onDragRegionMouseDown(e: React.MouseEvent) {
  if (e.button !== 0) return;
  const t = e.target as HTMLElement;
  if (t.closest('button, input, a, [role="tab"], [data-no-drag]')) return;
  if (e.detail === 2) void win.toggleMaximize().catch(() => console.warn('[window] toggle maximize failed'));
  else void win.startDragging().catch(() => {});
}
