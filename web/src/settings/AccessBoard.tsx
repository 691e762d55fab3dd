// The board view of a person's access: three columns, rows dragged between
// them or moved with the arrow buttons, each move written at once and checked
// against what the server then reports.
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { useAppStore } from '../store';
import { sessionManager } from '../server';
import { showNotice } from '../sync';
import { ActionMenu } from '../ui';
import { ConfirmDialog } from './SettingsFrame';
import { vaultRemovalAsk } from './members';
import { ACCESS_LABELS, ACCESS_ORDER, BatchingModeReader, type AccessMode } from '../files';
import {
  applyMove, boardRows, dropColumn, foldableKeys, locksAffecting, moveTarget, moveToast, placeItems, READ_BACK_MAX, relatedItems, summaryMode, topLevelItems,
  type BoardItem, type BoardRow, type ItemMode, type TeamLock,
} from './accessBoard';

export type BoardEntry = BoardItem & { id: string };
const DRAG_SLOP_PX = 4;
const HIGHLIGHT_MS = 1_500;
const HINT_KEY = 'context.accessBoard.dragHintShown';
const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

/** Text shown before removing a person's access (or the user's own). */
export const removalOutcome = (self: boolean) =>
  self
    ? 'Content you can no longer read is removed from your devices on the next sync. The server copy is kept and can be restored by granting access again.'
    : 'Content they can no longer read is removed from their devices on the next sync. The server copy is kept and can be restored by granting access again.';

export function modeReader(): BatchingModeReader {
  const api = sessionManager().api;
  return new BatchingModeReader({
    many: (o, groups, users) => api.resolveAccessSummaries(o, groups, users),
    one: (o, res, users) => api.resolveAccessSummary(o, res, users),
  });
}
/** Reads each entry's mode for one person into `set`; a failed read (not a cancelled one) calls `failed`. */
export function readModesInto<M>(
  reader: BatchingModeReader, orgId: string, userId: string, list: BoardEntry[], live: () => boolean,
  set: (f: (prev: Map<string, M>) => Map<string, M>) => void, failed: (key: string) => void,
) {
  for (const i of list) {
    reader.read(orgId, [{ resourceType: i.kind, resourceId: i.id }], [userId]).then(
      (v) => {
        const m = summaryMode(v);
        if (live() && m) set((prev) => new Map(prev).set(i.key, m as M));
      },
      (e) => live() && !(e instanceof DOMException && e.name === 'AbortError') && failed(i.key),
    );
  }
}

const statusOf = (e: unknown) => (e && typeof e === 'object' && typeof (e as { status?: unknown }).status === 'number' ? (e as { status: number }).status : 0);
const writeError = (e: unknown) => {
  const s = statusOf(e);
  return s >= 400 && s < 500 && e instanceof Error && e.message ? e.message : "Couldn't update access, check your connection";
};

function useTeamLocks(): TeamLock[] {
  const locks = useAppStore((s) => s.locks);
  const orgId = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  return useMemo(
    () => locks.filter((l) => l.principalType === 'organization' || l.principalType === 'org' || (orgId !== null && l.principalId === orgId)).map((l) => ({ id: l.id, resourceType: l.resourceType, resourceId: l.resourceId })),
    [locks, orgId],
  );
}

function hintOnce(): boolean {
  try {
    if (localStorage.getItem(HINT_KEY)) return false;
    localStorage.setItem(HINT_KEY, '1');
  } catch {
    /* storage unavailable: show it every time */
  }
  return true;
}

/** The click a drag ends with lands wherever the row went; it must do nothing. */
function swallowNextClick() {
  const eat = (e: MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
    done();
  };
  const done = () => {
    window.removeEventListener('click', eat, true);
    window.removeEventListener('pointerdown', done, true);
  };
  window.addEventListener('click', eat, true);
  window.addEventListener('pointerdown', done, true);
}

// drawn: the fonts we ship have no folder or page glyphs
const KindIcon = (p: { folder: boolean }) => (
  <svg className="access-kind" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinejoin="round">
    <path d={p.folder ? 'M1.5 4.5h5l1.5 1.5h6.5v7h-13z' : 'M3.5 1.5h6l3 3v10h-9zM9.5 1.5v3h3'} />
  </svg>
);

