import { useEffect, useState, type ReactNode } from 'react';
import { appVersion, errorText, getServerUrl, openUrl } from '../ipc';
import { useAppStore } from '../store';
import { checkAndInstall, clearJustUpdated, readJustUpdated, useUpdateGate, normaliseServerAddress, vaultFolderActions, ConfettiCanvas } from '../ui';
import { whatsNewLines } from './whatsNew';
import { reloadAfterFlush } from './relaunch';
import { DEFAULT_SERVER_URL } from '../server';
import '../ui/page.css';

// The page to download the app from by hand: the configured server, else the
// build's default one. Only https (or loopback http) addresses are opened.
export async function downloadAddress(): Promise<string | null> {
  const configured = await getServerUrl().catch(() => null);
  return normaliseServerAddress(configured || DEFAULT_SERVER_URL);
}

export function UpdateGate() {
  const raised = useUpdateGate();
  const [error, setError] = useState<string | null>(null);
  if (!raised) return null;
  const download = async () => {
    setError(null);
    const url = await downloadAddress();
    if (!url) return setError('No download address is set for this app.');
    await openUrl(url).catch((err) => setError(errorText(err)));
  };
  return (
    <div className="update-gate" role="alertdialog" aria-modal="true" aria-labelledby="update-gate-title" data-testid="update-gate">
      <div className="update-gate-card">
        <h2 id="update-gate-title">Update required</h2>
        <p>
          Your server needs a newer version of ORLA Quill before this one can sync. Your notes and edits stay right where they
          are, on your disk, and sync as soon as the update is in.
        </p>
        {error && <p className="prompt-error" role="alert">{error}</p>}
        <div className="prompt-actions">
          <button type="button" className="btn btn--primary" onClick={() => void checkAndInstall()}>Try again</button>
          <button type="button" className="btn" onClick={() => void download()}>Download manually</button>
          <button type="button" className="btn" onClick={() => void reloadAfterFlush()}>Reload</button>
        </div>
      </div>
    </div>
  );
}


function Modal(props: { label: string; className?: string; onClose?: () => void; children: ReactNode; role?: string }) {
  useEffect(() => {
    if (!props.onClose) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      props.onClose?.();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [props.onClose]);
  return (
    <div className="backdrop prompt-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose?.()}>
      <div className={`modal ${props.className ?? ''}`} role={props.role ?? 'dialog'} aria-modal="true" aria-label={props.label}>
        {props.children}
      </div>
    </div>
  );
}

// After an update: the stashed release notes of the running version.
export function WhatsNew() {
  const [shown, setShown] = useState<{ version: string; lines: string[] } | null>(null);
  useEffect(() => {
    let live = true;
    appVersion().then((running) => {
      if (!live) return;
      const stash = readJustUpdated(running);
      if (!stash) return;
      const lines = whatsNewLines(stash);
      if (!lines) clearJustUpdated();
      else setShown({ version: stash.version, lines });
    }, () => {});
    return () => {
      live = false;
    };
  }, []);
  if (!shown) return null;
  const close = () => {
    clearJustUpdated();
    setShown(null);
  };
  return (
    <>
      <ConfettiCanvas className="confetti" />
      <Modal label="What's new" className="whats-new" onClose={close}>
        <div className="whats-new-head">
          <h2>What’s New</h2>
          <span className="whats-new-version">v{shown.version}</span>
        </div>
        <p className="modal-hint">ORLA Quill updated itself to the latest version — here’s what changed.</p>
        <ul className="whats-new-lines">
          {shown.lines.map((l, i) => <li key={i}>{l}</li>)}
        </ul>
        <div className="prompt-actions">
          <button type="button" className="btn btn--primary" onClick={close} autoFocus>Nice — let’s go</button>
        </div>
      </Modal>
    </>
  );
}

// A synced organisation whose local folder is missing or not chosen yet.
export function VaultFolderPrompt() {
  const pending = useAppStore((s) => s.pendingVaultFolder);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => setError(null), [pending]);
  if (!pending) return null;
  const a = vaultFolderActions();
  const run = (op: () => Promise<void>) => async () => {
    setBusy(true);
    setError(null);
    try {
      await op();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const reason = pending.reason;
  const buttons = promptButtons(reason);
  const handlers: Record<PromptButton, () => Promise<void>> = {
    'Open a folder…': a.chooseVaultFolder,
    'Start with an empty folder': a.startEmptyVault,
    'Locate folder…': a.locateVaultFolder,
    'Restore here': a.restoreVaultFolder,
    'Open System Settings': a.openPrivacySettings,
    'Try again': a.restoreVaultFolder,
  };
  return (
    <Modal label={`Set up ${pending.orgName}`} className="vault-folder-prompt" onClose={a.cancelVaultFolder}>
      <div className="modal-head">
        <h2>Set up {pending.orgName}</h2>
        <button type="button" className="icon-btn" aria-label="Close" onClick={a.cancelVaultFolder}>×</button>
      </div>
      {reason ? (
        <>
          <p>{reason.text}</p>
          {reason.path && <p className="modal-hint prompt-path" title={reason.path}>{reason.path}</p>}
        </>
      ) : (
        <p>Choose the local folder this vault syncs to. Each vault keeps its own folder — separate from your other vaults.</p>
      )}
      {error && <p className="prompt-error" role="alert">{error}</p>}
      <div className="prompt-actions">
        {buttons.map((b, i) => (
          <button key={b} type="button" className={`btn${i === 0 ? ' btn--primary' : ''}`} disabled={busy} onClick={run(handlers[b])}>{b}</button>
        ))}
      </div>
      {reason?.missing && <button type="button" className="link-btn" onClick={a.cancelVaultFolder}>Switch vault</button>}
      {reason?.documentsDenied && (
        <button type="button" className="link-btn" disabled={busy} onClick={run(a.chooseVaultFolder)}>Choose another folder…</button>
      )}
    </Modal>
  );
}

export type PromptButton =
  | 'Open a folder…' | 'Start with an empty folder' | 'Locate folder…' | 'Restore here' | 'Open System Settings' | 'Try again';

export function promptButtons(reason: { missing?: boolean; documentsDenied?: boolean } | null): PromptButton[] {
  if (reason?.documentsDenied) return ['Open System Settings', 'Try again'];
  if (reason?.missing) return ['Locate folder…', 'Restore here'];
  return ['Open a folder…', 'Start with an empty folder'];
}
