// "Review changes": every case sync decided alone in this session, with the
// copy it kept, a comparison with the note and what the user can do about it.
import { useEffect, useMemo, useState } from 'react';
import { useAppStore } from '../store';
import { listTrashCopies, noteExists } from '../ipc';
import { REVIEW_LABELS, type ReviewItem, type Resolution } from '../sync';
import { useReviewItems } from './useReviewItems';
import { ConfirmDialog } from '../settings';
import { PathLabel } from '../ui';
import { copyTitle } from '../files';
import { copyKey, countsLabel, lineChangeCounts, nextPending, RESOLUTION_LABELS, resolveAll, resolveAllText, reviewHeader, withLiveCopies } from './review';
import { deleteCopy, loadSourceText, noteNameOf, restoreCopyAsNewNote, restoreCopyIntoNote, sourceErrorText } from './recoveryOps';
import { CompareView, SourceText } from './RecoveryViews';

const COUNTED_ITEMS = 200;

/** Which item paths still hold a note; re-read after actions, on every pick and when the tree changes. */
function useNoteExists(items: ReviewItem[], reload: number, pick: number): Map<string, boolean> {
  const [map, setMap] = useState(new Map<string, boolean>());
  const tree = useAppStore((s) => s.tree);
  const titles = useAppStore((s) => s.titles);
  const paths = [...new Set(items.map((i) => i.path))];
  const key = paths.join('\n');
  useEffect(() => {
    let alive = true;
    const epoch = useAppStore.getState().vault?.epoch ?? null;
    void Promise.all(paths.map((p) => noteExists(p, epoch).catch(() => false)))
      .then((r) => alive && setMap(new Map(paths.map((p, i) => [p, r[i]]))));
    return () => void (alive = false);
  }, [key, reload, pick, tree, titles]);
  return map;
}

/** The copies still in .context/trash; null while unknown or unreadable. */
function useLiveCopies(reload: number): Set<string> | null {
  const [live, setLive] = useState<Set<string> | null>(null);
  const epoch = useAppStore((s) => s.vault?.epoch ?? null);
  useEffect(() => {
    let alive = true;
    listTrashCopies(epoch ?? undefined).then((c) => alive && setLive(new Set(c.map(copyKey))), () => alive && setLive(null));
    return () => void (alive = false);
  }, [epoch, reload]);
  return live;
}

/** Line counts for the first items, computed one after another. */
function useCounts(items: ReviewItem[], exists: Map<string, boolean>, reload: number): Map<string, string> {
  const [counts, setCounts] = useState(new Map<string, string>());
  useEffect(() => {
    let alive = true;
    void (async () => {
      const out = new Map<string, string>();
      for (const i of items.slice(0, COUNTED_ITEMS)) {
        if (!alive) return;
        try {
          if (i.copy) {
            if (!exists.get(i.path)) continue;
            const [a, b] = await Promise.all([loadSourceText({ type: 'copy', ...i.copy }), loadSourceText({ type: 'note', path: i.path })]);
            out.set(i.key, countsLabel(lineChangeCounts(a, b)));
          } else {
            const [a, b] = await Promise.all([loadSourceText({ type: 'note', path: i.path }), loadSourceText({ type: 'note', path: i.otherPath ?? i.path })]);
            out.set(i.key, countsLabel(lineChangeCounts(a, b)));
          }
        } catch {
          /* a text that cannot be read has no counts */
        }
        if (alive) setCounts(new Map(out));
      }
    })();
    return () => void (alive = false);
  }, [items, exists, reload]);
  return counts;
}

/** The picked item, else the first pending one, else the first. */
export function selectedItem(items: ReviewItem[], resolved: Map<string, Resolution>, picked: string | null): ReviewItem | null {
  return items.find((i) => i.key === picked) ?? items.find((i) => !resolved.has(i.key)) ?? items[0] ?? null;
}

// The pick outlives the tab: a restore leaves it and opens it again.
let lastPick: string | null = null;

// Copies this page deleted, known before the next listing says so.
const deletedCopies = new Set<string>();
async function dropCopy(copy: { stamp: string; relPath: string }) {
  await deleteCopy(copy);
  deletedCopies.add(copyKey(copy));
}

