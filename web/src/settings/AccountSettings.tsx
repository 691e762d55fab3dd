// The signed-in user's settings page: profile, status, vaults, appearance,
// notifications, connection and About.
import { useEffect, useRef, useState } from 'react';
import { useAppStore, ACTIVITY_STATUSES, KEYS, writeKey, readHomeSectionHidden, vaultDefaults, viewSettingSource } from '../store';
import { apiClient, DEFAULT_SERVER_URL } from '../server';
import { CHARACTER_PREFIX, CHARACTER_SEEDS, appVersion, errorText } from '../ipc';
import { Avatar, checkAndInstall, updateLine, useUpdateState } from '../ui';
import { InstalledAgentsStatus } from '../dashboards/AgentLaunch';
import { SettingsFrame } from './SettingsFrame';
import { VaultsPage } from './VaultsPage';
import { AppearanceControls, type AppearanceValues } from './AppearanceControls';
import { ACCEPTED_IMAGES, encodeImageFile } from './imageEncoder';
import { EXAMPLE_SERVER, NOT_AN_ADDRESS, displayServerAddress, parseServerAddress, serverFailureMessage } from './authHelpers';
import './account.css';

export const ACCOUNT_SECTIONS = [
  { id: 'profile', label: 'Profile' },
  { id: 'status', label: 'Activity status' },
  { id: 'vaults', label: 'Vaults' },
  { id: 'appearance', label: 'Appearance' },
  { id: 'notifications', label: 'Notifications' },
  { id: 'connection', label: 'Connection' },
  { id: 'about', label: 'About' },
] as const;

const NAME_SAVE_MS = 700;

/** Saves a typed name once it settles; never the same text twice in a row. */
export class NameSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastSent: string | null = null;
  constructor(private save: (name: string) => Promise<void>, private delay = NAME_SAVE_MS) {}
  typed(name: string, current: string): 'empty' | 'same' | 'queued' {
    this.cancel();
    const t = name.trim();
    if (t === current) return 'same';
    if (!t) return 'empty';
    this.timer = setTimeout(() => void this.flush(name, current), this.delay);
    return 'queued';
  }
  async flush(name: string, current: string): Promise<void> {
    this.cancel();
    const t = name.trim();
    if (!t || t === current || t === this.lastSent) return;
    this.lastSent = t;
    try {
      await this.save(t);
    } catch (err) {
      this.lastSent = null;
      throw err;
    }
  }
  cancel() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

function Profile() {
  const user = useAppStore((s) => s.session?.user ?? {}) as Record<string, unknown>;
  const sessionName = typeof user.name === 'string' ? user.name : '';
  const email = typeof user.email === 'string' ? user.email : '';
  const image = typeof user.image === 'string' ? user.image : null;
  const [name, setName] = useState(sessionName);
  const [focused, setFocused] = useState(false);
  const [status, setStatus] = useState<{ text: string; error?: boolean } | null>(null);
  const [nameError, setNameError] = useState<string | null>(null);
  const [resend, setResend] = useState<'idle' | 'sending' | 'sent' | { error: string }>('idle');
  const fileRef = useRef<HTMLInputElement>(null);
  const st = useAppStore.getState;
  const save = async (patch: { name?: string; image?: string | null }) => {
    setStatus({ text: 'Saving…' });
    try {
      await st().updateProfile(patch);
      setStatus({ text: 'Saved' });
      setTimeout(() => setStatus((s) => (s?.text === 'Saved' ? null : s)), 2000);
    } catch (err) {
      setStatus({ text: errorText(err), error: true });
      throw err;
    }
  };
  const saver = useRef(new NameSaver((n) => save({ name: n })));
  useEffect(() => () => saver.current.cancel(), []);
  useEffect(() => {
    if (!focused) setName(sessionName);
  }, [sessionName, focused]);
  const typed = (v: string) => {
    setName(v);
    const r = saver.current.typed(v, sessionName);
    setNameError(r === 'empty' ? "Name can't be empty." : null);
  };
  const upload = async (file: File | undefined) => {
    if (!file) return;
    try {
      await save({ image: await encodeImageFile(file) });
    } catch (err) {
      setStatus({ text: errorText(err), error: true });
    }
  };
  return (
    <div className="profile">
      <div className="profile-hero">
        <Avatar userId={String(user.id ?? '')} name={name || email} image={image} size={56} />
        <div><strong>{name || '—'}</strong><div>{email}</div></div>
        {image && <button type="button" className="btn" onClick={() => void save({ image: null }).catch(() => {})}>Reset</button>}
        <button type="button" className="btn" onClick={() => fileRef.current?.click()}>Upload image</button>
        <input ref={fileRef} type="file" hidden accept={ACCEPTED_IMAGES} onChange={(e) => void upload(e.target.files?.[0])} />
      </div>
      <p>Or pick a character</p>
      <div className="character-grid" role="radiogroup" aria-label="Character">
        <button type="button" role="radio" aria-checked={!image} title="Your default character" onClick={() => void save({ image: null }).catch(() => {})}>
          <Avatar userId={String(user.id ?? '')} name={name || email} image={null} size={32} />
        </button>
        {CHARACTER_SEEDS.map((seed) => (
          <button key={seed} type="button" role="radio" aria-checked={image === CHARACTER_PREFIX + seed} aria-label={seed}
            onClick={() => void save({ image: CHARACTER_PREFIX + seed }).catch(() => {})}>
            <Avatar userId={seed} name={seed} image={CHARACTER_PREFIX + seed} size={32} />
          </button>
        ))}
      </div>
      <label className="field">Display name
        <input placeholder="Your name" value={name} onFocus={() => setFocused(true)}
          onBlur={() => {
            setFocused(false);
            void saver.current.flush(name, sessionName).catch(() => {});
          }}
          onChange={(e) => typed(e.target.value)} />
      </label>
      {nameError && <p className="auth-error">{nameError}</p>}
      <label className="field">Email<input readOnly value={email} /></label>
      {user.emailVerified === true && <p className="auth-ok">Email confirmed ✓</p>}
      {user.emailVerified === false && (
        <p className="auth-hint">
          Not confirmed yet — check your inbox for the confirmation email.{' '}
          <button type="button" className="link-btn" disabled={resend === 'sending'} onClick={async () => {
            setResend('sending');
            try {
              await st().resendVerificationEmail();
              setResend('sent');
            } catch (err) {
              setResend({ error: errorText(err) });
            }
          }}>{resend === 'sending' ? 'Sending…' : resend === 'sent' ? 'Sent ✓' : 'Resend it'}</button>
          {typeof resend === 'object' && <span className="auth-error"> {resend.error}</span>}
        </p>
      )}
      {status && <p className={status.error ? 'auth-error' : 'auth-hint'} role="status">{status.text}</p>}
    </div>
  );
}

