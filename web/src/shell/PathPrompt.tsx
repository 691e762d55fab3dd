// The headless host has no native file dialog: when the back end opens one,
// the host asks here for a typed path instead. A path that does not fit comes
// back with the host's reason and the prompt stays open.
import { useEffect, useState } from 'react';
import { invoke, listen } from '../ipc';

type PromptKind = 'folder' | 'file' | 'files' | 'save';
interface PromptRequest {
  id: number;
  kind: PromptKind;
  title: string | null;
  path: string | null;
  error: string | null;
}

const isPromptRequest = (p: unknown): p is PromptRequest =>
  !!p && typeof p === 'object' && typeof (p as PromptRequest).id === 'number' &&
  ['folder', 'file', 'files', 'save'].includes((p as PromptRequest).kind);

const TEXTS: Record<PromptKind, { title: string; notice: string; label: string; action: string }> = {
  folder: { title: 'Choose a folder', notice: "There's no folder dialog in the browser.", label: 'Folder path', action: 'Choose' },
  file: { title: 'Choose a file', notice: "There's no file dialog in the browser.", label: 'File path', action: 'Choose' },
  files: { title: 'Choose files', notice: "There's no file dialog in the browser.", label: 'File paths, one per line', action: 'Choose' },
  save: { title: 'Save as', notice: "There's no file dialog in the browser.", label: 'File path', action: 'Save' },
};

export function PathPrompt() {
  const [open, setOpen] = useState<PromptRequest | null>(null);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const offs = [
      listen<unknown>('headless-dialog://prompt', (p) => {
        if (!isPromptRequest(p)) return;
        setBusy(false);
        setOpen((was) => {
          if (was?.id !== p.id) setText(p.path ?? '');
          return p;
        });
      }),
      listen<{ id?: number }>('headless-dialog://closed', (p) => {
        setOpen((was) => (was && was.id === p?.id ? null : was));
        setBusy(false);
      }),
    ];
    return () => offs.forEach((off) => void off.then((f) => f()));
  }, []);

  if (!open) return null;
  const texts = { ...TEXTS[open.kind], ...(open.title ? { title: open.title } : {}) };
  const send = (paths: string[] | null) =>
    invoke('plugin:event|emit', { event: 'headless-dialog://answer', payload: { id: open.id, paths } });
  const cancel = () => {
    setOpen(null);
    void send(null);
  };
  const submit = () => {
    const paths = (open.kind === 'files' ? text.split('\n') : [text]).map((p) => p.trim()).filter(Boolean);
    if (!paths.length) return;
    setBusy(true);
    send(paths).catch(() => setBusy(false));
  };
  const field = {
    id: 'path-prompt',
    className: 'field',
    autoFocus: true,
    value: text,
    onChange: (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => {
      setText(e.target.value);
      if (open.error) setOpen({ ...open, error: null });
    },
  };
  return (
    <div className="backdrop path-prompt" onMouseDown={(e) => e.target === e.currentTarget && cancel()}
      onKeyDown={(e) => e.key === 'Escape' && cancel()}>
      <div className="modal" role="dialog" aria-label={texts.title}>
        <header className="modal-head">
          <h2>{texts.title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={cancel}>×</button>
        </header>
        <form onSubmit={(e) => { e.preventDefault(); submit(); }}>
          <p className="modal-notice" role="status">{texts.notice}</p>
          <label className="field-label" htmlFor="path-prompt">{texts.label}</label>
          {open.kind === 'files' ? <textarea rows={4} {...field} /> : <input {...field} />}
          {open.error && <p className="picker-error" role="alert">{open.error}</p>}
          <div className="picker-row">
            <button type="button" className="btn" onClick={cancel}>Cancel</button>
            <button type="submit" className="btn btn--primary" disabled={busy || !text.trim()}>{texts.action}</button>
          </div>
        </form>
      </div>
    </div>
  );
}