export function ReviewTab() {
  const [reload, setReload] = useState(0);
  const live = useLiveCopies(reload);
  const recorded = useReviewItems();
  const items = useMemo(() => withLiveCopies(recorded, live, deletedCopies), [recorded, live, reload]);
  const resolved = useAppStore((s) => s.reviewResolved);
  const [picked, setPickedKey] = useState<string | null>(() => lastPick);
  const [picks, setPicks] = useState(0);
  const setPicked = (k: string | null) => {
    lastPick = k;
    setPickedKey(k);
    setPicks((n) => n + 1);
  };
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const exists = useNoteExists(items, reload, picks);
  const counts = useCounts(items, exists, reload);
  const item = selectedItem(items, resolved, picked);

  if (!items.length) {
    return (
      <section className="review-tab" aria-label="Review changes">
        <p className="review-empty">Nothing to review from this session.</p>
      </section>
    );
  }

  const st = () => useAppStore.getState();
  const act = async (i: ReviewItem, run: () => Promise<Resolution>) => {
    setBusy(true);
    setError(null);
    try {
      const r = await run();
      const next = new Map(st().reviewResolved).set(i.key, r);
      st().setReviewResolution(i.key, r);
      setPicked(nextPending(items, next, i.key));
      setReload((n) => n + 1);
    } catch (err) {
      setError(sourceErrorText(err));
    } finally {
      setBusy(false);
    }
  };
  const pending = items.some((i) => !resolved.has(i.key));

  return (
    <section className="review-tab" aria-label="Review changes">
      <div className="review-list" role="region" aria-label="Changes to review">
        <div className="review-list-head">
          <strong>{reviewHeader(items, resolved)}</strong>
          <button type="button" className="btn" disabled={!pending || busy} onClick={() => setAsking(true)}>Resolve all</button>
        </div>
        <ul role="listbox" aria-label="Changes">
          {items.map((i) => {
            const r = resolved.get(i.key);
            const facts = [counts.get(i.key), r ? RESOLUTION_LABELS[r] : 'Pending'].filter(Boolean).join(' · ');
            return (
              <li key={i.key} role="option" aria-selected={i.key === item?.key} tabIndex={0}
                className={`review-row${i.key === item?.key ? ' selected' : ''}${r ? ' resolved' : ''}`}
                onClick={() => setPicked(i.key)} onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), setPicked(i.key))}>
                <span className="review-kind">{REVIEW_LABELS[i.kind]}</span>
                <PathLabel path={i.path} />
                <small className="review-facts">{facts}</small>
              </li>
            );
          })}
        </ul>
      </div>
      {item && (
        <ReviewItemView key={item.key} item={item} noteExists={exists.get(item.path)} resolution={resolved.get(item.key)}
          reload={reload} busy={busy} error={error} act={(run) => act(item, run)} />
      )}
      {asking && (
        <ConfirmDialog title="Resolve all changes?" confirm="Resolve all" danger onCancel={() => setAsking(false)} onConfirm={async () => {
          const out = await resolveAll(items, st().reviewResolved, dropCopy);
          st().setReviewResolved(out.resolved);
          setAsking(false);
          setError(out.error);
          setReload((n) => n + 1);
        }}>
          <p>{resolveAllText(items, resolved)}</p>
        </ConfirmDialog>
      )}
    </section>
  );
}

function ReviewItemView(props: {
  item: ReviewItem; noteExists: boolean | undefined; resolution: Resolution | undefined; reload: number; busy: boolean; error: string | null;
  act(run: () => Promise<Resolution>): void;
}) {
  const { item } = props;
  const st = () => useAppStore.getState();
  const name = noteNameOf(item.path);
  const copy = item.copy;
  const title = copy ? copyTitle(copy, item.at) : '';
  const btn = (label: string, tip: string | undefined, run: () => Promise<Resolution>) => (
    <button type="button" className="btn" title={tip} disabled={props.busy} onClick={() => props.act(run)}>{label}</button>
  );
  const plain = (label: string, onClick: () => void) => (
    <button type="button" className="btn" disabled={props.busy} onClick={onClick}>{label}</button>
  );
  return (
    <div className="review-item">
      <div className="review-actions">
        {props.resolution && <span className="pill review-resolution">{RESOLUTION_LABELS[props.resolution]}</span>}
        {copy ? (
          <>
            {btn('Keep current', 'Keep the note as it is and delete this copy.', async () => (await dropCopy(copy), 'kept'))}
            {props.noteExists && btn('Restore this copy', "Put this copy's text into the note, then delete the copy.", async () => {
              await restoreCopyIntoNote(copy, item.path);
              await dropCopy(copy);
              st().openReviewTab();
              return 'restored';
            })}
            {btn('Restore as sibling', "Create a new note beside the original with this copy's text.", async () => {
              await restoreCopyAsNewNote(copy);
              st().openReviewTab();
              return 'restoredSibling';
            })}
            {plain('Open copy', () => st().openCopyTab(copy, item.at))}
          </>
        ) : (
          <>
            {plain('Open note', () => void st().openNoteByPath(item.path))}
            {item.otherPath && plain('Open other note', () => void st().openNoteByPath(item.otherPath!))}
            {btn('Keep both', undefined, async () => 'kept')}
          </>
        )}
        {btn('Skip', copy ? 'Mark as reviewed and keep the copy in .context/trash.' : 'Mark as reviewed.', async () => 'skipped')}
      </div>
      {props.error && <p className="recovery-error" role="alert">{props.error}</p>}
      {copy && props.noteExists === undefined ? (
        <p className="recovery-status" role="status">Loading…</p>
      ) : copy && props.noteExists ? (
        <CompareView left={{ label: title, source: { type: 'copy', ...copy } }} right={{ label: `Current: ${name}`, source: { type: 'note', path: item.path } }}
          path={item.path} reload={props.reload} />
      ) : copy ? (
        <div className="review-copy-only">
          <div className="compare-head"><span className="compare-label">{title} · The note no longer exists here. This is your version.</span></div>
          <SourceText source={{ type: 'copy', ...copy }} path={copy.relPath} reload={props.reload} />
        </div>
      ) : (
        <CompareView left={{ label: name, source: { type: 'note', path: item.path } }}
          right={{ label: noteNameOf(item.otherPath ?? item.path), source: { type: 'note', path: item.otherPath ?? item.path } }}
          path={item.otherPath ?? item.path} reload={props.reload} />
      )}
    </div>
  );
}
