// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { DiscoverySequence, FIXED_BASES, PT, checkBaseUrl, keyRequired, offeredModels, profileBadge, providerError, profileOf, readPreferences, reconcilePreferences, withModel, writePreferences, PREFS_KEY } from './providers';
import type { ModelInfo } from '../ipc/types';

const mem = () => {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
};

describe('provider rules', () => {
  it.each([
    ['custom', '', PT.urlMissing],
    ['custom', 'irgendwas', PT.urlInvalid],
    ['custom', 'https://u:p@api.example/v1', PT.urlParts],
    ['custom', 'https://api.example/v1?x=1', PT.urlParts],
    ['custom', 'https://api.example/v1#f', PT.urlParts],
    ['ollama', 'http://localhost:11434/v1', PT.urlLocal],
    ['lmstudio', 'https://127.0.0.1:1234/v1', PT.urlLocal],
    ['ollama', 'http://[::1]:11434/v1', null],
    ['custom', 'http://127.0.0.1:8080/v1', PT.urlHttps],
    ['custom', 'https://api.example/v1', null],
    ['openrouter', `${FIXED_BASES.openrouter}/`, null],
    ['openrouter', 'https://openrouter.ai/other', PT.urlFixed],
    ['eurouter', FIXED_BASES.eurouter, null],
  ] as const)('%s %j → %s', (kind, url, want) => {
    expect(checkBaseUrl(kind, url)).toBe(want);
  });

  it('needs a key except for local kinds and a loopback custom host', () => {
    expect([
      keyRequired('openrouter', FIXED_BASES.openrouter), keyRequired('ollama', ''), keyRequired('lmstudio', ''),
      keyRequired('custom', 'http://127.0.0.1:9/v1'), keyRequired('custom', 'https://api.example/v1'),
    ]).toEqual([true, false, false, false, true]);
  });

  it('keeps the first 32 valid preference entries', () => {
    const s = mem();
    const map = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`p${i}`, `m${i}`]));
    s.setItem(PREFS_KEY, JSON.stringify({ selectedProviderId: 'p1', modelIdsByProfile: { ...map } }));
    const prefs = readPreferences(s);
    expect(Object.keys(prefs.modelIdsByProfile)).toHaveLength(32);
    expect(prefs.modelIdsByProfile.p31).toBe('m31');
    writePreferences({ selectedProviderId: 'p1', modelIdsByProfile: map }, s);
    expect(Object.keys(JSON.parse(s.m.get(PREFS_KEY)!).modelIdsByProfile)).toHaveLength(32);
    s.setItem(PREFS_KEY, '{kaputt');
    expect(readPreferences(s)).toEqual({ selectedProviderId: null, modelIdsByProfile: {} });
  });

  it('hides the typed key in every error text', () => {
    expect(providerError(new Error('401 for key sk-geheim-123 (sk-geheim-123)'), 'sk-geheim-123'))
      .toBe('401 for key [Schlüssel ausgeblendet] ([Schlüssel ausgeblendet])');
    expect(providerError(new Error(''), 'x')).toBe(PT.failed);
    expect(providerError(new Error('y'.repeat(900)))).toHaveLength(500);
  });

  it('refuses a profile of the wrong shape', () => {
    expect(() => profileOf({ id: '', name: 'x', kind: 'custom', baseUrl: '', keyPresent: false })).toThrow(PT.badProfile);
    expect(() => profileOf({ id: 'a', name: 'x', kind: 'other', baseUrl: '', keyPresent: false })).toThrow(PT.badProfile);
  });
});

describe('DiscoverySequence', () => {
  it('gives both quick callers the second discovery\'s models', async () => {
    const seq = new DiscoverySequence();
    let finishFirst!: (m: ModelInfo[]) => void;
    const first = seq.run(() => new Promise((ok) => (finishFirst = ok)));
    const second = seq.run(async () => [{ id: 'neu', name: 'Neu' }]);
    finishFirst([{ id: 'alt', name: 'Alt' }]);
    expect(await first).toEqual([{ id: 'neu', name: 'Neu' }]);
    expect(await second).toEqual([{ id: 'neu', name: 'Neu' }]);
  });

  it('hides the key in the latest discovery\'s error', async () => {
    const seq = new DiscoverySequence();
    await expect(seq.run(async () => { throw new Error('bad key abc'); }, 'abc')).rejects.toThrow('bad key [Schlüssel ausgeblendet]');
  });
});

describe('the composer\'s choice', () => {
  const p = (id: string, kind = 'custom') => ({ id, name: `N${id}`, kind, baseUrl: 'https://x.example/v1', keyPresent: false }) as Parameters<typeof profileBadge>[0];
  it('a vanished selection becomes none and its remembered model goes', () => {
    const prefs = { selectedProviderId: 'gone', modelIdsByProfile: { gone: 'm1', kept: 'm2' } };
    expect(reconcilePreferences(prefs, [p('kept'), p('other')])).toEqual({ selectedProviderId: null, modelIdsByProfile: { kept: 'm2' } });
    expect(reconcilePreferences({ ...prefs, selectedProviderId: 'kept' }, [p('kept')]).selectedProviderId).toBe('kept');
  });
  it.each([
    ['  m1  ', { a: 'm1' }],
    ['', {}],
    ['   ', {}],
    ['x'.repeat(300), { a: 'x'.repeat(256) }],
  ])('choosing model %j remembers %j', (id, map) => {
    expect(withModel({ selectedProviderId: 'a', modelIdsByProfile: { a: 'old' } }, 'a', id).modelIdsByProfile).toEqual(map);
  });
  it('offers the preferred model even when the list lacks it, once', () => {
    const list = [{ id: 'a', name: 'A' }];
    expect(offeredModels(list, 'b')).toEqual([...list, { id: 'b', name: 'b' }]);
    expect(offeredModels(list, 'a')).toBe(list);
    expect(offeredModels([], null)).toEqual([]);
  });
  it.each([['ollama', 'Lokal'], ['lmstudio', 'Lokal'], ['openrouter', 'Nx'], ['custom', 'Nx']])('a %s profile shows %s', (kind, badge) => {
    expect(profileBadge(p('x', kind))).toBe(badge);
  });
});
