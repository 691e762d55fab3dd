// The Activity tab: what sync did for the user on this device, with its
// read marker (for the panel button's count) and the cleared marker.
import { useEffect, useMemo, useState } from 'react';
import { useAppStore } from '../store/appStore';
import * as cmd from '../ipc/commands';
import type { TrashCopy } from '../ipc/types';
import { reconcileReport, type ReportItem } from '../sync/reconcileReport';
import { stampTime } from '../editor/recovery';
import { absorbRows, parseReadMarker, readTrashItem, RefreshGate, trashFacts, unreadCount, visibleRows, type FeedRow, type TrashRowItem } from './activity';
import { dateLabel, dateTimeLabel, formatBytes, splitPath, timeAgo } from './format';
import { sessionManager } from '../server';
import { coordinator } from '../sync/coordinator';
import { ApiError } from '../server/errors';
import { readList, skippedNote } from '../server/lists';
import { ConfirmDialog } from '../settings/SettingsFrame';
import { useReviewItems } from '../editor/useReviewItems';
import { copyRef, skipAll } from '../sync/review';
import { ActionMenu } from './controls';
import { showNotice } from '../sync/notices';
import { deleteCopy, restoreCopyAsNewNote, restoreCopyIntoNote, sourceErrorText } from '../editor/recoveryOps';

export const KIND_LABELS: Record<string, string> = {
  deletedByTeammate: 'Deleted by a teammate', keptLocally: 'Kept on this device', selfRevoked: 'You removed your access',
  restoredFromServer: 'Restored', renamedConflict: 'Renamed', folderKept: 'Folder kept', externalEditSaved: 'Saved to trash',
  conflictKeptServer: "Teammate's version kept",
};
const PAGE = 20;

export interface ActivityRow extends FeedRow {
  type: 'reconcile' | 'copy' | 'trash';
  label: string;
  message: string;
  path: string;
  copy?: { stamp: string; relPath: string };
  bytes?: number;
  detail?: string;
  trash?: TrashRowItem;
}
const fileName = (p: string) => p.split('/').pop() || p;

export function buildRows(report: ReportItem[], copies: TrashCopy[], trash: TrashRowItem[] = []): ActivityRow[] {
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
  for (const t of trash) rows.push({ type: 'trash', key: `t:${t.docId}`, at: t.at, label: 'Deleted', message: fileName(t.path), path: t.path, trash: t });
  return rows;
}

// The server's trash, cached per vault for the page; one request at a time per vault.
interface TrashList { items: TrashRowItem[]; truncated: boolean; error: string | null }
const trashCache = new Map<string, TrashList>();
const trashFetches = new Map<string, Promise<TrashList>>();
function fetchTrash(vault: string, vaultId: string): Promise<TrashList> {
  const running = trashFetches.get(vault);
  if (running) return running;
  const run = sessionManager().api.listTrash(vaultId).then(
    (d) => {
      const list = readList(d.items, readTrashItem);
      return { items: list.items, truncated: d.truncated, error: list.skipped ? skippedNote(list.skipped).trim() : null };
    },
    (err) => ({ ...(trashCache.get(vault) ?? { items: [], truncated: false }), error: `Couldn't load deleted notes: ${sourceErrorText(err)}` }),
  ).then((t) => {
    trashCache.set(vault, t);
    return t;
  }).finally(() => trashFetches.delete(vault));
  trashFetches.set(vault, run);
  return run;
}
function useServerTrash(refresh: number): { trash: TrashList | null; online: boolean } {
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
  return { trash, online };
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
    const onVisible = () => document.visibilityState === 'visible' && request();
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('focus', request);
    const every = setInterval(onVisible, REFRESH_EVERY_MS);
    return () => {
      offReport();
      offStatus();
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

function useRows(done = 0): { rows: ActivityRow[]; trash: TrashList | null; online: boolean } {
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
  const { trash, online } = useServerTrash(refresh);
  const rows = useMemo(() => buildRows(report, copies, trash?.items), [report, copies, trash]);
  return { rows, trash, online };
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
};
const folderOf = (p: string) => splitPath(p).dir.replace(/\/$/, '');

/** What an unfolded row states about itself. */
export function rowFacts(r: ActivityRow, deletedBy: string | null): string[] {
  if (r.trash) return trashFacts(r.trash, deletedBy, dateLabel);
  if (r.type === 'copy' && r.copy) return [...(r.bytes !== undefined ? [formatBytes(r.bytes)] : []), `Copy saved in .context/trash/${r.copy.stamp}/`];
  const out: string[] = [];
  if (folderOf(r.path)) out.push(`In ${folderOf(r.path)}`);
  if (r.detail && r.detail !== r.path) {
    const { dir, name } = splitPath(r.detail);
    out.push(dir && name === splitPath(r.path).name ? `Copy saved in ${dir.replace(/\/$/, '')}` : r.detail);
  }
  return out;
}

// Unfolded rows stay unfolded while the page lives, across reopening the panel.
const unfolded = new Set<string>();

function FeedRowView(props: { row: ActivityRow; members: Record<string, unknown>[]; now: number; online: boolean; onDone(): void }) {
  const { row: r } = props;
  const [open, setOpen] = useState(() => unfolded.has(r.key));
  const toggle = () => {
    if (open) unfolded.delete(r.key);
    else unfolded.add(r.key);
    setOpen(!open);
  };
  const warn = !!r.trash?.editedAfter;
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
        </div>
      )}
    </li>
  );
}

export function ActivityFeed() {
  const vault = useAppStore((s) => s.vault?.path ?? '');
  const [refresh, setRefresh] = useState(0);
  const { rows, trash, online } = useRows(refresh);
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
        <button type="button" className="btn" onClick={() => setAsking(true)}>Clear</button>
      </div>
      {trashNotes}
      <ul className="activity-list">
        {visible.slice(0, shown).map((r) => (
          <FeedRowView key={r.key} row={r} members={members} now={now} online={online} onDone={() => setRefresh((n) => n + 1)} />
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