function Status() {
  const current = useAppStore((s) => s.activityStatus);
  const hints: Record<string, string> = { online: 'Active and available', away: 'Not at the keyboard right now', busy: 'Please do not disturb', invisible: 'Appear offline to teammates' };
  return (
    <div role="menu" aria-label="Activity status">
      <p>Your status shows next to your cursor for teammates working in the same note.</p>
      {ACTIVITY_STATUSES.map((a) => (
        <button key={a.value} type="button" role="menuitemradio" aria-checked={current === a.value} className="status-option"
          onClick={() => useAppStore.getState().setActivityStatus(a.value)}>
          <span className={`status-dot status-${a.value}`} aria-hidden="true" />
          <span><strong>{a.label}</strong><br /><small>{hints[a.value] ?? a.hint}</small></span>
          {current === a.value && <span aria-hidden="true">✓</span>}
        </button>
      ))}
    </div>
  );
}

function Appearance() {
  const st = useAppStore();
  const [hidden, setHidden] = useState(readHomeSectionHidden());
  const values: AppearanceValues = {
    theme: st.themeMode, autoColors: st.automaticItemColors, contentWidth: st.editorMeasure,
    textSize: st.editorFontSize, lineNumbers: st.lineNumbers, properties: st.propertiesMode,
  };
  const change = <K extends keyof AppearanceValues>(key: K, value: AppearanceValues[K]) => {
    const s = useAppStore.getState();
    if (key === 'autoColors') s.setAutomaticItemColors(value as boolean);
    else if (key === 'contentWidth') s.setEditorMeasure(value as AppearanceValues['contentWidth']);
    else if (key === 'textSize') s.setEditorFontSize(value as number);
    else if (key === 'lineNumbers') s.setLineNumbers(value as boolean);
    else if (key === 'properties') s.setPropertiesMode(value as AppearanceValues['properties']);
    else s.setAppearanceOverride(key, value);
  };
  const vault = vaultDefaults(st);
  // Where each value comes from: the vault's default, or the person's own with a way back to it.
  const source = (key: keyof AppearanceValues) => {
    const from = viewSettingSource(key, st.appearanceOverrides, !!vault && vault[key] !== undefined);
    if (from === 'vault') return <span className="appearance-source">Vault default</span>;
    if (from === 'personal' && vault && vault[key] !== undefined) {
      return <button type="button" className="link-btn appearance-source" onClick={() => st.setAppearanceOverride(key, null)}>Reset to vault default</button>;
    }
    return null;
  };
  return (
    <>
      <label className="switch-row">
        <input type="checkbox" role="switch" checked={!hidden} onChange={(e) => {
          setHidden(!e.target.checked);
          writeKey(KEYS.homeSectionHidden, e.target.checked ? null : 'true');
        }} /> Show Home section
      </label>
      <small>Turning this off unsets your Home and stops it opening at startup on this device.</small>
      <AppearanceControls values={values} onChange={change} after={source} />
    </>
  );
}

