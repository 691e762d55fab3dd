// Report a bug: a description, an optional video link and up to three files.
import { useEffect, useState } from 'react';
import { useAppStore, platformOf } from '../store';
import { apiClient, CLIENT_VERSION } from '../server';
import { ACCEPT, MAX_MESSAGE, addAttachments, bugReportError, formatSize, isVideoLink, screenshotNames, toBase64 } from './bugReport';
import './account.css';

interface Attached {
  name: string;
  size: number;
  file: Blob;
  preview: string | null;
}

export default function BugReportDialog(props: { onClose(): void }) {
  const [message, setMessage] = useState('');
  const [video, setVideo] = useState('');
  const [files, setFiles] = useState<Attached[]>([]);
  const [errors, setErrors] = useState<string[]>([]);
  const [details, setDetails] = useState(true);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const st = useAppStore.getState();
  const platform = platformOf(navigator.userAgent);
  const email = typeof st.session?.user?.email === 'string' ? (st.session.user.email as string) : null;

  useEffect(() => () => files.forEach((f) => f.preview && URL.revokeObjectURL(f.preview)), []);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose();
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);

  const add = (incoming: { name: string; file: Blob }[]) => {
    const r = addAttachments(files, incoming.map((i) => ({ name: i.name, size: i.file.size, file: i.file, preview: null as string | null })));
    setFiles(r.files.map((f) => (f.preview || !f.file.type.startsWith('image/') ? f : { ...f, preview: URL.createObjectURL(f.file) })));
    setErrors(r.errors);
  };
  const remove = (i: number) => {
    const f = files[i];
    if (f.preview) URL.revokeObjectURL(f.preview);
    setFiles(files.filter((_, j) => j !== i));
  };
  const paste = (e: React.ClipboardEvent) => {
    const images = [...e.clipboardData.files].filter((f) => f.type.startsWith('image/'));
    if (!images.length) return;
    e.preventDefault();
    const names = screenshotNames(images.map((f) => f.type.split('/')[1]?.replace('jpeg', 'jpg') ?? 'png'), new Date());
    add(images.map((file, i) => ({ name: names[i], file })));
  };
  const videoOk = isVideoLink(video);
  const canSend = message.trim().length > 0 && videoOk && !busy;

  const send = async () => {
    if (!canSend) return;
    setBusy(true);
    setFailure(null);
    try {
      const body: Record<string, unknown> = { message: message.trim().slice(0, MAX_MESSAGE) };
      if (details) {
        body.details = { appVersion: CLIENT_VERSION, platform, serverUrl: st.serverUrl, ...(st.vault ? { vault: st.vault.name } : {}), syncStatus: st.syncStatus };
      }
      if (video.trim()) body.videoUrl = video.trim();
      if (files.length) body.attachments = await Promise.all(files.map(async (f) => ({ name: f.name, data: await toBase64(f.file) })));
      await apiClient().sendBugReport(body);
      setSent(true);
    } catch (err) {
      setFailure(bugReportError(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal bug-report" role="dialog" aria-modal="true" aria-label="Report a bug">
        <h2>Report a bug</h2>
        {sent ? (
          <>
            <p><strong>Thanks — your report was sent.</strong></p>
            <p>{email ? `Sent to support. Any reply will come to ${email}.` : 'Sent to support. Thanks for helping make ORLA Quill better.'}</p>
            <button type="button" className="btn btn--primary" onClick={props.onClose}>Done</button>
          </>
        ) : (
          <>
            <label className="field">What happened?
              <textarea value={message} maxLength={MAX_MESSAGE} onPaste={paste}
                placeholder="What you were doing, what you expected, and what happened instead. You can paste a screenshot here."
                onChange={(e) => setMessage(e.target.value)}
                onKeyDown={(e) => e.key === 'Enter' && (e.ctrlKey || e.metaKey) && (e.preventDefault(), void send())} />
            </label>
            <label className="field">
              <span>Loom or video link <small>optional</small></span>
              <input type="url" value={video} onChange={(e) => setVideo(e.target.value)} />
            </label>
            {!videoOk && <p className="auth-error">Paste the full link, starting with https://</p>}
            <div className="bug-files">
              {files.map((f, i) => (
                <div key={f.name + i} className="bug-file">
                  {f.preview && <img src={f.preview} alt="" width={32} height={32} />}
                  <span>{f.name}</span> <small>{formatSize(f.size)}</small>
                  <button type="button" className="link-btn" aria-label={`Remove ${f.name}`} onClick={() => remove(i)}>✕</button>
                </div>
              ))}
              {files.length < 3 && (
                <label className="btn">Attach files
                  <input type="file" multiple hidden accept={ACCEPT} onChange={(e) => {
                    add([...(e.target.files ?? [])].map((file) => ({ name: file.name, file })));
                    e.target.value = '';
                  }} />
                </label>
              )}
              {errors.map((m) => <p key={m} className="auth-error">{m}</p>)}
            </div>
            <label className="switch-row"><input type="checkbox" checked={details} onChange={(e) => setDetails(e.target.checked)} /> Include app details</label>
            {details && (
              <dl className="bug-details">
                <dt>App version</dt><dd>{CLIENT_VERSION}</dd>
                <dt>Platform</dt><dd>{platform}</dd>
                <dt>Server</dt><dd>{st.serverUrl}</dd>
                {st.vault && <><dt>Vault</dt><dd>{st.vault.name}</dd></>}
                <dt>Sync status</dt><dd>{st.syncStatus}</dd>
              </dl>
            )}
            {failure && <p className="auth-error" role="alert">{failure}</p>}
            <div className="prompt-actions">
              <button type="button" className="btn" onClick={props.onClose}>Cancel</button>
              <button type="button" className="btn btn--primary" disabled={!canSend} onClick={() => void send()}>Send report</button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
