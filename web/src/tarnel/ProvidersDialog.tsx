// "Modelle und Anbieter": saved provider profiles, created, tested, changed
// and deleted; the typed key goes to the back end and is never kept here.
import { useEffect, useRef, useState } from 'react';
import * as ipc from '../ipc';
import type { ModelInfo, ProviderKind, ProviderProfile } from '../ipc';
import { uuid } from './uuid';
import {
  DiscoverySequence, KIND_LABELS, PT, checkBaseUrl, defaultBaseUrl, keyRequired, profileOf, providerError,
} from './providers';

interface Form { id: string | null; name: string; kind: ProviderKind; baseUrl: string; modelId: string }
const fresh = (): Form => ({ id: null, name: '', kind: 'openrouter', baseUrl: defaultBaseUrl('openrouter'), modelId: '' });

export function ProvidersDialog({ onClose, onSaved }: { onClose(): void; onSaved(profile: ProviderProfile, modelId: string): void }) {
  const [profiles, setProfiles] = useState<ProviderProfile[]>([]);
  const [form, setForm] = useState<Form>(fresh);
  const [key, setKey] = useState('');
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<null | 'save' | 'delete' | 'discover'>(null);
  const discovery = useRef(new DiscoverySequence());
  const reload = () => ipc.tarnelProfiles().then((l) => setProfiles((l ?? []).map(profileOf)), (e) => setError(providerError(e)));
  useEffect(() => void reload(), []);

  const saved = profiles.find((p) => p.id === form.id) ?? null;
  const urlError = checkBaseUrl(form.kind, form.baseUrl);
  const keptKey = !!saved?.keyPresent && saved.baseUrl === form.baseUrl.trim();
  const needsKey = keyRequired(form.kind, form.baseUrl);
  const keyMissing = needsKey && !key && !keptKey;
  const locked = busy === 'save' || busy === 'delete';
  const edit = (patch: Partial<Form>) => {
    discovery.current.cancel();
    if (busy === 'discover') setBusy(null);
    setForm((f) => ({ ...f, ...patch }));
  };
  const choose = (p: ProviderProfile | null) => {
    discovery.current.cancel();
    setKey('');
    setModels([]);
    setMessage(null);
    setError(null);
    setBusy(null);
    setForm(p ? { id: p.id, name: p.name, kind: p.kind, baseUrl: p.baseUrl, modelId: '' } : fresh());
  };
  const close = () => !locked && onClose();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  const profileInput = () => ({ id: form.id ?? uuid(), name: form.name.trim() || 'Anbieter', kind: form.kind, baseUrl: form.baseUrl.trim() });

  const discover = async () => {
    setBusy('discover');
    setError(null);
    setMessage(null);
    try {
      const list = await discovery.current.run(() => ipc.tarnelProbeModels(profileInput(), key || null), key);
      setModels(list);
      if (!list.length) setMessage('Der Anbieter hat keine Modelle zurückgegeben.');
    } catch (e) {
      setError(providerError(e, key));
    } finally {
      setBusy((b) => (b === 'discover' ? null : b));
    }
  };
  const save = async () => {
    if (keyMissing) return setError(PT.keyNeeded);
    const typed = key;
    setKey('');
    setBusy('save');
    setError(null);
    try {
      const p = profileOf(await ipc.tarnelSaveProfile(profileInput(), typed || null));
      onSaved(p, form.modelId.trim());
      onClose();
    } catch (e) {
      setError(providerError(e, typed));
    } finally {
      setBusy(null);
    }
  };
  const remove = async () => {
    if (!form.id) return;
    setBusy('delete');
    try {
      await ipc.tarnelDeleteProfile(form.id);
      await reload();
      choose(null);
    } catch (e) {
      setError(providerError(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="tarnel-overlay tarnel-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div role="dialog" aria-modal="true" aria-labelledby="tarnel-providers-title" className="tarnel-dialog tarnel-providers">
        <header className="tarnel-section-head">
          <h2 id="tarnel-providers-title">Modelle und Anbieter</h2>
          <button type="button" className="tarnel-icon" aria-label="Schließen" onClick={close}>×</button>
        </header>
        <p className="tarnel-muted">Verknüpfe lokale Modelle oder einen API-Anbieter.</p>
        <div className="tarnel-providers-body">
          <nav>
            <button type="button" className={`tarnel-chat${form.id ? '' : ' is-active'}`} onClick={() => choose(null)}>Neuer Anbieter</button>
            {profiles.length === 0 && <p className="tarnel-muted">Noch keine Anbieter eingerichtet.</p>}
            {profiles.map((p) => (
              <button type="button" key={p.id} className={`tarnel-chat${p.id === form.id ? ' is-active' : ''}`} onClick={() => choose(p)}>{p.name}</button>
            ))}
          </nav>
          <form className="tarnel-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
            <label>Name<input value={form.name} placeholder="Zum Beispiel OpenRouter" onChange={(e) => edit({ name: e.target.value })} /></label>
            <label>Anbieter
              <select value={form.kind} onChange={(e) => {
                const kind = e.target.value as ProviderKind;
                edit({ kind, baseUrl: defaultBaseUrl(kind), modelId: '' });
              }}>
                {(Object.keys(KIND_LABELS) as ProviderKind[]).map((k) => <option key={k} value={k}>{KIND_LABELS[k]}</option>)}
              </select>
            </label>
            <label>API-Basis-URL<input value={form.baseUrl} placeholder={form.kind === 'custom' ? 'https://…/v1' : undefined}
              onChange={(e) => edit({ baseUrl: e.target.value })} /></label>
            {urlError && <p className="tarnel-notice">{urlError}</p>}
            <label>API-Schlüssel <span className="tarnel-muted">{needsKey ? 'erforderlich' : 'optional'}</span>
              <input type="password" autoComplete="off" value={key} onChange={(e) => { discovery.current.cancel(); setKey(e.target.value); }}
                placeholder={keptKey ? 'Gespeichert, Eingabe zum Ersetzen' : 'Schlüssel hier eingeben'} />
            </label>
            {!!saved?.keyPresent && !keptKey && !key && <p className="tarnel-notice">{PT.urlChanged}</p>}
            {form.kind === 'openrouter' && (
              <p className="tarnel-muted">OpenRouter verwendet Endpunkte ohne Datenaufbewahrung und ohne automatischen Anbieterwechsel. Fehlt ein passender Endpunkt, zeigt der Chat einen Fehler.</p>
            )}
            <label>Modell-ID für neue Chats
              <input list="tarnel-discovered" value={form.modelId} placeholder="Manuelle Eingabe oder Modelle abrufen" onChange={(e) => edit({ modelId: e.target.value })} />
            </label>
            <datalist id="tarnel-discovered">{models.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}</datalist>
            <button type="button" className="tarnel-btn" disabled={!!urlError || keyMissing || !!busy} onClick={() => void discover()}>
              {busy === 'discover' ? 'Modelle werden gesucht …' : 'Modelle abrufen'}
            </button>
            {models.length > 0 && <p className="tarnel-muted">{models.map((m) => m.name || m.id).join(', ')}</p>}
            {message && <p className="tarnel-muted">{message}</p>}
            {error && <div role="alert" className="tarnel-alert">{error}</div>}
            <div className="tarnel-dialog-actions">
              {form.id && <button type="button" className="tarnel-btn" disabled={locked} onClick={() => void remove()}>Anbieter löschen</button>}
              <button type="button" className="tarnel-btn" disabled={locked} onClick={close}>Abbrechen</button>
              <button type="submit" className="tarnel-btn tarnel-primary" disabled={locked || !!urlError || keyMissing}>
                {busy === 'save' ? 'Speichert …' : 'Speichern'}
              </button>
            </div>
          </form>
        </div>
        <p className="tarnel-muted">API-Schlüssel werden nur im lokalen Betriebssystem-Schlüsselbund verwahrt.</p>
      </div>
    </div>
  );
}
