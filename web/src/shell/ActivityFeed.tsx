// The Activity tab: what sync did for the user on this device, with its
// read marker (for the panel button's count) and the cleared marker.
import { useEffect, useMemo, useState } from 'react';
import { useAppStore } from '../store';
import * as cmd from '../ipc';
import type { TrashCopy } from '../ipc';
import { reconcileReport, type ReportItem, coordinator, type ActivityFailure, copyRef, skipAll, showNotice } from '../sync';
import { stampTime } from '../files';
import {
  absorbRows, mergeLog, parseLog, parseReadMarker, pauseState, readExpiry, readPause, readShrinkEvent, readTrashItem, RefreshGate, trashFacts, unreadCount, visibleRows,
  type ExpiryItem, type FeedRow, type LogEntry, type PauseItem, type ShrinkItem, type TrashRowItem,
} from './activity';
import { clockTime, dateLabel, dateTimeLabel, formatBytes, splitPath, timeAgo, ActionMenu } from '../ui';
import { sessionManager, ApiError, readList, skippedNote } from '../server';
import type { AccessEvent } from '../store';
import { ConfirmDialog, invitationLink } from '../settings';
import { copyText } from '../sidebar';
import { deleteCopy, restoreCopyAsNewNote, restoreCopyIntoNote, sourceErrorText, useReviewItems } from '../editor';

export const KIND_LABELS: Record<string, string> = {
  deletedByTeammate: 'Deleted by a teammate', keptLocally: 'Kept on this device', selfRevoked: 'You removed your access',
  restoredFromServer: 'Restored', renamedConflict: 'Renamed', folderKept: 'Folder kept', externalEditSaved: 'Saved to trash',
  conflictKeptServer: "Teammate's version kept",
};
const PAGE = 20;

export interface ActivityRow extends FeedRow {
  type: 'reconcile' | 'copy' | 'trash' | 'held' | 'shrunk' | 'paused' | 'access' | 'failed' | 'invitation';
  label: string;
  message: string;
  path: string;
  copy?: { stamp: string; relPath: string };
  bytes?: number;
  detail?: string;
  trash?: TrashRowItem;
  /** The paths a row is about beyond its own (an access grant). */
  paths?: string[];
  facts?: string[];
  warn?: boolean;
  shrink?: ShrinkItem;
  pause?: PauseItem & { who: string | null; canRelease: boolean };
  expiry?: ExpiryItem;
  failure?: ActivityFailure & { settled?: boolean };
}
/** The sources beyond the report, the copies and the server's trash. */
export interface MoreSources {
  held?: HeldDelete | null;
  access?: AccessEvent[];
  shrunk?: ShrinkItem[];
  pauses?: PauseItem[];
  canRelease?: boolean;
  expiries?: ExpiryItem[];
  failures?: (ActivityFailure & { settled?: boolean })[];
  /** The signed-in user's id, to tell their own pause. */
  me?: string | null;
  now?: number;
}
export interface HeldDelete { count: number; at: number }
const plural = (n: number, one: string) => `${n.toLocaleString('en-US')} ${one}${n === 1 ? '' : 's'}`;
const fileName = (p: string) => p.split('/').pop() || p;

