// Model providers on the page's side: profile and model checks, the
// remembered choice, the dialog's URL and key rules, and hiding typed keys.
import type { ModelInfo, ProviderKind, ProviderProfile } from '../ipc';

const env = import.meta.env as Record<string, string | undefined>;
export const FIXED_BASES: Record<'openrouter' | 'eurouter', string> = {
  openrouter: env.VITE_QUILL_OPENROUTER_BASE?.trim() || 'https://openrouter.ai/api/v1',
  eurouter: env.VITE_QUILL_EUROUTER_BASE?.trim() || 'https://api.eurouter.ai/api/v1',
};
export const KIND_LABELS: Record<ProviderKind, string> = {
  openrouter: 'OpenRouter',
  eurouter: 'EURouter',
  ollama: 'Ollama (lokal)',
  lmstudio: 'LM Studio (lokal)',
  custom: 'Eigener OpenAI-kompatibler Anbieter',
};
export const defaultBaseUrl = (kind: ProviderKind): string =>
  kind === 'openrouter' || kind === 'eurouter' ? FIXED_BASES[kind]
    : kind === 'ollama' ? 'http://127.0.0.1:11434/v1' : kind === 'lmstudio' ? 'http://127.0.0.1:1234/v1' : '';

export const PT = {
  badProfile: 'Der Anbieter hat ungültige lokale Einstellungen zurückgegeben.',
  badModel: 'Der Anbieter hat ein ungültiges Modell zurückgegeben.',
  pickSaved: 'Wähle zuerst einen gespeicherten Anbieter aus.',
  keyHidden: '[Schlüssel ausgeblendet]',
  failed: 'Die Anbieteraktion ist fehlgeschlagen.',
  unknown: 'Unbekannter Fehler',
  urlMissing: 'Die Basis-URL fehlt.',
  urlInvalid: 'Bitte eine gültige absolute URL eingeben.',
  urlParts: 'Benutzername, Kennwort, Abfrageparameter und Fragmente gehören nicht in die Basis-URL.',
  urlLocal: 'Lokale Anbieter benötigen HTTP zu 127.0.0.1 oder [::1].',
  urlHttps: 'Dieser Anbieter benötigt HTTPS. Für lokale HTTP-Modelle wähle Ollama oder LM Studio.',
  urlFixed: 'Dieser Anbieter verwendet seine fest vorgegebene API-URL.',
  keyNeeded: 'Gib den API-Schlüssel ein, um diesen Anbieter zu speichern.',
  urlChanged: 'Die URL wurde geändert. Gib den passenden Schlüssel neu ein, damit der gespeicherte Schlüssel nicht versehentlich für den neuen Endpunkt genutzt wird.',
} as const;

const KINDS = new Set<string>(Object.keys(KIND_LABELS));
const isStr = (v: unknown): v is string => typeof v === 'string';
const isRec = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function profileOf(v: unknown): ProviderProfile {
  if (!isRec(v) || !isStr(v.id) || v.id.length < 1 || v.id.length > 128 || !isStr(v.name) || !KINDS.has(v.kind as string)
    || !isStr(v.baseUrl) || typeof v.keyPresent !== 'boolean') throw new Error(PT.badProfile);
  return { id: v.id, name: v.name, kind: v.kind as ProviderKind, baseUrl: v.baseUrl, keyPresent: v.keyPresent };
}
export function modelOf(v: unknown): ModelInfo {
  if (!isRec(v) || !isStr(v.id) || v.id.length < 1 || v.id.length > 256 || !isStr(v.name) || v.name.length > 256) throw new Error(PT.badModel);
  return { id: v.id, name: v.name };
}

export const PREFS_KEY = 'orla-quill.tarnel.provider-preferences.v1';
export interface ProviderPreferences {
  selectedProviderId: string | null;
  modelIdsByProfile: Record<string, string>;
}
const firstEntries = (m: Record<string, unknown>): Record<string, string> => {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(m).slice(0, 32)) {
    if (k.length >= 1 && k.length <= 128 && isStr(v) && v.length >= 1 && v.length <= 256) out[k] = v;
  }
  return out;
};
export function readPreferences(storage: Pick<Storage, 'getItem'> = localStorage): ProviderPreferences {
  try {
    const v: unknown = JSON.parse(storage.getItem(PREFS_KEY) ?? 'null');
    if (!isRec(v)) return { selectedProviderId: null, modelIdsByProfile: {} };
    const sel = isStr(v.selectedProviderId) && v.selectedProviderId.length <= 128 ? v.selectedProviderId : null;
    return { selectedProviderId: sel, modelIdsByProfile: isRec(v.modelIdsByProfile) ? firstEntries(v.modelIdsByProfile) : {} };
  } catch {
    return { selectedProviderId: null, modelIdsByProfile: {} };
  }
}
export function writePreferences(p: ProviderPreferences, storage: Pick<Storage, 'setItem'> = localStorage) {
  try {
    storage.setItem(PREFS_KEY, JSON.stringify({ selectedProviderId: p.selectedProviderId, modelIdsByProfile: firstEntries(p.modelIdsByProfile) }));
  } catch {
    /* a full or closed storage only loses the remembered choice */
  }
}

