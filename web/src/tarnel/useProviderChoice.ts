// The provider and model the next run uses.
import { useEffect, useRef, useState } from 'react';
import * as ipc from '../ipc';
import type { ModelInfo, ProviderProfile } from '../ipc';
import {
  PT, modelOf, offeredModels, profileOf, providerError, readPreferences, reconcilePreferences, withModel, writePreferences,
  type ProviderPreferences,
} from './providers';

/** The provider and model the next run uses, remembered across starts; profiles and models are checked. */
export function useProviderChoice() {
  const [profiles, setProfiles] = useState<ProviderProfile[]>([]);
  const [lists, setLists] = useState<Record<string, ModelInfo[]>>({});
  const [prefs, setPrefs] = useState(() => readPreferences());
  const [error, setError] = useState<string | null>(null);
  const now = useRef({ prefs, profiles, profileNo: 0, modelNo: 0 });
  now.current.prefs = prefs;
  now.current.profiles = profiles;
  const save = (next: ProviderPreferences) => {
    now.current.prefs = next;
    setPrefs(next);
    writePreferences(next);
  };
  const refreshProfiles = async () => {
    const no = ++now.current.profileNo;
    try {
      const raw: unknown = await ipc.tarnelProfiles();
      if (!Array.isArray(raw)) throw new Error(PT.badProfile);
      const list = raw.map(profileOf);
      if (no !== now.current.profileNo) return;
      now.current.profiles = list;
      setProfiles(list);
      setLists((l) => Object.fromEntries(Object.entries(l).filter(([id]) => list.some((p) => p.id === id))));
      const next = reconcilePreferences(now.current.prefs, list);
      if (JSON.stringify(next) !== JSON.stringify(now.current.prefs)) save(next);
    } catch (err) {
      if (no === now.current.profileNo) setError(providerError(err));
    }
  };
  const refreshModels = async (id = now.current.prefs.selectedProviderId): Promise<ModelInfo[]> => {
    const no = ++now.current.modelNo;
    const selected = now.current.prefs.selectedProviderId;
    if (!id || !now.current.profiles.some((p) => p.id === id)) {
      setError(PT.pickSaved);
      return [];
    }
    const current = () => no === now.current.modelNo && now.current.prefs.selectedProviderId === selected;
    try {
      const raw: unknown = await ipc.tarnelModels(id);
      if (!Array.isArray(raw)) throw new Error(PT.badModel);
      const models = raw.map(modelOf);
      if (current()) setLists((l) => ({ ...l, [id]: models }));
      return models;
    } catch (err) {
      if (current()) {
        setError(providerError(err));
        setLists((l) => ({ ...l, [id]: [] }));
      }
      return [];
    }
  };
  useEffect(() => {
    const reload = () => void refreshProfiles();
    reload();
    window.addEventListener('focus', reload);
    return () => window.removeEventListener('focus', reload);
  }, []);
  const profile = profiles.find((p) => p.id === prefs.selectedProviderId) ?? null;
  useEffect(() => {
    if (profile && !lists[profile.id]) void refreshModels(profile.id);
  }, [profile?.id]);
  const model = profile ? prefs.modelIdsByProfile[profile.id] ?? null : null;
  const loaded = profile ? lists[profile.id] ?? [] : [];
  return {
    profiles, profile, model, error, refresh: refreshProfiles,
    models: offeredModels(loaded, model),
    adopt: (p: ProviderProfile, modelId: string) => {
      save(withModel({ ...now.current.prefs, selectedProviderId: p.id }, p.id, modelId || now.current.prefs.modelIdsByProfile[p.id] || ''));
      setLists((l) => {
        const { [p.id]: _gone, ...rest } = l;
        return rest;
      });
      void refreshProfiles();
    },
    pickProfile: (id: string) => {
      const next = id && now.current.profiles.some((p) => p.id === id) ? id : null;
      setError(null);
      save({ ...now.current.prefs, selectedProviderId: next });
      if (next) void refreshModels(next);
    },
    pickModel: (id: string) => profile && save(withModel(now.current.prefs, profile.id, id)),
  };
}