export function buildRows(report: ReportItem[], copies: TrashCopy[], trash: TrashRowItem[] = [], more: MoreSources = {}): ActivityRow[] {
  const { held = null, access = [], now = Date.now() } = more;
  const rows: ActivityRow[] = report.map((r) => {
    const row: ActivityRow = {
      type: 'reconcile', key: `r:${r.kind}:${r.docId ?? r.path}`, at: r.at, label: KIND_LABELS[r.kind] ?? r.kind, message: fileName(r.path) || KIND_LABELS[r.kind] || r.kind, path: r.path,
    };
    if (r.detail) row.detail = r.detail;
    const copy = copyRef(r.kind, r.detail);
    if (copy && copies.some((c) => c.stamp === copy.stamp && c.relPath === copy.relPath)) row.copy = copy;
    return row;
  });
  const shown = new Set(report.map((r) => r.detail).filter(Boolean));
  for (const c of copies) {
    const where = `.context/trash/${c.stamp}/${c.relPath}`;
    if (shown.has(where)) continue;
    rows.push({
      type: 'copy', key: `c:${c.stamp}/${c.relPath}`, at: stampTime(c.stamp) ?? (typeof c.modified === 'number' ? c.modified : 0), label: 'Copy', message: fileName(c.relPath), path: c.relPath,
      copy: { stamp: c.stamp, relPath: c.relPath }, ...(typeof c.bytes === 'number' ? { bytes: c.bytes } : {}),
    });
  }
  for (const t of trash) rows.push({ type: 'trash', key: `t:${t.docId}`, at: t.at, label: 'Deleted', message: fileName(t.path), path: t.path, trash: t, warn: t.editedAfter });
  if (held && held.count > 0)
    rows.push({ type: 'held', key: 'h:bulk-delete', at: held.at, label: 'Held', message: `${plural(held.count, 'note')} vanished from disk at once`, path: '', facts: ['Restoring on this device'], warn: true });
  for (const e of more.shrunk ?? []) {
    rows.push({
      type: 'shrunk', key: `s:${e.versionId}`, at: e.at, label: 'Shrunk', message: `Went from ${e.before.toLocaleString('en-US')} to ${e.after.toLocaleString('en-US')} characters`,
      path: e.path, facts: e.deleted ? ['The note is deleted now.'] : [], warn: true, shrink: e,
    });
  }
  for (const p of more.pauses ?? []) {
    const state = pauseState(p, now);
    const self = !!more.me && p.userId === more.me;
    const emptied = `${plural(p.count ?? 0, 'note')} emptied at once`;
    rows.push({
      type: 'paused', key: `p:${p.id}`, at: p.at, label: state === 'held' ? 'Paused' : 'Resumed', path: '',
      message: self ? `Your sync was paused · ${emptied}` : `Sync paused for ${p.name ?? 'a member'} · ${emptied}`,
      facts: [state === 'held' ? `Paused until ${clockTime(p.until!)}` : state === 'released' ? 'Released early' : 'Ended'],
      warn: state === 'held', pause: { ...p, who: self ? null : p.name, canRelease: !!more.canRelease && state === 'held' },
    });
  }
  for (const e of access) {
    if (e.kind === 'removed')
      rows.push({ type: 'access', key: `a:r:${e.docId}:${e.at}`, at: e.at, label: 'Access', message: e.self ? 'You removed your access' : 'Access to this note was removed', path: e.path });
    else
      rows.push({ type: 'access', key: `a:g:${e.at}`, at: e.at, label: 'Access', message: `${plural(e.count, 'note')} became available to you`, path: '', paths: e.paths.slice(0, 50) });
  }
  for (const f of (more.failures ?? []) as (ActivityFailure & { settled?: boolean })[])
    rows.push({ type: 'failed', key: f.key, at: f.at, label: 'Failed', message: f.reason, path: f.path, facts: [], warn: true, failure: f });
  for (const x of more.expiries ?? []) {
    rows.push({
      type: 'invitation', key: `i:${x.id}`, at: x.at, label: 'Expired', message: `Invitation to ${x.email} expired before it was accepted`, path: '',
      facts: x.by ? [`Sent by ${x.by}`] : [], warn: true, expiry: x,
    });
  }
  return rows;
}

/**
 * The device log keeps held deletions, access changes and failures across
 * restarts: live ones are added, a held deletion leaves once the vault is
 * synced with nothing pending, a failure once its note was pushed and it is
 * no longer standing.
 */
export function nextLog(
  log: LogEntry[], live: { held: HeldDelete | null; access: AccessEvent[]; failures: ActivityFailure[] },
  settled: { synced: boolean; pushed(path: string): boolean }, now: number,
): LogEntry[] {
  const standing = new Set(live.failures.map((f) => f.key));
  const kept = log.filter((e) =>
    e.kind === 'held' ? !!live.held || !settled.synced : e.kind === 'failed' ? standing.has(e.id) || !settled.pushed(e.path) : true);
  const added: LogEntry[] = [];
  // a held deletion keeps the time it was first logged
  const heldAt = log.find((e) => e.kind === 'held')?.at ?? live.held?.at ?? now;
  if (live.held) added.push({ id: 'h:bulk-delete', kind: 'held', path: '', at: heldAt, detail: String(live.held.count) });
  for (const e of live.access) {
    added.push(e.kind === 'removed'
      ? { id: `a:r:${e.docId}:${e.at}`, kind: 'access', path: e.path, at: e.at, docId: e.docId, detail: e.self ? 'removed:self' : 'removed' }
      : { id: `a:g:${e.at}`, kind: 'access', path: e.paths[0] ?? '', at: e.at, detail: `granted:${e.count}`, paths: e.paths.slice(0, 50) });
  }
  for (const f of live.failures) added.push({ id: f.key, kind: 'failed', path: f.path, at: f.at, detail: f.reason, ...(f.docId ? { docId: f.docId } : {}) });
  // a live entry replaces its logged copy (a held count may have changed)
  const ids = new Set(added.map((e) => e.id));
  return mergeLog(kept.filter((e) => !ids.has(e.id)), added, now);
}