interface RowActions {
  startDrag(e: React.PointerEvent, item: BoardEntry): void;
  move(item: BoardEntry, to: AccessMode): void;
  toggle(key: string): void;
}
const BoardRowView = memo(function BoardRowView(p: { row: BoardRow; mode: AccessMode; actions: RowActions; editable: boolean; writing: boolean; landed: boolean; dragging: boolean; locked: boolean }) {
  const r = p.row;
  const it = r.item as BoardEntry;
  const left = moveTarget(p.mode, 'left');
  const right = moveTarget(p.mode, 'right');
  return (
    <li data-key={it.key} className={`access-item${r.grey ? ' grey' : ''}${p.landed ? ' landed' : ''}${p.dragging ? ' dragging' : ''}`}
      style={{ paddingLeft: 8 + 16 * r.indent }}
      onPointerDown={r.grey ? undefined : (e) => p.actions.startDrag(e, it)}>
      {r.inside > 0 && (
        <button type="button" className="icon-btn" aria-label={`${r.collapsed ? 'Expand' : 'Collapse'} ${it.name}`} aria-expanded={!r.collapsed} onClick={() => p.actions.toggle(it.key)}>{r.collapsed ? '▸' : '▾'}</button>
      )}
      <span className="access-name"><KindIcon folder={it.kind === 'folder'} />{it.name}</span>
      {r.collapsed && <span className="hint">{r.inside} inside</span>}
      {p.locked && !r.grey && <span className="access-locked" title="Read-only for everyone">Team-locked</span>}
      {!r.grey && p.editable && (
        <span className="access-arrows">
          {left && <button type="button" className="icon-btn" aria-label={`Move ${it.name} left`} disabled={p.writing} onClick={() => p.actions.move(it, left)}>←</button>}
          {right && <button type="button" className="icon-btn" aria-label={`Move ${it.name} right`} disabled={p.writing} onClick={() => p.actions.move(it, right)}>→</button>}
        </span>
      )}
    </li>
  );
});

function DragGhost(props: { bind(fn: (g: { name: string; x: number; y: number } | null) => void): void }) {
  const [g, setG] = useState<{ name: string; x: number; y: number } | null>(null);
  useEffect(() => props.bind(setG), []);
  return g && <div className="access-ghost" style={{ position: 'fixed', left: g.x + 8, top: g.y + 8, pointerEvents: 'none' }}>{g.name}</div>;
}

type Confirm = { title: string; text: string[]; button: string; run(): Promise<void> };

