// The methods a dashboard may call through the page channel, run with the
// viewer's rights: every answer is re-checked against the vault, the user and
// the notes they may see after each await.
import type { Backlink, GraphEdge, NoteQuery, NoteRow, NoteTitle, SearchHit, VaultStats } from '../ipc';
import { checkNotePath } from './paths';
import { currentTheme, type MethodTable } from './bridge';

export interface DashboardHost {
  epoch(): number | null;
  user(): string | null;
  syncOn(): boolean;
  /** The document sync state of a note, when the sync side knows one. */
  docState(id: string): string | undefined;
  titles(): NoteTitle[];
  /** With sync: the note's document id as the sync side maps it. */
  docIdByPath(path: string): string | undefined;
  vaultName(): string;
  platform(): string;
  /** With sync: the ids of the notes the server lists for this vault; null when unavailable. */
  serverNoteIds?(): Promise<Set<string>>;
  serverVaultId?(): string | null;
  openNote(path: string): Promise<void>;
  openExternal(url: string): Promise<unknown>;
  searchNotes(q: string): Promise<SearchHit[]>;
  queryNotes(query: NoteQuery, epoch: number): Promise<NoteRow[]>;
  readNote(path: string, epoch: number): Promise<string>;
  backlinks(id: string): Promise<Backlink[]>;
  graphEdges(): Promise<GraphEdge[]>;
  vaultStats(liveDocs: Record<string, string>, epoch: number): Promise<VaultStats>;
  getUiState(id: string, epoch: number): Promise<string | null>;
  setUiState(id: string, text: string, epoch: number): Promise<unknown>;
}

const MAX_STATE_CHARS = 65_536;
const MAX_AGGREGATE = 10_000;
const BATCH = 200;
const BATCHES_IN_FLIGHT = 4;
const SHORTCUT_KEYS = new Set(['k', 'p', 'w', 'f', 'g', 'h', 'tab', '[', ']']);
const BAD_STATE_KEYS = new Set(['__proto__', 'constructor', 'prototype']);

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

function objectArg(p: unknown): Record<string, unknown> {
  if (p === undefined || p === null) return {};
  if (!isObject(p)) throw new Error('Expected an object');
  return p;
}

function textArg(v: unknown, max = 4096): string {
  if (typeof v !== 'string' || v.length > max) throw new Error('Expected text');
  return v;
}

export function checkLimit(v: unknown): number {
  if (v === undefined || v === null) return 50;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) throw new Error('Invalid limit');
  return Math.min(Math.floor(v), 200);
}

function stateKey(v: unknown): string {
  if (typeof v !== 'string' || !v || v.length > 100 || BAD_STATE_KEYS.has(v)) throw new Error('Invalid state key');
  return v;
}

function frontMatter(row: NoteRow): Record<string, unknown> {
  if (!row.frontmatter) return {};
  try {
    const v = JSON.parse(row.frontmatter);
    return isObject(v) ? v : {};
  } catch {
    return {};
  }
}

const byCountThenName = (a: { count: number; name: string }, b: { count: number; name: string }) =>
  b.count - a.count || a.name.localeCompare(b.name);

// Serialises the state calls of one dashboard; a failed call does not stop the queue.
const stateQueues = new Map<string, Promise<unknown>>();
function queued<T>(key: string, run: () => Promise<T>): Promise<T> {
  const prev = stateQueues.get(key) ?? Promise.resolve();
  const next = prev.then(run, run);
  const tail = next.catch(() => {});
  stateQueues.set(key, tail);
  void tail.then(() => {
    if (stateQueues.get(key) === tail) stateQueues.delete(key);
  });
  return next;
}