/** What the log holds beyond the live sources, as the sources the rows are built from. */
export function loggedSources(log: LogEntry[], live: { held: HeldDelete | null; failures: ActivityFailure[] }): { held: HeldDelete | null; access: AccessEvent[]; failures: ActivityFailure[] } {
  const h = log.find((e) => e.kind === 'held');
  const count = Number(h?.detail);
  const access: AccessEvent[] = [];
  for (const e of log) {
    if (e.kind !== 'access') continue;
    const granted = /^granted:(\d+)$/.exec(e.detail ?? '');
    if (granted) access.push({ kind: 'granted', at: e.at, vaultId: null, count: Number(granted[1]), paths: e.paths ?? [] });
    else if (e.docId) access.push({ kind: 'removed', at: e.at, vaultId: null, docId: e.docId, path: e.path, ...(e.detail === 'removed:self' ? { self: true } : {}) });
  }
  const standing = new Set(live.failures.map((f) => f.key));
  // a logged failure no longer standing is listed without its actions
  const failures = [...live.failures, ...log.filter((e) => e.kind === 'failed' && !standing.has(e.id))
    .map((e) => ({ key: e.id, docId: null, path: e.path, reason: e.detail ?? '', at: e.at, retryable: false, settled: true }))];
  const held = live.held ? { count: live.held.count, at: h?.at ?? live.held.at } : h && Number.isFinite(count) && count > 0 ? { count, at: h.at } : null;
  return { held, access, failures };
}

// The server's trash, cached per vault for the page; one request at a time per vault.
interface TrashList { items: TrashRowItem[]; truncated: boolean; error: string | null }
const trashCache = new Map<string, TrashList>();

// Fetches of one kind for one vault share a request; "Updating…" follows how many run.
const fetches = new Map<string, Promise<unknown>>();
const busyListeners = new Set<(n: number) => void>();
function shared<T>(key: string, run: () => Promise<T>): Promise<T> {
  const running = fetches.get(key);
  if (running) return running as Promise<T>;
  const p = run().finally(() => {
    fetches.delete(key);
    for (const l of busyListeners) l(fetches.size);
  });
  fetches.set(key, p);
  for (const l of busyListeners) l(fetches.size);
  return p;
}
const BUSY_SHOWN_MS = 400;
function useUpdating(): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let t: ReturnType<typeof setTimeout> | null = null;
    const on = (n: number) => {
      if (n > 0 && !t) t = setTimeout(() => setShown(true), BUSY_SHOWN_MS);
      if (n === 0) {
        if (t) clearTimeout(t);
        t = null;
        setShown(false);
      }
    };
    busyListeners.add(on);
    on(fetches.size);
    return () => {
      busyListeners.delete(on);
      if (t) clearTimeout(t);
    };
  }, []);
  return shown;
}

function fetchTrash(vault: string, vaultId: string): Promise<TrashList> {
  return shared(`trash:${vault}`, () => sessionManager().api.listTrash(vaultId).then(
    (d) => {
      const list = readList(d.items, readTrashItem);
      return { items: list.items, truncated: d.truncated, error: list.skipped ? skippedNote(list.skipped).trim() : null };
    },
    (err) => ({ ...(trashCache.get(vault) ?? { items: [], truncated: false }), error: `Couldn't load deleted notes: ${sourceErrorText(err)}` }),
  ).then((t) => {
    trashCache.set(vault, t);
    return t;
  }));
}

