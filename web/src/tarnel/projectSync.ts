// Project folder sync on the page's side: the per-computer switch, progress
// texts, one run per project, and the background (watch debounce, server poll).
import type { Identity, ProjectFileEntry } from './records';

export const ST = {
  tooMany: 'Auf diesem Rechner können höchstens 20 Projektordner gleichzeitig synchronisiert werden.',
  syncing: 'Projektdateien werden abgeglichen',
  synced: 'Dateien synchronisiert',
  conflicts: (n: number) => `${n} Dateikonflikte`,
} as const;
export const MAX_SYNCED = 20;
export const WATCH_DEBOUNCE_MS = 750;
export const POLL_MS = 15_000;
export const SETTINGS_EVENT = 'orla-tarnel-sync-settings';

const UUIDISH = /^[0-9a-fA-F-]{36}$/;
export const settingsKey = (i: Identity) => `orla-tarnel:sync:${JSON.stringify([i.serverUrl, i.organizationId, i.userId])}`;

export function readSyncSettings(i: Identity, storage: Pick<Storage, 'getItem'> = localStorage): Record<string, string> {
  try {
    const v: unknown = JSON.parse(storage.getItem(settingsKey(i)) ?? '{}');
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter(([k, g]) => UUIDISH.test(k) && typeof g === 'string' && UUIDISH.test(g)));
  } catch {
    return {};
  }
}
/** Turns sync on (with the binding's generation) or off for one project. */
export function setSyncEnabled(i: Identity, projectId: string, generation: string | null, storage: Storage = localStorage) {
  const cur = readSyncSettings(i, storage);
  if (generation) {
    if (!(projectId in cur) && Object.keys(cur).length >= MAX_SYNCED) throw new Error(ST.tooMany);
    cur[projectId] = generation;
  } else delete cur[projectId];
  storage.setItem(settingsKey(i), JSON.stringify(cur));
  window.dispatchEvent(new Event(SETTINGS_EVENT));
}
export const syncEnabled = (i: Identity, projectId: string, generation: string | undefined, storage?: Storage) =>
  !!generation && readSyncSettings(i, storage)[projectId] === generation;

export function fingerprint(files: Pick<ProjectFileEntry, 'path' | 'revision' | 'sha256'>[]): string {
  const rows = files.map((f) => [f.path.normalize('NFC').toLowerCase(), f.revision, f.sha256] as const);
  rows.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return JSON.stringify(rows);
}
export const progressText = (m: { completed: number; total: number; path?: string | null }) =>
  `${m.completed}/${m.total}${m.path ? ` · ${m.path}` : ''}`;

/** At most one run per key; a second caller shares it and may ask for one more afterwards. */
export class SyncRuns {
  private running = new Map<string, { p: Promise<void>; again: boolean }>();
  run(key: string, start: () => Promise<void>, queue = false, stillWanted: () => boolean = () => true): Promise<void> {
    const cur = this.running.get(key);
    if (cur) {
      if (queue) cur.again = true;
      return cur.p;
    }
    const entry = { p: Promise.resolve(), again: false };
    entry.p = (async () => {
      let ok = false;
      try {
        await start();
        ok = true;
      } finally {
        this.running.delete(key);
        if (ok && entry.again && stillWanted()) void this.run(key, start, false, stillWanted).catch(() => {});
      }
    })();
    this.running.set(key, entry);
    return entry.p;
  }
  busy = (key: string) => this.running.has(key);
}

/** Watch events and the server poll of the enabled projects; timers are the page's. */
export class SyncBackground {
  private debounce = new Map<string, ReturnType<typeof setTimeout>>();
  private prints = new Map<string, string>();
  private marked = new Set<string>();
  private poll: ReturnType<typeof setInterval> | null = null;
  private polling = false;

  constructor(private deps: {
    projects: () => string[];
    sync: (projectId: string, queue: boolean) => Promise<void>;
    serverFiles: (projectId: string) => Promise<ProjectFileEntry[]>;
    cancel: (projectId: string) => void;
    fail: (projectId: string, err: unknown) => void;
  }) {}

  start() {
    this.poll = setInterval(() => void this.tick(), POLL_MS);
  }
  stop() {
    if (this.poll) clearInterval(this.poll);
    this.poll = null;
    for (const t of this.debounce.values()) clearTimeout(t);
    this.debounce.clear();
  }

  /** A change in a watched folder: sync once things have been quiet for a moment. */
  changed(projectId: string) {
    if (!this.deps.projects().includes(projectId)) return;
    clearTimeout(this.debounce.get(projectId));
    this.debounce.set(projectId, setTimeout(() => {
      this.debounce.delete(projectId);
      void this.deps.sync(projectId, true).catch((err) => this.deps.fail(projectId, err));
    }, WATCH_DEBOUNCE_MS));
  }

  /** The first sync of a project, then its server fingerprint. */
  async first(projectId: string) {
    try {
      await this.deps.sync(projectId, false);
      this.prints.set(projectId, fingerprint(await this.deps.serverFiles(projectId)));
    } catch (err) {
      this.marked.add(projectId);
      this.deps.fail(projectId, err);
    }
  }

  async tick() {
    if (this.polling) return;
    this.polling = true;
    try {
      for (const id of this.deps.projects()) {
        let print: string;
        try {
          print = fingerprint(await this.deps.serverFiles(id));
        } catch (err) {
          this.deps.cancel(id);
          this.deps.fail(id, err);
          continue;
        }
        const known = this.prints.get(id);
        this.prints.set(id, print);
        const due = known === undefined ? this.marked.delete(id) : known !== print;
        if (due) void this.deps.sync(id, true).catch((err) => this.deps.fail(id, err));
      }
    } finally {
      this.polling = false;
    }
  }
}
