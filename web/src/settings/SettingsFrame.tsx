// The full-window settings frame shared by the account and vault settings.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { LockIcon } from '../ui';

export interface FrameSection {
  id: string;
  label: string;
  locked?: boolean;
}

export function SettingsFrame(props: {
  label: string;
  eyebrow: string;
  title: string;
  sections: readonly FrameSection[];
  current: string;
  navLabel: string;
  onSelect(id: string): void;
  onClose(): void;
  crossLink?: { label: string; onClick(): void } | null;
  children: ReactNode;
}) {
  const closeRef = useRef<HTMLButtonElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    closeRef.current?.focus();
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || document.querySelector('.confirm-dialog, [role="menu"].is-open')) return;
      e.preventDefault();
      props.onClose();
    };
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('keydown', key);
      before?.focus?.();
    };
  }, []);
  const title = props.sections.find((s) => s.id === props.current)?.label ?? '';
  return (
    <div className="account-settings" role="dialog" aria-modal="true" aria-label={props.label}>
      <header className="settings-head">
        <div>
          <div className="settings-eyebrow">{props.eyebrow}</div>
          <h1>{props.title}</h1>
        </div>
        <span style={{ flex: 1 }} />
        <button ref={closeRef} type="button" className="icon-btn" aria-label="Close settings" title="Close (Esc)" onClick={props.onClose}>✕</button>
      </header>
      <div className="settings-body">
        <nav className="settings-nav" aria-label={props.navLabel}>
          {props.sections.map((s) => (
            <button key={s.id} type="button" className={s.id === props.current ? 'active' : ''} aria-current={s.id === props.current ? 'page' : undefined}
              onClick={() => {
                if (s.id === props.current) contentRef.current?.scrollTo?.({ top: 0 });
                props.onSelect(s.id);
              }}>
              {s.locked && <LockIcon />}
              {s.label}
            </button>
          ))}
          {props.crossLink && <button type="button" className="link-btn" onClick={props.crossLink.onClick}>{props.crossLink.label}</button>}
        </nav>
        <div className="settings-content" ref={contentRef}>
          <h2>{title}</h2>
          {props.children}
        </div>
      </div>
    </div>
  );
}

export function ConfirmDialog(props: {
  title: string;
  confirm: string;
  danger?: boolean;
  disabled?: boolean;
  onConfirm(): Promise<void>;
  onCancel(): void;
  children: ReactNode;
  errorPrefix?: string;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && (e.stopPropagation(), props.onCancel());
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, []);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onCancel()}>
      <div className="modal confirm-dialog" role="alertdialog" aria-modal="true" aria-label={props.title}>
        <h2>{props.title}</h2>
        {props.children}
        {error && <p className="auth-error" role="alert">{error}</p>}
        <div className="prompt-actions">
          <button type="button" className="btn" onClick={props.onCancel}>Cancel</button>
          <button type="button" className={`btn ${props.danger ? 'btn--danger' : 'btn--primary'}`} disabled={busy || props.disabled}
            onClick={async () => {
              setBusy(true);
              setError(null);
              try {
                await props.onConfirm();
              } catch (err) {
                const m = err instanceof Error ? err.message : String(err);
                setError(props.errorPrefix ? `${props.errorPrefix} — ${m}` : m);
              } finally {
                setBusy(false);
              }
            }}>
            {props.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