// Shrink events, sync pauses and expired invitations of the last 30 days, cached per vault.
interface ServerSources { shrunk: ShrinkItem[]; pauses: PauseItem[]; canRelease: boolean; expiries: ExpiryItem[] }
const sourcesCache = new Map<string, ServerSources>();
const SOURCE_DAYS_MS = 30 * 24 * 60 * 60 * 1000;
function fetchSources(vault: string, vaultId: string): Promise<ServerSources> {
  const api = sessionManager().api;
  const since = new Date(Date.now() - SOURCE_DAYS_MS).toISOString();
  const last = () => sourcesCache.get(vault) ?? { shrunk: [], pauses: [], canRelease: false, expiries: [] };
  const shrunk = shared(`shrink:${vault}`, () => api.listShrinkEvents(vaultId, since)).then(
    (d) => readList(d.items, readShrinkEvent).items,
    () => (console.warn('[activity] shrink events unavailable'), last().shrunk),
  );
  const pauses = shared(`pauses:${vault}`, () => api.listShrinkBrakes(vaultId, since)).then(
    (d) => ({ pauses: readList(d.items, readPause).items, canRelease: d.canRelease }),
    () => (console.warn('[activity] sync pauses unavailable'), { pauses: last().pauses, canRelease: last().canRelease }),
  );
  const expiries = shared(`expiries:${vault}`, () => api.listInvitationExpiries(vaultId)).then(
    (d) => readList((d as { items?: unknown } | null)?.items, readExpiry).items,
    () => (console.warn('[activity] invitation expiries unavailable'), last().expiries),
  );
  return Promise.all([shrunk, pauses, expiries]).then(([s, p, x]) => {
    const out = { shrunk: s, ...p, expiries: x };
    sourcesCache.set(vault, out);
    return out;
  });
}
function useServerSources(refresh: number, online: boolean, vaultId: string | null): ServerSources | null {
  const vault = useAppStore((s) => s.vault?.path ?? '');
  const [got, setGot] = useState<ServerSources | null>(() => sourcesCache.get(vault) ?? null);
  useEffect(() => {
    setGot(sourcesCache.get(vault) ?? null);
    if (!vault || !online || !vaultId) return;
    let alive = true;
    void fetchSources(vault, vaultId).then((d) => alive && setGot(d));
    return () => void (alive = false);
  }, [vault, vaultId, online, refresh]);
  return got;
}
function useServerTrash(refresh: number): { trash: TrashList | null; online: boolean; vaultId: string | null } {
  const vault = useAppStore((s) => s.vault?.path ?? '');
  const online = useAppStore((s) => s.syncEnabled && !!s.openFolderIsSynced && !!s.session?.user);
  // the server's vault id is known once sync reached it, which the status tells
  useAppStore((s) => s.syncStatus);
  const vaultId = online ? coordinator().serverVaultId?.() ?? null : null;
  const [trash, setTrash] = useState<TrashList | null>(() => trashCache.get(vault) ?? null);
  useEffect(() => {
    setTrash(trashCache.get(vault) ?? null);
    if (!vault || !online || !vaultId) return;
    let alive = true;
    void fetchTrash(vault, vaultId).then((t) => alive && setTrash(t));
    return () => void (alive = false);
  }, [vault, vaultId, online, refresh]);
  return { trash, online, vaultId };
}

export const REFRESH_GAP_MS = 20_000;
const REFRESH_DELAY_MS = 250;
const REFRESH_EVERY_MS = 600_000;
/**
 * Re-fetch requests (report changes, the vault turning synced, the page
 * coming back, focus, every ten minutes) pass a gate of one refresh per
 * 20 s; each takes effect 250 ms after it is let through.
 */
function useGatedRefresh(): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const gate = new RefreshGate(REFRESH_GAP_MS);
    const timers = new Set<ReturnType<typeof setTimeout>>();
    gate.request(Date.now());
    const request = () => {
      const wait = gate.request(Date.now());
      if (wait === null) return;
      const t = setTimeout(() => {
        timers.delete(t);
        if (wait > 0) gate.ran(Date.now());
        setTick((n) => n + 1);
      }, wait + REFRESH_DELAY_MS);
      timers.add(t);
    };
    let first = true;
    const offReport = reconcileReport.subscribe(() => (first ? (first = false) : request()));
    const offStatus = useAppStore.subscribe((s, prev) => s.syncStatus === 'synced' && prev.syncStatus !== 'synced' && request());
    const offActivity = coordinator().onActivityChanged?.(request) ?? (() => {});
    const onVisible = () => document.visibilityState === 'visible' && request();
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('focus', request);
    const every = setInterval(onVisible, REFRESH_EVERY_MS);
    return () => {
      offReport();
      offStatus();
      offActivity();
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('focus', request);
      clearInterval(every);
      for (const t of timers) clearTimeout(t);
    };
  }, []);
  return tick;
}

function deletedByName(by: { name: string } | { id: string }, members: Record<string, unknown>[]): string {
  if ('name' in by) return by.name;
  const m = members.find((x) => x.userId === by.id || x.id === by.id || (x.user as { id?: unknown } | undefined)?.id === by.id);
  const name = m && (typeof m.name === 'string' ? m.name : (m.user as { name?: unknown } | undefined)?.name);
  return typeof name === 'string' && name ? name.slice(0, 64) : 'a member';
}

export function restoreErrorText(err: unknown): string {
  if (err instanceof ApiError && err.status === 403) return "You don't have permission to restore this note.";
  return sourceErrorText(err);
}

function TrashActions(props: { item: TrashRowItem; online: boolean; onDone(): void }) {
  const { item, online } = props;
  const [busy, setBusy] = useState(false);
  return (
    <span className="activity-actions">
      <button type="button" className="btn" onClick={() => useAppStore.getState().openTrashTab(item.docId, item.path)}>Preview</button>
      <button type="button" className="btn" disabled={!online || busy} title={online ? 'Bring it back for everyone.' : 'Reconnect to restore.'}
        onClick={() => {
          setBusy(true);
          sessionManager().api.restoreNote(item.docId).then(props.onDone, (err) => {
            showNotice(restoreErrorText(err), 'error');
            props.onDone();
          }).finally(() => setBusy(false));
        }}>Restore</button>
    </span>
  );
}