export function AccessBoard(props: {
  items: BoardEntry[];
  modes: Map<string, ItemMode>;
  base: AccessMode;
  person: { userId: string; name: string };
  self: boolean;
  editable: boolean;
  onVaultWide?(mode: AccessMode): Promise<void>;
  /** Reloads the whole tree and its modes. */
  onReload?(): void;
}) {
  const orgId = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const teamLocks = useTeamLocks();
  const { items, person } = props;
  const who = props.self ? null : person.name;
  const [modes, setModes] = useState(props.modes);
  const [writing, setWriting] = useState(false);
  const [recent, setRecent] = useState<Map<string, number>>(new Map());
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set(items.filter((i) => i.kind === 'folder').map((i) => i.key)));
  const [highlight, setHighlight] = useState<string | null>(null);
  const [failed, setFailed] = useState(0);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  // the dragged row and the column under it; the ghost that follows the
  // pointer draws itself, so a pointer move does not redraw the board
  const [drag, setDrag] = useState<{ key: string; target: AccessMode | null } | null>(null);
  const moveGhost = useRef<(g: { name: string; x: number; y: number } | null) => void>(() => {});
  const [showHint] = useState(hintOnce);
  const columnEls = useRef(new Map<AccessMode, HTMLElement>());
  const modesRef = useRef(modes);
  modesRef.current = modes;
  // a fresh reading from the server replaces the board's own copy
  useEffect(() => setModes(props.modes), [props.modes]);

  const placed = useMemo(() => placeItems(items, modes, props.base), [items, modes, props.base]);
  const columns = useMemo(() => ACCESS_ORDER.map((mode) => ({ mode, ...boardRows(items, placed, mode, collapsed, recent) })), [items, placed, collapsed, recent]);
  const lockedKeys = useMemo(() => {
    const ids = new Set(teamLocks.map((l) => `${l.resourceType}:${l.resourceId}`));
    const lockedPaths = items.filter((i) => ids.has(`${i.kind}:${i.id}`)).map((i) => i.path);
    return new Set(items.filter((i) => lockedPaths.some((p) => i.path === p || i.path.startsWith(p + '/'))).map((i) => i.key));
  }, [items, teamLocks]);

  // Items the listing left without a mode are read one by one (batched);
  // back online, whatever is still unread or failed is read again.
  const [round, setRound] = useState(0);
  useEffect(() => {
    const again = () => {
      setFailed(0);
      setRound((n) => n + 1);
    };
    window.addEventListener('online', again);
    return () => window.removeEventListener('online', again);
  }, []);
  useEffect(() => {
    if (!orgId) return;
    const known = round ? modesRef.current : props.modes;
    const unread = items.filter((i) => !known.has(i.key));
    if (!unread.length) return;
    const reader = modeReader();
    let live = true;
    readModesInto(reader, orgId, person.userId, unread, () => live, setModes, () => setFailed((n) => n + 1));
    return () => {
      live = false;
      reader.close();
    };
  }, [items, props.modes, orgId, person.userId, round]);
  // reads after writes; closed with the board
  const readBack = useRef<BatchingModeReader | null>(null);
  useEffect(() => () => readBack.current?.close(), []);
  const readAround = (targets: BoardEntry[]) => {
    if (!orgId) return;
    const related = relatedItems(items, targets);
    if (related.length > READ_BACK_MAX && props.onReload) return void props.onReload();
    readBack.current ??= modeReader();
    readModesInto(readBack.current, orgId, person.userId, related, () => true, setModes, () => setFailed((n) => n + 1));
  };

  useEffect(() => {
    if (!highlight) return;
    const t = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(t);
  }, [highlight]);

  const check = async (item: BoardEntry, to: AccessMode) => {
    if (!orgId) return;
    let m: ItemMode | null = null;
    try {
      m = summaryMode(await sessionManager().api.resolveAccessSummary(orgId, [{ resourceType: item.kind, resourceId: item.id }], [person.userId]));
    } catch {
      m = null;
    }
    if (m === null) return void showNotice(`Saved, but couldn't check ${item.name} yet.`, 'info');
    if (m === to) return void showNotice(moveToast(who, item.name, to), 'info');
    setModes((prev) => new Map(prev).set(item.key, m!));
    showNotice(m === 'mixed' ? `Couldn't apply everywhere — part of ${item.name} kept its level` : `Couldn't apply — ${item.name} is still ${ACCESS_LABELS[m]}`, 'error');
  };

  const write = async (targets: BoardEntry[], to: AccessMode, o: { unlock?: TeamLock[]; label: string; checkOne?: BoardEntry }) => {
    if (!orgId || !targets.length) return;
    setWriting(true);
    const before = modesRef.current;
    try {
      for (const l of o.unlock ?? []) await useAppStore.getState().removeLock(l.id);
    } catch (e) {
      setWriting(false);
      return void showNotice(writeError(e), 'error');
    }
    let next = before;
    for (const t of targets) next = applyMove(items, next, t, to);
    setModes(next);
    setRecent((prev) => {
      const r = new Map(prev);
      let n = Math.max(0, ...r.values());
      for (const t of targets) r.set(t.key, ++n);
      return r;
    });
    setHighlight(targets[0].key);
    try {
      await sessionManager().api.setBulkAccess(orgId, { resources: targets.map((t) => ({ resourceType: t.kind, resourceId: t.id })), audience: { type: 'users', userIds: [person.userId] }, mode: to }, { timeoutMs: 30_000 });
    } catch (e) {
      setModes(before);
      return void showNotice(writeError(e), 'error');
    } finally {
      setWriting(false);
    }
    readAround(targets);
    if (o.checkOne) await check(o.checkOne, to);
    else showNotice(moveToast(who, o.label, to), 'info');
  };

  const move = (item: BoardEntry, to: AccessMode) => {
    if (!props.editable || writing) return;
    const from = placed.get(item.key);
    if (from === to) return;
    const one = { label: item.name, checkOne: item };
    if (to === 'open') {
      const locks = locksAffecting(item, items, teamLocks);
      if (locks.length) {
        const them = locks.length === 1 ? 'it' : 'them';
        return setConfirm({
          title: 'Remove read-only rules for everyone?',
          text: [`${item.name} is affected by ${locks.length === 1 ? 'a read-only rule' : `${locks.length} read-only rules`} for everyone. Removing ${them} lets each person's other permissions apply, including on any locked parent folder's contents. Then ${who ?? 'you'} can edit ${item.name}.`],
          button: 'Unlock and allow editing',
          run: () => write([item], to, { ...one, unlock: locks }),
        });
      }
    }
    if (to === 'private') {
      return setConfirm({ title: `Remove access to “${item.name}”?`, text: [removalOutcome(props.self)], button: 'Remove access', run: () => write([item], to, one) });
    }
    void write([item], to, one);
  };

  // ---- pointer drag

  const startDrag = (e: React.PointerEvent, item: BoardEntry) => {
    if (e.button !== 0 || !props.editable || writing || (e.target as Element).closest('button')) return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    let active = false;
    let drawn = false;
    let target: AccessMode | null = null;
    const from = placed.get(item.key) ?? null;
    const targetAt = (x: number) =>
      dropColumn([...columnEls.current].map(([mode, el]) => ({ mode, left: el.getBoundingClientRect().left, right: el.getBoundingClientRect().right })), x);
    const end = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', cancel);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', cancel);
      setDrag(null);
      moveGhost.current(null);
    };
    const onMove = (ev: PointerEvent) => {
      if (!active && Math.hypot(ev.clientX - x0, ev.clientY - y0) <= DRAG_SLOP_PX) return;
      if (!active) {
        active = true;
        window.getSelection()?.removeAllRanges();
      }
      const over = targetAt(ev.clientX);
      if (over !== target || !drawn) setDrag({ key: item.key, target: over });
      drawn = true;
      target = over;
      moveGhost.current({ name: item.name, x: ev.clientX, y: ev.clientY });
    };
    const onUp = (ev: PointerEvent) => {
      end();
      if (!active) return;
      swallowNextClick();
      target = targetAt(ev.clientX);
      if (target && target !== from) move(item, target);
    };
    const cancel = () => {
      if (active) swallowNextClick();
      end();
    };
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key !== 'Escape') return;
      ev.stopPropagation();
      cancel();
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', cancel);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', cancel);
  };

  const toggle = (key: string) => setCollapsed((prev) => {
    const n = new Set(prev);
    if (!n.delete(key)) n.add(key);
    return n;
  });
  const foldColumn = (keys: string[], fold: boolean) => setCollapsed((prev) => {
    const n = new Set(prev);
    for (const k of keys) if (fold) n.add(k); else n.delete(k);
    return n;
  });

  const columnActions = (mode: AccessMode, keys: string[], count: number) => {
    const list = [
      { key: 'expand', label: 'Expand all', title: "Show what's inside every folder", onSelect: () => foldColumn(keys, false) },
      { key: 'collapse', label: 'Collapse all', title: 'Show only the top level', onSelect: () => foldColumn(keys, true) },
    ];
    if (!props.editable) return list;
    if (props.onVaultWide) {
      const vaultWide = props.onVaultWide;
      list.push({
        key: 'add', label: 'Add all', title: 'Move every folder and note here',
        onSelect: () => mode === 'private'
          ? setConfirm({ title: vaultRemovalAsk(person.name, props.self).title, text: [vaultRemovalAsk(person.name, props.self).text], button: 'Remove access', run: () => vaultWide(mode) })
          : void vaultWide(mode).catch((e) => showNotice(writeError(e), 'error')),
      });
    }
    if (mode !== 'private' && count > 0) {
      list.push({
        key: 'remove', label: 'Remove all', title: 'Move everything here to No access',
        onSelect: () => {
          const top = topLevelItems(items, placed, mode) as BoardEntry[];
          setConfirm({
            title: `Move ${plural(top.length, 'item')} to No access?`, text: [removalOutcome(props.self)], button: 'Remove access',
            run: () => write(top, 'private', { label: top.length === 1 ? top[0].name : `${top.length} items` }),
          });
        },
      });
    }
    return list;
  };

  // stable for the memoised rows; each call reaches this render's handlers
  const latest = useRef({ startDrag, move, toggle });
  latest.current = { startDrag, move, toggle };
  const rowActions = useMemo<RowActions>(() => ({
    startDrag: (e, it) => latest.current.startDrag(e, it),
    move: (it, to) => latest.current.move(it, to),
    toggle: (key) => latest.current.toggle(key),
  }), []);

  return (
    <div className="access-board">
      <p className="hint">A folder includes what's inside unless you move it out. Gray folders only show the path. Up to 5 levels deep.</p>
      {showHint && props.editable && <p className="hint">Drag rows between columns, or use the arrows. Changes save right away.</p>}
      {failed > 0 && <p className="auth-error" role="alert">{`Couldn't load access for ${plural(failed, 'item')}.`}</p>}
      <div className="access-columns">
        {columns.map(({ mode, rows, count }) => (
          <section key={mode} className={`access-column${drag?.target === mode ? ' drop-target' : ''}`} aria-label={ACCESS_LABELS[mode]} data-mode={mode}
            ref={(el) => void (el ? columnEls.current.set(mode, el) : columnEls.current.delete(mode))}>
            <header>
              <strong>{ACCESS_LABELS[mode]}</strong> <span className="access-count">{count}</span>
              <ActionMenu ariaLabel={`${ACCESS_LABELS[mode]} actions`} actions={columnActions(mode, foldableKeys(rows), count)} />
            </header>
            {rows.length === 0 && <p className="hint">Nothing here</p>}
            <ul>
              {rows.map((r) => (
                <BoardRowView key={r.item.key} row={r} mode={mode} actions={rowActions} editable={props.editable} writing={writing}
                  landed={highlight === r.item.key} dragging={drag?.key === r.item.key} locked={lockedKeys.has(r.item.key)} />
              ))}
            </ul>
          </section>
        ))}
      </div>
      <DragGhost bind={(fn) => (moveGhost.current = fn)} />
      {confirm && (
        <ConfirmDialog title={confirm.title} confirm={confirm.button} danger onCancel={() => setConfirm(null)}
          onConfirm={async () => {
            const c = confirm;
            setConfirm(null);
            await c.run();
          }}>
          {confirm.text.map((t) => <p key={t}>{t}</p>)}
        </ConfirmDialog>
      )}
    </div>
  );
}
