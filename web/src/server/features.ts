// Which optional features a server offers, cached per address. A failed
// health read is not remembered, so the next call asks again.
import type { HealthRecord, ServerCompatibility } from './serverNotice';
import { stripSlashes } from './settings';
import { testSeam } from '../testSeam';

export type { HealthRecord, ServerCompatibility };

const cache = new Map<string, Promise<HealthRecord | null>>();

export async function readServerFeatures(url: string, fetchHealth: () => Promise<HealthRecord | null>): Promise<Set<string>> {
  const key = stripSlashes(url);
  let entry = cache.get(key);
  if (!entry) {
    entry = fetchHealth().catch(() => null);
    cache.set(key, entry);
  }
  const health = await entry;
  if (!health) {
    if (cache.get(key) === entry) cache.delete(key);
    return new Set();
  }
  return new Set(health.features);
}

export function rememberServerHealth(url: string, health: HealthRecord | null): void {
  if (health) cache.set(stripSlashes(url), Promise.resolve(health));
}

declare module '../testSeam' {
  interface TestSeams {
    'server features': { reset(): void };
  }
}
testSeam('server features', { reset: () => cache.clear() });