const key = (name: string, vault: string) => `${name}:${vault}`;
function readJson(k: string): string | null {
  try { return localStorage.getItem(k); } catch { return null; }
}
function writeJson(k: string, v: unknown) {
  try { localStorage.setItem(k, JSON.stringify(v)); } catch { /* the feed still works for this page */ }
}

function useRows(done = 0): { rows: ActivityRow[]; trash: TrashList | null; online: boolean; vaultId: string | null } {
  const vault = useAppStore((s) => s.vault);
  const refresh = useGatedRefresh() + done;
  const [report, setReport] = useState<ReportItem[]>(() => reconcileReport.items());
  const [copies, setCopies] = useState<TrashCopy[]>([]);
  useEffect(() => reconcileReport.subscribe(setReport), []);
  useEffect(() => {
    if (!vault) return;
    let alive = true;
    cmd.listTrashCopies(vault.epoch).then((c) => alive && setCopies(c), () => {});
    return () => void (alive = false);
  }, [vault?.path, vault?.epoch, refresh]);
  const { trash, online, vaultId } = useServerTrash(refresh);
  const sources = useServerSources(refresh, online, vaultId);
  const me = useAppStore((s) => (typeof s.session?.user?.id === 'string' ? (s.session.user.id as string) : null));
  // the coordinator's failures are read again on every refresh and sync change
  const status = useAppStore((s) => s.syncStatus);
  const docStates = useAppStore((s) => s.docSyncState);
  const failures = useMemo(() => coordinator().activityFailures?.() ?? [], [refresh, status, docStates]);
  const liveHeld = useHeldDelete();
  const pushedState = useAppStore((s) => s.docSyncState);
  const settled = useAppStore((s) => s.syncStatus === 'synced' && !s.syncPending);
  const events = useAppStore((s) => s.accessEvents);
  const serverVault = online ? coordinator().serverVaultId?.() ?? null : null;
  const liveAccess = useMemo(() => events.filter((e) => !e.vaultId || !serverVault || e.vaultId === serverVault), [events, serverVault]);
  const logKey = vault ? key('pelmar.activity.v1', vault.path) : null;
  const log = useMemo(() => {
    if (!logKey) return null;
    const now = Date.now();
    return nextLog(parseLog(readJson(logKey), now), { held: liveHeld, access: liveAccess, failures },
      { synced: settled, pushed: (p) => pushedState[p] === 'synced' }, now);
  }, [logKey, liveHeld, liveAccess, failures, settled, pushedState]);
  // stored once the render is committed, not while rendering
  useEffect(() => {
    if (logKey && log) writeJson(logKey, log);
  }, [logKey, log]);
  const logged = useMemo(
    () => (log ? loggedSources(log, { held: liveHeld, failures }) : { held: liveHeld, access: liveAccess, failures }),
    [log, liveHeld, liveAccess, failures],
  );
  const rows = useMemo(
    () => buildRows(report, copies, trash?.items, { ...logged, ...sources, me }),
    [report, copies, trash, logged, sources, me],
  );
  return { rows, trash, online, vaultId };
}

// The held deletion keeps the time it was first seen for as long as it lasts.
let heldSeen: HeldDelete | null = null;
function useHeldDelete(): HeldDelete | null {
  const count = useAppStore((s) => s.structureNotice.pendingDelete?.count ?? 0);
  if (!count) heldSeen = null;
  else if (!heldSeen || heldSeen.count !== count) heldSeen = { count, at: heldSeen?.at ?? Date.now() };
  return heldSeen;
}

function HeldActions(props: { onDone(): void }) {
  const [busy, setBusy] = useState(false);
  return (
    <span className="activity-actions">
      <button type="button" className="btn" disabled={busy} onClick={() => {
        setBusy(true);
        useAppStore.getState().releaseBulkDelete('restore').catch((err) => console.warn('[sync] bulk delete restore failed', err))
          .finally(() => { setBusy(false); props.onDone(); });
      }}>Restore now</button>
    </span>
  );
}

/** "Open note" for a path that is in the vault now. */
function OpenNote(props: { path: string }) {
  const exists = useAppStore((s) => !!s.docIdByPath[props.path] || hasNode(s.tree, props.path));
  if (!exists) return null;
  return <span className="activity-actions"><button type="button" className="btn" onClick={() => void useAppStore.getState().openNoteByPath(props.path)}>Open note</button></span>;
}
function hasNode(tree: unknown, path: string): boolean {
  const nodes = Array.isArray(tree) ? tree : [];
  return nodes.some((n) => n && (n.path === path || (typeof n.path === 'string' && path.startsWith(n.path + '/') && hasNode(n.children, path))));
}

