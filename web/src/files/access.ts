// Access levels of folders and notes: the effective level from the
// organisation-wide rules, and the batching reader of a person's modes.

export type AccessMode = 'open' | 'readonly' | 'private';
export const ACCESS_ORDER: readonly AccessMode[] = ['open', 'readonly', 'private'];
export const ACCESS_LABELS: Record<AccessMode, string> = { open: 'Can edit', readonly: 'Can view', private: 'No access' };
export type RulePermission = 'denied' | 'readonly' | 'locked' | 'edit' | 'view';

export interface Effective {
  mode: AccessMode;
  /** The item whose rule decided, or null when the vault mode did. */
  from: string | null;
}
const chain = (path: string) => {
  const segs = path.split('/').filter(Boolean);
  const out: string[] = [];
  for (let i = segs.length; i > 0; i--) out.push(segs.slice(0, i).join('/'));
  return out;
};

export function effectiveAccess(path: string, rules: Map<string, ReadonlySet<RulePermission>>, vaultMode: AccessMode): Effective {
  const items = chain(path);
  const find = (perm: RulePermission) => items.find((p) => rules.get(p)?.has(perm)) ?? null;
  const anyRule = (perm: RulePermission) => [...rules.values()].some((s) => s.has(perm));
  const denied = find('denied');
  if (denied !== null) return { mode: 'private', from: denied };
  const ro = find('readonly');
  if (ro !== null) return { mode: 'readonly', from: ro };
  const locked = find('locked');
  if (locked !== null) {
    return vaultMode !== 'private' || anyRule('edit') || anyRule('view') ? { mode: 'readonly', from: locked } : { mode: 'private', from: null };
  }
  if (vaultMode === 'open') return { mode: 'open', from: null };
  const edit = find('edit');
  if (edit !== null) return { mode: 'open', from: edit };
  if (vaultMode === 'readonly') return { mode: 'readonly', from: null };
  const view = find('view');
  if (view !== null) return { mode: 'readonly', from: view };
  return { mode: 'private', from: null };
}

const LETTERS: Record<string, AccessMode | 'mixed'> = { e: 'open', v: 'readonly', n: 'private', m: 'mixed' };
const readOne = (v: unknown): AccessMode | 'mixed' | null =>
  v === 'open' || v === 'readonly' || v === 'private' || v === 'mixed' ? v : null;
/**
 * Reads the server's modes, one per item: a list of mode names or the board's
 * letter string ("e", "v", "n", "m"). A short or bad listing leaves the rest
 * unknown, never "No access".
 */
export function readModes(raw: unknown, count: number): (AccessMode | 'mixed' | null)[] {
  const out: (AccessMode | 'mixed' | null)[] = [];
  for (let i = 0; i < count; i++) {
    if (typeof raw === 'string') out.push(i < raw.length ? LETTERS[raw[i]] ?? null : null);
    else out.push(Array.isArray(raw) ? readOne(raw[i]) : null);
  }
  return out;
}

export interface BoardListing {
  folders: unknown[];
  notes: unknown[];
  files: unknown[];
  modes: string;
}
/** The board's modes by "folder:{id}", "note:{id}" and "file:{id}", in listing order; unread items are left out. */
export function decodeBoardModes(b: BoardListing): { modes: Map<string, AccessMode | 'mixed'>; skipped: number } {
  const keys: (string | null)[] = [];
  let skipped = 0;
  for (const [kind, list] of [['folder', b.folders], ['note', b.notes], ['file', b.files]] as const) {
    for (const r of list) {
      const id = r && typeof r === 'object' && typeof (r as { id?: unknown }).id === 'string' ? (r as { id: string }).id : null;
      if (!id) skipped++;
      keys.push(id ? `${kind}:${id}` : null);
    }
  }
  const modes = new Map<string, AccessMode | 'mixed'>();
  readModes(b.modes, keys.length).forEach((m, i) => {
    const k = keys[i];
    if (k && m) modes.set(k, m);
  });
  return { modes, skipped };
}
export const modeText = (m: AccessMode | 'mixed' | null) => (m === null ? '—' : m === 'mixed' ? 'Mixed' : ACCESS_LABELS[m]);

export interface Resource {
  resourceType: string;
  resourceId: string;
}
export interface ModeBackend {
  many(orgId: string, resources: Resource[][], userIds: string[], signal: AbortSignal): Promise<unknown[]>;
  one(orgId: string, resources: Resource[], userIds: string[], signal: AbortSignal): Promise<unknown>;
}
export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(h: unknown): void;
}
const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

