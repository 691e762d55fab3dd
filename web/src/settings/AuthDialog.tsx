// The sign-in dialog: which server, then sign in, sign up, reset or Google.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useAppStore, KEYS } from '../store';
import { apiClient, ApiError, DEFAULT_SERVER_URL } from '../server';
import {
  EXAMPLE_SERVER, INVALID_CREDENTIALS, NOT_AN_ADDRESS, RememberedPassword, displayServerAddress, lockoutSeconds, lockoutText,
  parseServerAddress, readFlag, readStored, resetErrorText, serverFailureMessage, writeStored,
} from './authHelpers';
import './account.css';

type Mode = 'sign-in' | 'sign-up' | 'reset';
type View = 'choose-server' | 'confirm-link' | 'form';
const REMEMBER_EMAIL = 'context.rememberEmail';
const REMEMBERED_EMAIL = 'context.rememberedEmail';
const REMEMBER_PASSWORD = 'context.rememberPassword';

export interface AuthDialogProps {
  onClose(): void;
  onSignedIn?(): void;
  initialMode?: Mode;
}

export default function AuthDialog(props: AuthDialogProps) {
  const authStatus = useAppStore((s) => s.authStatus);
  const authError = useAppStore((s) => s.authError);
  const serverUrl = useAppStore((s) => s.serverUrl) ?? DEFAULT_SERVER_URL;
  const pendingServerLink = useAppStore((s) => s.pendingServerLink);
  const invite = useAppStore((s) => s.invitePrompt);
  const [mode, setMode] = useState<Mode>(invite ? 'sign-up' : props.initialMode ?? 'sign-in');
  const [view, setView] = useState<View>(pendingServerLink ? 'confirm-link' : 'form');
  const [name, setName] = useState('');
  const [email, setEmail] = useState(() => invite?.email ?? (readFlag(REMEMBER_EMAIL) ? readStored(REMEMBERED_EMAIL) ?? '' : ''));
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(() => readFlag(REMEMBER_EMAIL) || readFlag(REMEMBER_PASSWORD));
  const [submitting, setSubmitting] = useState(false);
  const [googleWaiting, setGoogleWaiting] = useState(false);
  const [methods, setMethods] = useState({ google: false, passwordReset: false });
  const [lockUntil, setLockUntil] = useState<number | null>(null);
  const [now, setNow] = useState(Date.now());
  const [failures, setFailures] = useState<Record<string, number>>({});
  const [reset, setReset] = useState<{ sent?: string; error?: string } | null>(null);
  const [address, setAddress] = useState('');
  const [addressError, setAddressError] = useState<string | null>(null);
  const [customOpen, setCustomOpen] = useState(false);
  const [warning, setWarning] = useState<string | null>(null);
  const [connecting, setConnecting] = useState(false);
  const googleAttempt = useRef(0);
  const typed = useRef(false);
  const rememberRef = useRef(remember);
  rememberRef.current = remember;
  const vault = useMemo(() => new RememberedPassword(undefined, () => rememberRef.current), []);
  const st = useAppStore.getState;

  useEffect(() => {
    let live = true;
    setMethods({ google: false, passwordReset: false });
    apiClient().getAuthMethods().then((m) => live && setMethods({ google: m.google, passwordReset: m.passwordReset }));
    return () => void (live = false);
  }, [serverUrl]);

  useEffect(() => {
    if (readStored(KEYS.serverChoice) !== null) return;
    const current = parseServerAddress(serverUrl);
    const def = parseServerAddress(DEFAULT_SERVER_URL);
    if (current && current !== def) writeStored(KEYS.serverChoice, 'custom');
  }, []);

  const lastInvite = useRef(invite?.id);
  useEffect(() => {
    if (invite && invite.id !== lastInvite.current) {
      setMode('sign-up');
      if (invite.email) setEmail(invite.email);
    }
    lastInvite.current = invite?.id;
  }, [invite]);
  useEffect(() => {
    if (pendingServerLink) setView('confirm-link');
  }, [pendingServerLink]);

  useEffect(() => {
    if (lockUntil === null) return;
    const t = setInterval(() => {
      setNow(Date.now());
      if (Date.now() >= lockUntil) setLockUntil(null);
    }, 1000);
    return () => clearInterval(t);
  }, [lockUntil]);
  const locked = lockUntil !== null && now < lockUntil;

  // The password field belongs to its context; a new one empties it and
  // reads the remembered password where allowed.
  useEffect(() => {
    setPassword('');
    typed.current = false;
    if (mode !== 'sign-in' || view !== 'form' || !remember || !email.trim()) return;
    let live = true;
    vault.read(serverUrl, email).then((p) => {
      if (live && p && !typed.current) setPassword(p);
    }, () => {});
    return () => void (live = false);
  }, [serverUrl, email, mode, view, remember]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') props.onClose();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [props.onClose]);

  useEffect(() => {
    if (authStatus === 'signed-in' && view !== 'confirm-link' && !submitting && !warning) (props.onSignedIn ?? props.onClose)();
  }, [authStatus, view, submitting, warning]);

  const host = displayServerAddress(serverUrl);
  const isDefault = parseServerAddress(serverUrl) === parseServerAddress(DEFAULT_SERVER_URL);

  const connect = async (text: string) => {
    setAddressError(null);
    const parsed = parseServerAddress(text);
    if (!parsed) return setAddressError(NOT_AN_ADDRESS);
    setConnecting(true);
    try {
      await apiClient().health(parsed);
    } catch (err) {
      setConnecting(false);
      return setAddressError(serverFailureMessage(err, parsed));
    }
    writeStored(KEYS.serverChoice, 'custom');
    try {
      await st().setServerUrl(parsed);
    } catch (err) {
      setAddressError(serverFailureMessage(err, parsed));
      setConnecting(false);
      return;
    }
    setConnecting(false);
    st().clearServerLink();
    // Still signed out on that server: the dialog stays for signing in there.
    if (st().authStatus !== 'signed-in') st().setAuthPrompt('sign-in');
    setView('form');
  };

  const chooseManaged = async () => {
    setAddressError(null);
    writeStored(KEYS.serverChoice, 'managed');
    if (parseServerAddress(serverUrl) !== parseServerAddress(DEFAULT_SERVER_URL)) await st().setServerUrl(DEFAULT_SERVER_URL);
    setView('form');
  };

  const submit = async () => {
    if (mode === 'reset') return sendReset();
    setSubmitting(true);
    const mail = email.trim();
    try {
      if (mode === 'sign-in') {
        try {
          await st().signIn(mail, password);
          setLockUntil(null);
        } catch (err) {
          if (err instanceof ApiError && err.status === 429) {
            setNow(Date.now());
            setLockUntil(Date.now() + lockoutSeconds(err.body) * 1000);
          }
          throw err;
        }
      } else {
        await st().signUp(name.trim(), mail, password);
      }
      if (readFlag(REMEMBER_EMAIL)) writeStored(REMEMBERED_EMAIL, mail || null);
      if (remember) {
        try {
          await vault.write(serverUrl, mail, password);
        } catch {
          setWarning("You're signed in, but the password couldn't be saved in the OS keychain.");
        }
      }
      setPassword('');
    } catch {
      if (mode === 'sign-in' && INVALID_CREDENTIALS.test(st().authError ?? '')) {
        const k = mail.toLowerCase();
        setFailures((f) => ({ ...f, [k]: (f[k] ?? 0) + 1 }));
      }
    } finally {
      setSubmitting(false);
    }
  };

  const google = async () => {
    const attempt = ++googleAttempt.current;
    st().showAuthError(null);
    setGoogleWaiting(true);
    try {
      await st().signInWithGoogle();
    } catch (err) {
      if (attempt === googleAttempt.current) st().showAuthError(err instanceof Error ? err.message : String(err));
    } finally {
      if (attempt === googleAttempt.current) setGoogleWaiting(false);
    }
  };
  const cancelGoogle = () => {
    googleAttempt.current++;
    setGoogleWaiting(false);
    st().showAuthError(null);
  };

  const sendReset = async () => {
    const mail = email.trim();
    setSubmitting(true);
    try {
      await apiClient().requestPasswordReset(mail);
      setReset({ sent: mail });
    } catch (err) {
      setReset({ error: resetErrorText(err, mail, host) });
    } finally {
      setSubmitting(false);
    }
  };

  const toggleRemember = async (on: boolean) => {
    setWarning(null);
    setRemember(on);
    vault.switched();
    writeStored(REMEMBER_EMAIL, on ? 'on' : null);
    if (!on) writeStored(REMEMBERED_EMAIL, null);
    writeStored(REMEMBER_PASSWORD, on ? 'on' : null);
    if (!on) {
      try {
        await vault.forget();
      } catch {
        setRemember(true);
        writeStored(REMEMBER_EMAIL, 'on');
        writeStored(REMEMBER_PASSWORD, 'on');
        setWarning("Couldn't remove the saved password from the OS keychain. Unlock it and try again.");
      }
    }
  };

  const title = view === 'choose-server' ? 'Where do your notes live?'
    : view === 'confirm-link' ? `Connect to ${displayServerAddress(pendingServerLink ?? serverUrl)}?`
    : mode === 'reset' ? 'Reset your password' : mode === 'sign-in' ? 'Welcome back' : 'Create your account';

  const invitedMismatch = invite?.email && mode !== 'reset' && email.trim() &&
    email.trim().toLowerCase() !== invite.email.trim().toLowerCase();
  const failureCount = failures[email.trim().toLowerCase()] ?? 0;

  const errorLine = (() => {
    if (mode === 'reset') return null;
    if (locked) return lockoutText(lockUntil! - now);
    if (!authError) return null;
    if (mode === 'sign-in' && INVALID_CREDENTIALS.test(authError)) return 'Invalid email or password.';
    return authError;
  })();
  const alreadyExists = mode === 'sign-up' && !!authError && /already exists/i.test(authError);

  return (
    <div className="backdrop auth-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal auth-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <div className="modal-head">
          <h2>{title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={props.onClose}>✕</button>
        </div>

        {view === 'choose-server' && (
          <div className="auth-servers">
            <p className="auth-lede">Your account and team live on one server. Use the ORLA Quill team server, or enter another server's address.</p>
            <button type="button" className="auth-option" onClick={() => void chooseManaged()}>
              <strong>ORLA Quill team server</strong>
              <span>Hosted for your team at {displayServerAddress(DEFAULT_SERVER_URL)}</span>
            </button>
            <button type="button" className="auth-option" onClick={() => setCustomOpen(true)}>
              <strong>Your own server</strong>
              <span>Self-hosted — enter the address your team gave you</span>
            </button>
            {customOpen && (
              <form className="auth-address" onSubmit={(e) => (e.preventDefault(), void connect(address))}>
                <input aria-label="Server address" placeholder={EXAMPLE_SERVER} value={address} autoFocus onChange={(e) => setAddress(e.target.value)} />
                <button type="submit" className="btn btn--primary" disabled={!address.trim() || connecting}>Connect</button>
              </form>
            )}
            {addressError && <p className="auth-error" role="alert">{addressError}</p>}
          </div>
        )}

        {view === 'confirm-link' && (
          <div className="auth-confirm">
            <p className="auth-lede">Your account and notes for this device will live on this server.</p>
            <code>{pendingServerLink ?? serverUrl}</code>
            {addressError && <p className="auth-error" role="alert">{addressError}</p>}
            <div className="prompt-actions">
              <button type="button" className="btn btn--primary" disabled={connecting} onClick={() => void connect(pendingServerLink ?? serverUrl)}>Connect</button>
              <button type="button" className="btn" onClick={() => (st().clearServerLink(), setAddressError(null), setView('form'))}>Not now</button>
            </div>
          </div>
        )}

        {view === 'form' && (
          <form className="auth-form" onSubmit={(e) => (e.preventDefault(), void submit())}>
            {invite && (
              <p className="auth-invite">
                {invite.inviterName || 'A teammate'} invited you to join {invite.organizationName}. Sign in — or create an account — with {invite.email} to accept.
              </p>
            )}
            {mode !== 'reset' && (
              <>
                <div className="auth-switch" role="group">
                  <button type="button" className={mode === 'sign-in' ? 'active' : ''} onClick={() => setMode('sign-in')}>Sign in</button>
                  <button type="button" className={mode === 'sign-up' ? 'active' : ''} onClick={() => setMode('sign-up')}>Sign up</button>
                </div>
                {methods.google && (
                  <div className="auth-google">
                    <button type="button" className="btn auth-google-btn" disabled={googleWaiting} onClick={() => void google()}>
                      {googleWaiting ? <><span className="spinner" aria-hidden="true" /> Waiting for your browser…</> : 'Continue with Google'}
                    </button>
                    {googleWaiting && <button type="button" className="link-btn" onClick={cancelGoogle}>Cancel</button>}
                    <div className="auth-divider">or</div>
                  </div>
                )}
              </>
            )}
            {mode === 'reset' && <p className="auth-lede">Enter your email and we'll send a link to choose a new password.</p>}
            {mode === 'sign-up' && (
              <label className="field">Name<input required value={name} autoComplete="name" onChange={(e) => setName(e.target.value)} /></label>
            )}
            <label className="field">Email<input required type="email" value={email} autoComplete="email" onChange={(e) => setEmail(e.target.value)} /></label>
            {mode !== 'reset' && (
              <label className="field">Password
                <input required type="password" minLength={8} value={password} autoComplete={mode === 'sign-in' ? 'current-password' : 'new-password'}
                  onChange={(e) => ((typed.current = true), setPassword(e.target.value))} />
              </label>
            )}
            {mode !== 'reset' && (
              <div className="auth-options">
                <label className="switch-row">
                  <input type="checkbox" role="switch" checked={remember} onChange={(e) => void toggleRemember(e.target.checked)} /> Remember password
                </label>
                {mode === 'sign-in' && methods.passwordReset && (
                  <button type="button" className="link-btn" onClick={() => (setMode('reset'), setReset(null))}>Forgot password?</button>
                )}
              </div>
            )}
            {mode === 'reset' ? (
              reset?.sent ? (
                <>
                  <p className="auth-ok">Reset link sent to {reset.sent}. Check your inbox (and spam) — the link is valid for one hour. Setting a new password there brings you back here to sign in.</p>
                  <button type="button" className="link-btn" onClick={() => (setMode('sign-in'), setReset(null))}>Back to sign in</button>
                </>
              ) : (
                <>
                  <button type="submit" className="btn btn--primary" disabled={!email.trim() || submitting}>Email me a reset link</button>
                  <button type="button" className="link-btn" onClick={() => (setMode('sign-in'), setReset(null))}>Back to sign in</button>
                </>
              )
            ) : (
              <button type="submit" className="btn btn--primary auth-submit" disabled={submitting || googleWaiting || locked}>
                {mode === 'sign-in' ? 'Sign in' : 'Create account'}
              </button>
            )}
            {reset?.error && <p className="auth-error" role="alert">{reset.error}</p>}
            {invitedMismatch && <p className="auth-hint">This invitation was sent to {invite!.email}. Use that address, or it can't be accepted.</p>}
            {warning && (
              <p className="auth-warning">{warning}{authStatus === 'signed-in' && <> <button type="button" className="link-btn" onClick={() => setWarning(null)}>Continue</button></>}</p>
            )}
            {errorLine && !alreadyExists && (
              <p className="auth-error" role="alert">
                {errorLine}
                {errorLine === 'Invalid email or password.' && methods.google && failureCount >= 2 && (
                  <span className="auth-hint"> Signed up with Google? Use Continue with Google, or reset your password.</span>
                )}
              </p>
            )}
            {alreadyExists && (
              <p className="auth-error" role="alert">
                An account with this email already exists.{' '}
                <button type="button" className="link-btn" onClick={() => setMode('sign-in')}>Sign in instead</button>
                {methods.passwordReset && <> or <button type="button" className="link-btn" onClick={() => setMode('reset')}>reset your password</button></>}
              </p>
            )}
            <p className="auth-server">
              {mode === 'sign-in' ? 'Signing in to ' : mode === 'sign-up' ? 'Creating your account on ' : 'Resetting your password on '}
              <strong>{host}</strong>{' '}
              <button type="button" className="link-btn" onClick={() => (setAddress(''), setAddressError(null), setCustomOpen(false), setView('choose-server'))}>
                {isDefault ? 'Use a self-hosted server' : 'Change'}
              </button>
            </p>
          </form>
        )}
      </div>
    </div>
  );
}