const LOOPBACK = new Set(['127.0.0.1', '[::1]', '::1']);
/** The dialog's URL check, in its order; null when the URL is fine. */
export function checkBaseUrl(kind: ProviderKind, raw: string): string | null {
  const text = raw.trim();
  if (!text) return PT.urlMissing;
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return PT.urlInvalid;
  }
  if (u.username || u.password || u.search || u.hash || text.includes('?') || text.includes('#')) return PT.urlParts;
  if (kind === 'ollama' || kind === 'lmstudio') return u.protocol === 'http:' && LOOPBACK.has(u.hostname) ? null : PT.urlLocal;
  if (u.protocol !== 'https:') return PT.urlHttps;
  if ((kind === 'openrouter' || kind === 'eurouter') && text.replace(/\/$/, '') !== FIXED_BASES[kind]) return PT.urlFixed;
  return null;
}
export function keyRequired(kind: ProviderKind, baseUrl: string): boolean {
  if (kind === 'ollama' || kind === 'lmstudio') return false;
  if (kind === 'custom') {
    try {
      return !LOOPBACK.has(new URL(baseUrl.trim()).hostname);
    } catch {
      return true;
    }
  }
  return true;
}

/** Every error text shown: the typed key hidden, at most 500 characters. */
export function providerError(err: unknown, typedKey?: string | null): string {
  let text: string;
  try {
    text = err instanceof Error ? err.message : isStr(err) ? err : isRec(err) && isStr(err.message) ? err.message : String(err ?? '');
  } catch {
    return PT.unknown;
  }
  if (typedKey) text = text.split(typedKey).join(PT.keyHidden);
  text = text.slice(0, 500);
  return text || PT.failed;
}

/** Discoveries started in quick succession: every caller gets the latest one's answer. */
export class DiscoverySequence {
  private latest = 0;
  private results = new Map<number, Promise<ModelInfo[]>>();
  cancel() {
    this.latest++;
  }
  async run(probe: () => Promise<ModelInfo[]>, typedKey?: string | null): Promise<ModelInfo[]> {
    const no = ++this.latest;
    const p = probe().then((list) => list.map(modelOf));
    this.results.set(no, p);
    try {
      const models = await p;
      if (no === this.latest) return models;
    } catch (err) {
      if (no === this.latest) throw new Error(providerError(err, typedKey));
    } finally {
      if (no !== this.latest) this.results.delete(no);
    }
    const newer = this.results.get(this.latest);
    if (!newer) return [];
    return newer.catch(() => []);
  }
}

/** The remembered choice after the profile list changed: a vanished selection becomes none, vanished entries go. */
export function reconcilePreferences(p: ProviderPreferences, profiles: ProviderProfile[]): ProviderPreferences {
  const ids = new Set(profiles.map((x) => x.id));
  const kept: Record<string, string> = {};
  for (const [k, v] of Object.entries(p.modelIdsByProfile)) if (ids.has(k)) kept[k] = v;
  return { selectedProviderId: p.selectedProviderId && ids.has(p.selectedProviderId) ? p.selectedProviderId : null, modelIdsByProfile: kept };
}

/** The preference with a model chosen for a profile: trimmed, at most 256 characters; empty forgets it. */
export function withModel(p: ProviderPreferences, profileId: string, modelId: string): ProviderPreferences {
  const id = modelId.trim().slice(0, 256);
  const { [profileId]: _old, ...rest } = p.modelIdsByProfile;
  return { ...p, modelIdsByProfile: id ? { ...rest, [profileId]: id } : rest };
}

/** The models offered for a profile: its list, and the preferred model when the list lacks it. */
export const offeredModels = (models: ModelInfo[], preferred: string | null | undefined): ModelInfo[] =>
  preferred && !models.some((m) => m.id === preferred) ? [...models, { id: preferred, name: preferred }] : models;

/** Local model servers show as such in the composer. */
export const profileBadge = (p: ProviderProfile) => (p.kind === 'ollama' || p.kind === 'lmstudio' ? 'Lokal' : p.name);
