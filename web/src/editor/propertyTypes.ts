// The vault's property type map: key → type, loaded once per vault epoch and
// written back as a whole 400 ms after the last change.
import { getVaultTypes, setVaultTypes } from '../ipc';
import { isPropertyType, type PropertyType } from './properties';

export const TYPES_WRITE_DELAY_MS = 400;

type Epoch = number | null;
let map = new Map<string, PropertyType>();
let loadedEpoch: Epoch | undefined;
let loading: { epoch: Epoch; promise: Promise<void> } | null = null;
let writeTimer: ReturnType<typeof setTimeout> | null = null;
const listeners = new Set<() => void>();

const tell = () => listeners.forEach((l) => l());

export const propertyTypes = (): ReadonlyMap<string, PropertyType> => map;

export function onPropertyTypesChanged(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function loadPropertyTypes(epoch: Epoch): Promise<void> {
  if (loading?.epoch === epoch) return loading.promise;
  if (loadedEpoch === epoch && !loading) return Promise.resolve();
  const promise = Promise.resolve()
    .then(() => getVaultTypes(epoch ?? undefined))
    .then((doc) => {
      const next = new Map<string, PropertyType>();
      const types = doc && typeof doc === 'object' ? (doc as { types?: unknown }).types : null;
      if (types && typeof types === 'object' && !Array.isArray(types))
        for (const [k, v] of Object.entries(types as Record<string, unknown>)) if (isPropertyType(v)) next.set(k, v);
      return next;
    })
    .catch(() => new Map<string, PropertyType>())
    .then((next) => {
      if (loading?.promise !== promise) return;
      loading = null;
      map = next;
      loadedEpoch = epoch;
      tell();
    });
  loading = { epoch, promise };
  return promise;
}

export function setPropertyType(key: string, type: PropertyType, epoch: Epoch) {
  if (key.toLowerCase() === 'tags') return;
  map = new Map(map).set(key, type);
  tell();
  if (writeTimer) clearTimeout(writeTimer);
  writeTimer = setTimeout(() => {
    writeTimer = null;
    const content = JSON.stringify({ version: 1, types: Object.fromEntries(map) }, null, 2);
    setVaultTypes(content, epoch ?? undefined).catch(() => console.warn('[properties] could not save types.json'));
  }, TYPES_WRITE_DELAY_MS);
}