export function useActivityUnread(): number {
  const vault = useAppStore((s) => s.vault?.path ?? '');
  const open = useAppStore((s) => s.rightPanel?.tab === 'activity');
  const { rows } = useRows();
  const [, bump] = useState(0);
  const marker = parseReadMarker(readJson(key('pelmar.activity.read.v1', vault)), Date.now());
  useEffect(() => {
    if (!vault) return;
    if (!readJson(key('pelmar.activity.read.v1', vault))) writeJson(key('pelmar.activity.read.v1', vault), marker);
    if (open && document.visibilityState !== 'hidden') {
      writeJson(key('pelmar.activity.read.v1', vault), absorbRows(rows, marker));
      bump((n) => n + 1);
    }
  }, [open, rows, vault]);
  return open ? 0 : unreadCount(rows, marker);
}

/** "Open copy" and the menu that restores or deletes it. */
function CopyActions(props: { row: ActivityRow; copy: { stamp: string; relPath: string }; onDone(): void }) {
  const { row, copy } = props;
  const run = (f: () => Promise<unknown>) => () =>
    void f().then(props.onDone, (err) => showNotice(sourceErrorText(err), 'error'));
  return (
    <span className="activity-actions">
      <button type="button" className="btn" onClick={() => useAppStore.getState().openCopyTab(copy, row.at)}>Open copy</button>
      <ActionMenu ariaLabel="Restore or delete this copy" actions={[
        { key: 'replace', label: 'Replace current note', onSelect: run(() => restoreCopyIntoNote(copy, row.type === 'reconcile' ? row.path : undefined)) },
        { key: 'sibling', label: 'Restore as a new note', onSelect: run(() => restoreCopyAsNewNote(copy)) },
        { key: 'delete', label: 'Delete copy', danger: true, separated: true, onSelect: run(() => deleteCopy(copy)) },
      ]} />
    </span>
  );
}

const AGE_EVERY_MS = 30_000;
function useNow(every: number): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), every);
    return () => clearInterval(t);
  }, [every]);
  return now;
}

const EXPLAIN: Record<ActivityRow['type'], string> = {
  reconcile: 'What sync changed for you after being offline, since ORLA Quill launched.',
  copy: 'Local text sync set aside on this device, in .context/trash. It never syncs.',
  trash: 'Deleted on the server. It stays in Trash until purged; Restore brings it back for everyone.',
  held: 'Many notes disappeared from the vault folder at once. Nothing was deleted for your team, and they are being restored here.',
  shrunk: 'An edit left at most a fifth of this note. The server kept the text from before it.',
  paused: "Many notes were emptied at once from one account, so the server paused that account's sync. Every emptied note was saved as a version first. Their edits stay on their device and sync when the pause ends or an owner or admin releases it.",
  access: 'Someone changed who can see this. Only this app session\'s changes are listed.',
  failed: 'Sync could not finish this item.',
  invitation: 'Nobody accepted this invitation before it expired. Resend sends a new link with a fresh expiry.',
};
const folderOf = (p: string) => splitPath(p).dir.replace(/\/$/, '');

/** What an unfolded row states about itself. */
export function rowFacts(r: ActivityRow, deletedBy: string | null): string[] {
  if (r.trash) return trashFacts(r.trash, deletedBy, dateLabel);
  if (r.facts) return r.facts;
  if (r.type === 'access') return r.paths ?? [];
  if (r.type === 'copy' && r.copy) return [...(r.bytes !== undefined ? [formatBytes(r.bytes)] : []), `Copy saved in .context/trash/${r.copy.stamp}/`];
  const out: string[] = [];
  if (folderOf(r.path)) out.push(`In ${folderOf(r.path)}`);
  if (r.detail && r.detail !== r.path) {
    const { dir, name } = splitPath(r.detail);
    out.push(dir && name === splitPath(r.path).name ? `Copy saved in ${dir.replace(/\/$/, '')}` : r.detail);
  }
  return out;
}

/** A button that asks first, then runs; the feed refreshes when it is done. */
function AskedAction(props: {
  label: string; title: string; disabled?: boolean; ask: { title: string; text: string; confirm: string }; run(): Promise<void>; onDone(): void;
}) {
  const [asking, setAsking] = useState(false);
  return (
    <span className="activity-actions">
      <button type="button" className="btn" disabled={props.disabled} title={props.title} onClick={() => setAsking(true)}>{props.label}</button>
      {asking && (
        <ConfirmDialog title={props.ask.title} confirm={props.ask.confirm} onCancel={() => setAsking(false)} onConfirm={async () => {
          setAsking(false);
          await props.run().catch((err) => showNotice(sourceErrorText(err), 'error'));
          props.onDone();
        }}>
          <p>{props.ask.text}</p>
        </ConfirmDialog>
      )}
    </span>
  );
}

