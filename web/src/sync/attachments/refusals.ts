// Bytes and texts the server refused for good, remembered across restarts
// for a day so a pass does not offer them again.
const REFUSAL_TTL_MS = 86_400_000;
const REFUSAL_MAX = 2_000;
const REFUSALS_KEY = 'context.blobRefusals.v1';

export interface KeyValueStore {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
}

export class RefusalMemory {
  constructor(
    private readonly store: KeyValueStore,
    private readonly prefix: string,
    private readonly now: () => number = Date.now,
  ) {}
  private read(): Record<string, number> {
    try {
      const v = JSON.parse(this.store.getItem(REFUSALS_KEY) ?? '{}');
      return v && typeof v === 'object' ? v : {};
    } catch {
      return {};
    }
  }
  private write(m: Record<string, number>) {
    const entries = Object.entries(m);
    if (entries.length > REFUSAL_MAX) {
      const t = this.now();
      entries.sort((a, b) => (a[1] <= t ? 0 : 1) - (b[1] <= t ? 0 : 1) || a[1] - b[1]);
      m = Object.fromEntries(entries.slice(entries.length - REFUSAL_MAX));
    }
    try {
      this.store.setItem(REFUSALS_KEY, JSON.stringify(m));
    } catch {
      /* a full store only forgets refusals */
    }
  }
  has(key: string) {
    const m = this.read();
    const k = this.prefix + key;
    if (m[k] == null) return false;
    if (m[k] <= this.now()) {
      delete m[k];
      this.write(m);
      return false;
    }
    return true;
  }
  add(key: string) {
    const m = this.read();
    m[this.prefix + key] = this.now() + REFUSAL_TTL_MS;
    this.write(m);
  }
  delete(key: string) {
    const m = this.read();
    delete m[this.prefix + key];
    this.write(m);
  }
  deletePrefix(key: string) {
    const m = this.read();
    const p = this.prefix + key;
    for (const k of Object.keys(m)) if (k.startsWith(p)) delete m[k];
    this.write(m);
  }
}