export function dashboardMethods(host: DashboardHost, epoch: number, docId: string, focus: () => void): MethodTable {
  const syncOn = host.syncOn();
  const user = host.user();
  const vaultId = syncOn ? host.serverVaultId?.() ?? null : null;

  const guard = () => {
    if (host.epoch() !== epoch || host.syncOn() !== syncOn || host.user() !== user) throw new Error('Vault changed');
    const st = host.docState(docId);
    if (st === 'no-access' || st === 'deleted') throw new Error('Dashboard unavailable');
  };
  const after = async <T>(p: Promise<T>): Promise<T> => {
    const v = await p;
    guard();
    return v;
  };

  // The titles by id, rebuilt only when the list itself changes.
  let indexed: NoteTitle[] | null = null;
  let byId = new Map<string, string>();
  const titlePath = (id: string) => {
    const list = host.titles();
    if (list !== indexed) {
      indexed = list;
      byId = new Map(list.map((t) => [t.id, t.path]));
    }
    return byId.get(id);
  };
  const visible = (id: string, path: string) => {
    if (titlePath(id) !== path) return false;
    try {
      checkNotePath(path);
    } catch {
      return false;
    }
    const st = host.docState(id);
    if (st === 'no-access' || st === 'deleted') return false;
    return !syncOn || host.docIdByPath(path) === id;
  };

  // Without sync every visible note is allowed; with sync the server's list decides.
  let shared: Promise<Set<string>> | null = null;
  const allowedSet = async (): Promise<Set<string> | null> => {
    if (!syncOn) return null;
    if (host.user() !== user || (host.serverVaultId?.() ?? null) !== vaultId || !host.serverNoteIds) throw new Error('Vault access unavailable');
    const p = (shared ??= host.serverNoteIds().finally(() => (shared = null)));
    const set = await after(p);
    if (!set.has(docId)) throw new Error('Dashboard unavailable');
    return set;
  };
  const allowedBy = (set: Set<string> | null, id: string) => !set || set.has(id);

  const noteRef = async (p: unknown): Promise<NoteTitle> => {
    let id: string | undefined;
    let path: string | undefined;
    if (typeof p === 'string') path = textArg(p);
    else {
      const o = objectArg(p);
      if (o.docId !== undefined) id = textArg(o.docId);
      else if (o.path !== undefined) path = textArg(o.path);
    }
    const set = await allowedSet();
    const titles = host.titles();
    const found = id !== undefined ? titles.find((t) => t.id === id) : titles.find((t) => t.path === path) ?? titles.find((t) => t.id === path);
    if (!found || !visible(found.id, found.path) || !allowedBy(set, found.id)) throw new Error('Note unavailable');
    return found;
  };

  const filterRows = <R extends { id?: string; path: string }>(rows: R[], set: Set<string> | null) =>
    rows.filter((r) => !!r.id && visible(r.id, r.path) && allowedBy(set, r.id));

  const allRows = async (): Promise<NoteRow[]> => {
    const set = await allowedSet();
    const ids = host.titles().filter((t) => visible(t.id, t.path) && allowedBy(set, t.id)).map((t) => t.id);
    if (ids.length > MAX_AGGREGATE) throw new Error('Aggregate is too large; use a filtered notes.list query');
    // A few batches in flight at once; the aggregates do not depend on row order.
    const batches: string[][] = [];
    for (let i = 0; i < ids.length; i += BATCH) batches.push(ids.slice(i, i + BATCH));
    const rows: NoteRow[] = [];
    let next = 0;
    const worker = async () => {
      while (next < batches.length) {
        const batch = batches[next++];
        rows.push(...(await after(host.queryNotes({ docIds: batch, limit: BATCH }, epoch))));
      }
    };
    await Promise.all(Array.from({ length: Math.min(BATCHES_IN_FLIGHT, batches.length) }, worker));
    const again = await allowedSet();
    return filterRows(rows, again);
  };

  const uiState = async (): Promise<{ whole: Record<string, unknown>; dashboard: Record<string, unknown> }> => {
    const text = await after(host.getUiState(docId, epoch));
    let whole: Record<string, unknown> = {};
    try {
      const v = text ? JSON.parse(text) : {};
      if (isObject(v)) whole = v;
    } catch {
      whole = {};
    }
    const dashboard = isObject(whole.dashboard) ? (whole.dashboard as Record<string, unknown>) : {};
    return { whole, dashboard };
  };
  const queueKey = `${epoch}:${docId}`;

  const table: MethodTable = {
    'vault.info': async () => {
      guard();
      const t = currentTheme();
      return { name: host.vaultName(), user: host.user(), platform: host.platform(), theme: t.theme, tokens: t.tokens };
    },
    'notes.search': async (p) => {
      guard();
      const o = objectArg(p);
      const q = textArg(o.q, 1000);
      const limit = checkLimit(o.limit);
      const set = await allowedSet();
      const hits = await after(host.searchNotes(q));
      return filterRows(hits, set).slice(0, limit);
    },
    'notes.list': async (p) => {
      guard();
      const o = objectArg(p);
      const limit = checkLimit(o.limit);
      const set = await allowedSet();
      const rows = await after(host.queryNotes({ ...(o as NoteQuery), limit }, epoch));
      return filterRows(rows, set);
    },
    'notes.read': async (p) => {
      guard();
      const note = await noteRef(p);
      const text = await after(host.readNote(note.path, epoch));
      const set = await allowedSet();
      if (!visible(note.id, note.path) || !allowedBy(set, note.id)) throw new Error('Note unavailable');
      return text;
    },
    'notes.meta': async (p) => {
      guard();
      const note = await noteRef(p);
      const rows = await after(host.queryNotes({ docIds: [note.id], limit: 1 }, epoch));
      return filterRows(rows, await allowedSet())[0] ?? null;
    },
    'notes.backlinks': async (p) => {
      guard();
      const note = await noteRef(p);
      const rows = await after(host.backlinks(note.id));
      return filterRows(rows, await allowedSet());
    },
    'graph.edges': async () => {
      guard();
      const set = await allowedSet();
      const edges = await after(host.graphEdges());
      const ok = new Set(host.titles().filter((t) => visible(t.id, t.path) && allowedBy(set, t.id)).map((t) => t.id));
      return edges.filter((e) => ok.has(e.source) && ok.has(e.target));
    },
    'tags.list': async () => {
      guard();
      const counts = new Map<string, number>();
      for (const row of await allRows()) for (const tag of new Set(row.tags ?? [])) counts.set(tag, (counts.get(tag) ?? 0) + 1);
      return [...counts].map(([name, count]) => ({ name, count })).sort(byCountThenName).slice(0, 200);
    },
    'properties.keys': async () => {
      guard();
      const counts = new Map<string, number>();
      for (const row of await allRows()) for (const key of Object.keys(frontMatter(row))) counts.set(key, (counts.get(key) ?? 0) + 1);
      return [...counts]
        .map(([key, count]) => ({ key, count }))
        .sort((a, b) => byCountThenName({ count: a.count, name: a.key }, { count: b.count, name: b.key }))
        .slice(0, 200);
    },
    'properties.values': async (p) => {
      guard();
      const key = textArg(objectArg(p).key, 100);
      const values = new Set<string>();
      for (const row of await allRows()) {
        const fm = frontMatter(row);
        if (!Object.prototype.hasOwnProperty.call(fm, key)) continue;
        const v = fm[key];
        for (const item of Array.isArray(v) ? v : [v]) {
          if (typeof item === 'string' || typeof item === 'number' || typeof item === 'boolean') values.add(String(item));
        }
      }
      return [...values].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).slice(0, 200);
    },
    'vault.stats': async () => {
      guard();
      if (!syncOn) {
        const live: Record<string, string> = {};
        for (const t of host.titles()) live[t.id] = t.path;
        return after(host.vaultStats(live, epoch));
      }
      const set = await allowedSet();
      const titles = host.titles().filter((t) => visible(t.id, t.path) && allowedBy(set, t.id));
      const rows = await allRows();
      const ids = new Set(titles.map((t) => t.id));
      const edges = (await after(host.graphEdges())).filter((e) => ids.has(e.source) && ids.has(e.target));
      const now = Date.now();
      const day = 86_400_000;
      return {
        computedAt: now,
        notes: { count: titles.length },
        folders: new Set(titles.map((t) => (t.path.includes('/') ? t.path.slice(0, t.path.lastIndexOf('/')) : ''))).size,
        tags: new Set(rows.flatMap((r) => r.tags ?? [])).size,
        links: edges.length,
        activity: {
          modifiedLast7d: rows.filter((r) => r.mtime * 1000 >= now - 7 * day).length,
          modifiedLast30d: rows.filter((r) => r.mtime * 1000 >= now - 30 * day).length,
        },
      };
    },
    'state.get': (p) => {
      const key = stateKey(objectArg(p).key);
      return queued(queueKey, async () => {
        guard();
        await allowedSet();
        const { dashboard } = await uiState();
        return Object.prototype.hasOwnProperty.call(dashboard, key) ? dashboard[key] : null;
      });
    },
    'state.set': (p) => {
      const o = objectArg(p);
      const key = stateKey(o.key);
      const value = o.value === undefined ? null : o.value;
      return queued(queueKey, async () => {
        guard();
        await allowedSet();
        const { whole, dashboard } = await uiState();
        const nextDashboard: Record<string, unknown> = { ...dashboard };
        Object.defineProperty(nextDashboard, key, { value, enumerable: true, writable: true, configurable: true });
        const text = JSON.stringify({ ...whole, dashboard: nextDashboard });
        if (text.length > MAX_STATE_CHARS) throw new Error('Dashboard state exceeds 64 KB');
        guard();
        await after(host.setUiState(docId, text, epoch));
        return null;
      });
    },
    'app.open': async (p) => {
      guard();
      const note = await noteRef(p);
      await after(host.openNote(note.path));
      return null;
    },
    'app.openExternal': async (p) => {
      guard();
      const url = objectArg(p).url;
      if (typeof url !== 'string' || url.length > 4096) throw new Error('Invalid external URL');
      let parsed: URL | null = null;
      try {
        parsed = new URL(url);
      } catch {
        parsed = null;
      }
      if (!parsed || (parsed.protocol !== 'https:' && parsed.protocol !== 'mailto:') || parsed.username || parsed.password)
        throw new Error('Only HTTPS and mailto links are allowed');
      await after(host.openExternal(url));
      return null;
    },
    'app.keydown': async (p) => {
      guard();
      const o = objectArg(p);
      const key = textArg(o.key, 20);
      const lower = key.toLowerCase();
      const mod = o.metaKey === true || o.ctrlKey === true;
      if (!(key === 'Escape' || (mod && SHORTCUT_KEYS.has(lower)))) throw new Error('Unsupported shortcut');
      focus();
      window.dispatchEvent(
        new KeyboardEvent('keydown', {
          key, bubbles: true, cancelable: true,
          metaKey: o.metaKey === true, ctrlKey: o.ctrlKey === true, shiftKey: o.shiftKey === true, altKey: o.altKey === true,
        }),
      );
      return null;
    },
  };
  return table;
}