function Connection() {
  const serverUrl = useAppStore((s) => s.serverUrl) ?? DEFAULT_SERVER_URL;
  const [text, setText] = useState(serverUrl);
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<{ text: string; error?: boolean } | null>(null);
  useEffect(() => setText(serverUrl), [serverUrl]);
  const save = async () => {
    setMsg(null);
    const parsed = parseServerAddress(text);
    if (!parsed) return setMsg({ text: NOT_AN_ADDRESS, error: true });
    setBusy(true);
    try {
      await apiClient().health(parsed);
      writeKey(KEYS.serverChoice, parsed === parseServerAddress(DEFAULT_SERVER_URL) ? 'managed' : 'custom');
      await useAppStore.getState().setServerUrl(parsed);
      setMsg({ text: 'Reconnected.' });
      setTimeout(() => setMsg((m) => (m?.text === 'Reconnected.' ? null : m)), 2500);
    } catch (err) {
      setMsg({ text: serverFailureMessage(err, parsed), error: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={(e) => (e.preventDefault(), void save())}>
      <label className="field">Server URL<input placeholder={EXAMPLE_SERVER} value={text} onChange={(e) => setText(e.target.value)} /></label>
      <p className="auth-hint">
        The ORLA Quill server this device syncs against — currently <strong>{displayServerAddress(serverUrl)}</strong>. Use the ORLA Quill team server or point at another team server. Your account is per-server, so switching signs you in to that server's session instead.
      </p>
      <button type="submit" className="btn btn--primary" disabled={busy || text.trim() === serverUrl}>
        {busy && <span className="spinner" aria-hidden="true" />}Save &amp; reconnect
      </button>
      {msg && <p className={msg.error ? 'auth-error' : 'auth-ok'} role={msg.error ? 'alert' : 'status'}>{msg.text}</p>}
    </form>
  );
}

function About(props: { onClose(): void }) {
  const [version, setVersion] = useState('…');
  const update = useUpdateState();
  useEffect(() => void appVersion().then(setVersion, () => {}), []);
  const line = updateLine(update);
  return (
    <>
      <p>Current version: <strong>{version}</strong></p>
      {line && <p className={line.error ? 'auth-error' : 'auth-hint'}>{line.text}</p>}
      <button type="button" className="btn" disabled={update.phase === 'checking'} onClick={() => void checkAndInstall()}>Check for updates</button>
      <InstalledAgentsStatus />
      <hr />
      <button type="button" className="btn btn--danger" onClick={() => {
        props.onClose();
        void useAppStore.getState().signOut();
      }}>Sign out</button>
    </>
  );
}

export default function AccountSettings(props: { onClose(): void; initialTab?: string }) {
  const session = useAppStore((s) => s.session);
  const vault = useAppStore((s) => s.vault);
  const mention = useAppStore((s) => s.mentionSound);
  const [tab, setTab] = useState(ACCOUNT_SECTIONS.some((s) => s.id === props.initialTab) ? props.initialTab! : 'profile');
  if (!session) return null;
  const user = session.user as Record<string, unknown>;
  const title = (typeof user.name === 'string' && user.name) || (typeof user.email === 'string' ? user.email : '');
  return (
    <SettingsFrame label="Account settings" eyebrow="Account settings" title={title} sections={ACCOUNT_SECTIONS} current={tab}
      navLabel="Account sections" onSelect={setTab} onClose={props.onClose}
      crossLink={vault ? { label: 'Vault settings', onClick: () => useAppStore.getState().requestSettings('general') } : null}>
      {tab === 'profile' && <Profile />}
      {tab === 'status' && <Status />}
      {tab === 'vaults' && <VaultsPage />}
      {tab === 'appearance' && <Appearance />}
      {tab === 'notifications' && (
        <label className="switch-row">
          <input type="checkbox" role="switch" checked={mention} onChange={(e) => useAppStore.getState().setMentionSound(e.target.checked)} /> Mention chime
          <small> Play a sound when a teammate pings you.</small>
        </label>
      )}
      {tab === 'connection' && <Connection />}
      {tab === 'about' && <About onClose={props.onClose} />}
    </SettingsFrame>
  );
}