function ShrinkActions(props: { item: ShrinkItem; online: boolean; onDone(): void }) {
  const { item, online } = props;
  return (
    <AskedAction label="Restore version" disabled={!online || !item.docId} title={online ? 'Put the text from before back, for everyone.' : 'Reconnect to restore.'}
      ask={{ title: 'Restore this version?', confirm: 'Restore', text: 'The note goes back to its text from before it shrank, for everyone. The current text is kept as a version, so this can be undone from Version history.' }}
      run={async () => {
        await sessionManager().api.revertNoteToVersion(item.docId!, item.versionId);
        showNotice(`Restored ${fileName(item.path)} to its text from before it shrank.`, 'info');
      }} onDone={props.onDone} />
  );
}

function PauseActions(props: { pause: NonNullable<ActivityRow['pause']>; online: boolean; vaultId: string | null; onDone(): void }) {
  const { pause, online, vaultId } = props;
  return (
    <AskedAction label="Release" disabled={!online || !vaultId} title={online ? 'Let their held edits sync now.' : 'Reconnect to release.'}
      ask={{
        title: `Resume sync for ${pause.who ?? 'this member'}?`, confirm: 'Release',
        text: 'Their edits that were waiting on their device sync now, including any notes they emptied. Every emptied note was saved as a version first, so it can still be restored from Version history. Check the Shrunk rows here first if the change might have been a mistake.',
      }}
      run={async () => {
        await sessionManager().api.releaseShrinkBrake(vaultId!, pause.id);
        showNotice(`Sync resumed for ${pause.who ?? 'this member'}.`, 'info');
      }} onDone={props.onDone} />
  );
}

function FailureActions(props: { failure: ActivityFailure; onDone(): void }) {
  const { failure } = props;
  return (
    <>
      {failure.path && <OpenNote path={failure.path} />}
      {failure.retryable && failure.docId && (
        <span className="activity-actions">
          <button type="button" className="btn" onClick={() => {
            // a failure that settled meanwhile just leaves the list on the refresh
            void Promise.resolve(coordinator().retryDoc?.(failure.docId!)).catch(() => {}).finally(props.onDone);
          }}>Retry</button>
        </span>
      )}
    </>
  );
}

function ResendActions(props: { item: ExpiryItem; online: boolean; onDone(): void }) {
  const { item, online } = props;
  const serverUrl = useAppStore((s) => s.serverUrl ?? '');
  const [busy, setBusy] = useState(false);
  return (
    <span className="activity-actions">
      <button type="button" className="btn" disabled={!online || busy} title={online ? 'Send a new invitation with a fresh link.' : 'Reconnect to resend.'}
        onClick={() => {
          setBusy(true);
          useAppStore.getState().inviteMember(item.email, item.role ?? 'member').then(async ([a]) => {
            const r = (a ?? {}) as Record<string, unknown>;
            if (r.emailed === true) return showNotice(`Sent a new invitation to ${item.email}.`, 'info');
            const link = invitationLink(serverUrl, r.invitationId);
            const copied = link ? await copyText(link).then(() => true, () => false) : false;
            const hint = copied ? 'Its link is copied; share it with them.' : 'Share its link from Vault Settings → Members and access.';
            const failed = typeof r.error === 'string' && r.error ? r.error : null;
            showNotice(failed ? `New invitation created, but the email failed: ${failed} ${hint}` : `New invitation created. ${hint}`, failed ? 'error' : 'info');
          }, (err) => showNotice(sourceErrorText(err), 'error')).finally(() => {
            setBusy(false);
            props.onDone();
          });
        }}>Resend</button>
    </span>
  );
}

// Unfolded rows stay unfolded while the page lives, across reopening the panel.
const unfolded = new Set<string>();

