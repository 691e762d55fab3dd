import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { dismissNotice, subscribeNotices, type Notice } from '../sync';

export function ToastViewport() {
  const [list, setList] = useState<Notice[]>([]);
  const left = useRef(new Map<number, number>());
  const paused = useRef(false);
  useEffect(() => subscribeNotices(setList), []);
  useEffect(() => {
    const t = setInterval(() => {
      if (paused.current) return;
      for (const n of list) {
        if (n.ttl === 0) continue;
        const rest = (left.current.get(n.id) ?? n.ttl) - 100;
        if (rest <= 0) {
          left.current.delete(n.id);
          dismissNotice(n.id);
        } else left.current.set(n.id, rest);
      }
    }, 100);
    return () => clearInterval(t);
  }, [list]);
  return createPortal(
    <div className="toasts" onMouseEnter={() => (paused.current = true)} onMouseLeave={() => (paused.current = false)}>
      {list.map((n) => (
        <div key={n.id} className={`toast toast--${n.tone}`} role={n.tone === 'error' ? 'alert' : 'status'}>
          <span>{n.text}</span>
          <button type="button" aria-label="Dismiss" onClick={() => dismissNotice(n.id)}>×</button>
        </div>
      ))}
    </div>,
    document.body,
  );
}