export const BATCH_WINDOW_MS = 30;
export const BATCH_SIZE = 200;
export const MAX_PARALLEL = 4;
export const READ_TIMEOUT_MS = 5_000;
export class ReadTimeout extends Error {
  constructor() { super('access read timed out'); }
}
const statusOf = (e: unknown) => (e && typeof e === 'object' && typeof (e as { status?: unknown }).status === 'number' ? (e as { status: number }).status : 0);

interface Pending {
  resources: Resource[];
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  settled: boolean;
}
interface Group {
  orgId: string;
  userIds: string[];
  items: Pending[];
}

/**
 * Groups requests made within a short window by organisation and user set,
 * sends them in batches with bounded parallelism, and falls back to single
 * reads for the rest of its life when the server has no batch route.
 */
export class BatchingModeReader {
  private groups = new Map<string, Group>();
  private flushTimer: unknown = null;
  private running = 0;
  private queue: (() => Promise<void>)[] = [];
  private single = false;
  private closed = new AbortController();
  constructor(private backend: ModeBackend, private timers: Timers = realTimers) {}

  get singleReads() { return this.single; }

  read(orgId: string, resources: Resource[], userIds: string[]): Promise<unknown> {
    return new Promise((resolve, reject) => {
      if (this.closed.signal.aborted) return reject(new DOMException('closed', 'AbortError'));
      const p: Pending = { resources, resolve, reject, settled: false };
      const timer = this.timers.set(() => this.settle(p, new ReadTimeout()), READ_TIMEOUT_MS);
      const done = (fn: (v: unknown) => void) => (v: unknown) => { this.timers.clear(timer); fn(v); };
      p.resolve = done(resolve);
      p.reject = done(reject);
      const key = `${orgId}\u0000${[...userIds].sort().join(',')}`;
      let g = this.groups.get(key);
      if (!g) this.groups.set(key, (g = { orgId, userIds, items: [] }));
      g.items.push(p);
      if (this.flushTimer === null) this.flushTimer = this.timers.set(() => this.flush(), BATCH_WINDOW_MS);
    });
  }

  close() {
    this.closed.abort();
    if (this.flushTimer !== null) this.timers.clear(this.flushTimer);
    this.flushTimer = null;
    for (const g of this.groups.values()) for (const p of g.items) this.settle(p, new DOMException('closed', 'AbortError'));
    this.groups.clear();
    this.queue = [];
  }

  private settle(p: Pending, err: unknown, value?: unknown) {
    if (p.settled) return;
    p.settled = true;
    if (err) p.reject(err);
    else p.resolve(value);
  }

  private flush() {
    this.flushTimer = null;
    const groups = [...this.groups.values()];
    this.groups.clear();
    for (const g of groups) {
      if (this.single) {
        for (const p of g.items) this.enqueue(() => this.readOne(g, p));
        continue;
      }
      for (let i = 0; i < g.items.length; i += BATCH_SIZE) {
        const batch = g.items.slice(i, i + BATCH_SIZE);
        this.enqueue(() => this.readBatch(g, batch));
      }
    }
  }

  private enqueue(job: () => Promise<void>) {
    this.queue.push(job);
    this.pump();
  }
  private pump() {
    while (this.running < MAX_PARALLEL && this.queue.length) {
      const job = this.queue.shift()!;
      this.running++;
      void job().finally(() => { this.running--; this.pump(); });
    }
  }

  private async readBatch(g: Group, batch: Pending[]) {
    const live = batch.filter((p) => !p.settled);
    if (!live.length) return;
    if (this.single) {
      for (const p of live) this.enqueue(() => this.readOne(g, p));
      return;
    }
    try {
      const answers = await this.backend.many(g.orgId, live.map((p) => p.resources), g.userIds, this.closed.signal);
      live.forEach((p, i) => this.settle(p, null, Array.isArray(answers) ? answers[i] ?? null : null));
    } catch (e) {
      const s = statusOf(e);
      if (s === 404 || s === 405) {
        this.single = true;
        for (const p of live) this.enqueue(() => this.readOne(g, p));
      } else for (const p of live) this.settle(p, e);
    }
  }

  private async readOne(g: Group, p: Pending) {
    if (p.settled) return;
    try {
      this.settle(p, null, await this.backend.one(g.orgId, p.resources, g.userIds, this.closed.signal));
    } catch (e) {
      this.settle(p, e);
    }
  }
}