function FeedRowView(props: { row: ActivityRow; members: Record<string, unknown>[]; now: number; online: boolean; vaultId: string | null; onDone(): void }) {
  const { row: r } = props;
  const [open, setOpen] = useState(() => unfolded.has(r.key));
  const toggle = () => {
    if (open) unfolded.delete(r.key);
    else unfolded.add(r.key);
    setOpen(!open);
  };
  const warn = !!r.warn;
  const { dir, name } = splitPath(r.path);
  return (
    <li className={`activity-row type-${r.type}${open ? ' open' : ''}`}>
      <div className="activity-head" role="button" tabIndex={0} aria-expanded={open} onClick={toggle}
        onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), toggle())}>
        <span className={`chip${warn ? ' tone-warn' : ''}`}>{r.label}</span> <span className="activity-message">{r.message}</span>
        <small className="activity-age">{timeAgo(r.at, props.now)}</small>
        {!open && r.path && <small className="activity-path"><span className="activity-dir">{dir}</span>{name}</small>}
      </div>
      {open && (
        <div className="activity-body">
          {r.path && <small className="activity-path">{r.path}</small>}
          <p className="hint">{EXPLAIN[r.type]}</p>
          {rowFacts(r, r.trash?.deletedBy ? deletedByName(r.trash.deletedBy, props.members) : null).map((f) => <small key={f} className="activity-fact">{f}</small>)}
          <small className="activity-time">{dateTimeLabel(r.at)}</small>
          {r.copy && <CopyActions row={r} copy={r.copy} onDone={props.onDone} />}
          {r.trash && <TrashActions item={r.trash} online={props.online} onDone={props.onDone} />}
          {r.type === 'held' && <HeldActions onDone={props.onDone} />}
          {r.type === 'access' && r.paths?.[0] && <OpenNote path={r.paths[0]} />}
          {r.shrink && !r.shrink.deleted && <ShrinkActions item={r.shrink} online={props.online} onDone={props.onDone} />}
          {r.pause?.canRelease && <PauseActions pause={r.pause} online={props.online} vaultId={props.vaultId} onDone={props.onDone} />}
          {r.failure && !r.failure.settled && <FailureActions failure={r.failure} onDone={props.onDone} />}
          {r.expiry && <ResendActions item={r.expiry} online={props.online} onDone={props.onDone} />}
        </div>
      )}
    </li>
  );
}

export function ActivityFeed() {
  const vault = useAppStore((s) => s.vault?.path ?? '');
  const [refresh, setRefresh] = useState(0);
  const { rows, trash, online, vaultId } = useRows(refresh);
  const updating = useUpdating();
  const [cleared, setCleared] = useState<number | null>(() => {
    const v = Number(readJson(key('pelmar.activity.cleared.v1', vault)));
    return Number.isFinite(v) && v > 0 ? v : null;
  });
  const [shown, setShown] = useState(PAGE);
  const now = useNow(AGE_EVERY_MS);
  const [asking, setAsking] = useState(false);
  const review = useReviewItems();
  const resolved = useAppStore((s) => s.reviewResolved);
  const members = useAppStore((s) => s.members);
  const toReview = review.filter((i) => !resolved.has(i.key)).length;
  const visible = visibleRows(rows, cleared);
  const trashNotes = (
    <>
      {trash && !online && trash.items.length > 0 && <p className="hint">Deleted notes are the last known list. Reconnect to restore.</p>}
      {trash?.error && <p className="form-error" role="alert">{trash.error}</p>}
    </>
  );
  if (!visible.length) {
    return (
      <div className="activity-empty">
        {trashNotes}
        <p><strong>No activity yet.</strong></p>
        <p className="hint">Changes sync made for you, deleted notes and recovery copies will appear here.</p>
      </div>
    );
  }
  return (
    <div className="activity-feed">
      <div className="activity-toolbar">
        {toReview > 0 && <button type="button" className="btn" onClick={() => useAppStore.getState().openReviewTab()}>Review changes ({toReview})</button>}
        {updating && <span className="hint" role="status">Updating…</span>}
        <button type="button" className="btn" onClick={() => setAsking(true)}>Clear</button>
      </div>
      {trashNotes}
      <ul className="activity-list">
        {visible.slice(0, shown).map((r) => (
          <FeedRowView key={r.key} row={r} members={members} now={now} online={online} vaultId={vaultId} onDone={() => setRefresh((n) => n + 1)} />
        ))}
      </ul>
      {visible.length > shown && (
        <button type="button" className="btn" onClick={() => setShown((n) => n + PAGE)}>Show more ({visible.length - shown} remaining)</button>
      )}
      {trash?.truncated && <p className="hint">Only the most recent deleted notes are listed.</p>}
      {asking && (
        <ConfirmDialog title="Clear activity?" confirm="Clear" onCancel={() => setAsking(false)} onConfirm={async () => {
          const at = Math.max(Date.now(), ...rows.map((r) => r.at));
          writeJson(key('pelmar.activity.cleared.v1', vault), at);
          setCleared(at);
          const next = new Map(useAppStore.getState().reviewResolved);
          skipAll(review, next);
          useAppStore.getState().setReviewResolved(next);
          setAsking(false);
        }}>
          <p>Everything listed here is hidden on this device, and changes waiting for review are marked as skipped. No note, file or recovery copy is deleted, and anything new still shows up.</p>
        </ConfirmDialog>
      )}
    </div>
  );
}
