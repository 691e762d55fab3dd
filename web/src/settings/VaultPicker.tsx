import { useEffect, useRef, useState } from 'react';
import * as cmd from '../ipc/commands';
import { bridgeHost } from '../ipc/bridge';
import { readOrgVaults } from '../store/preferences';
import { buildCards, cardBadge, classifyFolder, isSyncedCard, type Card, type FolderClass } from './vaultCards';
import { useAppStore } from '../store/appStore';
import { shortAge, tildePath } from '../shell/format';
import { onDragRegionMouseDown } from '../shell/WindowControls';

const stampCache = new Map<string, Promise<string | null>>();
// The organisation in a folder's vault stamp, read once per page; an
// unreadable stamp counts as a plain local folder.
const stampOrgOf = (path: string) => {
  let p = stampCache.get(path);
  if (!p) {
    p = cmd.peekVaultStamp(path).then((s) => s?.organizationId || null, () => null);
    stampCache.set(path, p);
  }
  return p;
};

export default function VaultPicker() {
  const recentsVersion = useAppStore((s) => s.recentsVersion);
  const authStatus = useAppStore((s) => s.authStatus);
  const organizations = useAppStore((s) => s.organizations);
  const landing = useAppStore((s) => s.landingVault);
  const adopt = useAppStore((s) => s.adoptOpenedVault);
  const openLocal = useAppStore((s) => s.openLocalVault);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [cards, setCards] = useState<Card[] | null>(null);
  const [naming, setNaming] = useState<{ parent: string; name: string } | null>(null);
  const [opening, setOpening] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  // noDialog: reached from "Open existing" where no folder dialog can be shown.
  const [byPath, setByPath] = useState<{ path: string; error: string | null; noDialog?: boolean } | null>(null);

  useEffect(() => {
    let live = true;
    const signedIn = authStatus === 'signed-in';
    const orgIds = signedIn ? organizations.map((o) => o.id) : [];
    cmd.getRecentVaults().then(
      async (recents) => {
        const orgs = await Promise.all(recents.map((r) => stampOrgOf(r.path)));
        const stamps: Record<string, string | null> = {};
        const classes: Record<string, FolderClass> = {};
        recents.forEach((r, i) => {
          stamps[r.path] = orgs[i];
          classes[r.path] = classifyFolder(orgs[i], orgIds);
        });
        const built = buildCards({ recents, stamps, classes, signedIn, organizations: signedIn ? organizations : [], orgVaults: readOrgVaults() });
        if (live && built) setCards(built);
      },
      // A failed listing keeps the previous list.
      () => live && setCards((c) => c ?? []),
    );
    return () => {
      live = false;
    };
  }, [recentsVersion, authStatus, organizations]);

  const guard = async (fn: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (err) {
      setError(cmd.errorText(err));
    } finally {
      setBusy(false);
      setOpening(null);
    }
  };

  const newVault = () =>
    guard(async () => {
      const parent = await cmd.getVaultsRoot();
      setNaming({ parent, name: '' });
    });
  const createVault = () =>
    naming &&
    naming.name.trim() &&
    guard(async () => {
      const info = await cmd.createVault(naming.parent, naming.name.trim());
      setNaming(null);
      await adopt(info, { seed: true });
    });
  const openExisting = () =>
    guard(async () => {
      const info = await cmd.pickVault();
      if (info) await adopt(info);
      // The headless host has no dialog to show: its empty answer is no cancel.
      else if (bridgeHost() === 'headless') setByPath({ path: '', error: null, noDialog: true });
    });
  const openCard = (c: Card) =>
    guard(async () => {
      // Synced cards are only listed while signed in; they open through the organisation switch.
      if (c.kind !== 'local' || c.syncedOrgId) return;
      setOpening(c.key);
      await openLocal(c.path);
    });
  const removeCard = (c: Card) => {
    if (c.kind !== 'local') return;
    setCards((list) => list?.filter((x) => x.key !== c.key) ?? null);
    void cmd.removeRecentVault(c.path).catch(() => {});
  };

  const list = cards ?? [];
  const shown = list.slice(0, 3);
  const formOpen = naming !== null || landing;
  const synced = list.filter(isSyncedCard);
  const localOnly = list.filter((c) => !isSyncedCard(c));

  return (
    <div className="picker">
      <div className="picker-drag" data-drag-region onMouseDown={onDragRegionMouseDown} />
      <div className="picker-shapes" aria-hidden="true"><span /><span /><span /></div>
      <div className="picker-panel">
        <h1 className="wordmark wordmark--orla">
          <img src="/orla-quill-icon.png" alt="" width={36} height={36} />
          ORLA Quill
        </h1>
        {landing ? (
          <div className="picker-landing" role="status">
            <span className="picker-spinner" aria-hidden="true" />
            Opening your vault…
          </div>
        ) : naming ? (
          <form className="picker-form" onSubmit={(e) => { e.preventDefault(); void createVault(); }}>
            <label htmlFor="vault-name">Name your vault</label>
            <input id="vault-name" autoFocus placeholder="Untitled Vault" value={naming.name}
              onChange={(e) => setNaming({ ...naming, name: e.target.value })}
              onKeyDown={(e) => e.key === 'Escape' && setNaming(null)} />
            <div className="picker-hint" title={naming.parent}>in {tildePath(naming.parent)}</div>
            <div className="picker-row">
              <button type="button" className="btn" onClick={() => setNaming(null)} disabled={busy}>Cancel</button>
              <button type="submit" className="btn btn--primary" disabled={busy || !naming.name.trim()}>
                {busy ? 'Creating…' : 'Create vault'}
              </button>
            </div>
          </form>
        ) : (
          <div className="picker-actions">
            <button type="button" className="action-card" onClick={() => void newVault()} disabled={busy}>
              <span className="action-icon" aria-hidden="true"><svg viewBox="0 0 16 16"><path d="M8 3v10M3 8h10" /></svg></span>
              <span className="action-title">New vault</span>
              <span className="action-sub">Start a fresh folder of notes</span>
            </button>
            <button type="button" className="action-card" onClick={() => void openExisting()} disabled={busy}>
              <span className="action-icon" aria-hidden="true"><svg viewBox="0 0 16 16"><path d="M2 4.5a1 1 0 0 1 1-1h3l1.5 1.5H13a1 1 0 0 1 1 1V12a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z" /></svg></span>
              <span className="action-title">{busy && !opening ? 'Opening…' : 'Open existing'}</span>
              <span className="action-sub">Use a folder you already have</span>
            </button>
          </div>
        )}
        {error && <p className="picker-error" role="alert">{error}</p>}
        {!formOpen && cards && list.length > 0 && (
          <section className="recents" aria-label="Recent vaults">
            <h2>Recent vaults</h2>
            <ul>{shown.map((c) => <VaultCard key={c.key} card={c} opening={opening === c.key} onOpen={openCard} onRemove={removeCard} disabled={busy} />)}</ul>
            {list.length > 3 && (
              <button type="button" className="link-btn" onClick={() => setShowAll(true)}>Show all ({list.length})</button>
            )}
          </section>
        )}
        {!formOpen && (
          <p className="picker-foot">
            A vault is any folder of <code>.md</code> files.{' '}
            <button type="button" className="link-btn" onClick={() => setByPath({ path: '', error: null })}>Open by path</button>
            {authStatus !== 'signed-in' && (
              <>
                {' '}Have an account?{' '}
                <button type="button" className="link-btn" disabled={authStatus === 'unknown'}
                  onClick={() => useAppStore.getState().setAuthPrompt('sign-in')}>Sign in</button>{' '}to sync and collaborate.
              </>
            )}
          </p>
        )}
      </div>
      {showAll && (
        <Modal title={`All vaults (${list.length})`} onClose={() => setShowAll(false)}>
          {synced.length > 0 && (
            <>
              <h3 className="modal-section">Synced vaults</h3>
              <ul className="recents-all">{synced.map((c) => <VaultCard key={c.key} card={c} opening={opening === c.key} onOpen={(x) => { setShowAll(false); void openCard(x); }} onRemove={removeCard} disabled={busy} />)}</ul>
            </>
          )}
          {localOnly.length > 0 && <h3 className="modal-section">On this device only</h3>}
          <ul className="recents-all">{localOnly.map((c) => <VaultCard key={c.key} card={c} opening={opening === c.key} onOpen={(x) => { setShowAll(false); void openCard(x); }} onRemove={removeCard} disabled={busy} />)}</ul>
        </Modal>
      )}
      {byPath && (
        <Modal title="Open by path" onClose={() => setByPath(null)}>
          <form onSubmit={(e) => {
            e.preventDefault();
            const p = byPath.path.trim();
            if (!p) return;
            setBusy(true);
            openLocal(p).then(() => setByPath(null), (err) => setByPath({ ...byPath, error: cmd.errorText(err) })).finally(() => setBusy(false));
          }}>
            {byPath.noDialog && <p className="modal-notice" role="status">There's no folder dialog in the browser.</p>}
            <p className="modal-hint">Type the full path of a folder of <code>.md</code> files. This also works for a drive root or mounted volume the folder picker can't select, like <code>D:\</code> or <code>/Volumes/Notes</code>.</p>
            <label className="field-label" htmlFor="by-path">Folder path</label>
            <input id="by-path" className="field" autoFocus value={byPath.path}
              onChange={(e) => setByPath({ ...byPath, path: e.target.value, error: null })}
              onKeyDown={(e) => e.key === 'Escape' && setByPath(null)} />
            {byPath.error && <p className="picker-error" role="alert">{byPath.error}</p>}
            <div className="picker-row">
              <button type="button" className="btn" onClick={() => setByPath(null)}>Cancel</button>
              <button type="submit" className="btn btn--primary" disabled={busy || !byPath.path.trim()}>{busy ? 'Opening…' : 'Open'}</button>
            </div>
          </form>
        </Modal>
      )}
    </div>
  );
}

function VaultCard(props: { card: Card; opening: boolean; disabled: boolean; onOpen(c: Card): void; onRemove(c: Card): void }) {
  const { card: c } = props;
  const path = c.path;
  return (
    <li className="vault-card">
      <button type="button" className="vault-card-main" title={path ?? c.name} disabled={props.disabled} onClick={() => props.onOpen(c)}>
        <span className="vault-card-icon" aria-hidden="true">{c.name.slice(0, 1).toUpperCase()}</span>
        <span className="vault-card-text">
          <span className="vault-card-name">{c.name}<span className="badge">{cardBadge(c)}</span></span>
          <span className="vault-card-path">{props.opening ? 'Opening…' : path ? tildePath(path) : 'Not on this device yet'}</span>
        </span>
        {c.kind === 'local' && c.openedAt > 0 && <span className="vault-card-age">{shortAge(c.openedAt)}</span>}
      </button>
      {c.kind === 'local' && (
        <button type="button" className="vault-card-remove" aria-label={`Remove ${c.name} from recents`} title="Remove from recents"
          onClick={() => props.onRemove(c)}>×</button>
      )}
    </li>
  );
}

export function Modal(props: { title: string; onClose(): void; children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}
      onKeyDown={(e) => e.key === 'Escape' && props.onClose()}>
      <div className="modal" role="dialog" aria-label={props.title} ref={ref}>
        <header className="modal-head">
          <h2>{props.title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={props.onClose}>×</button>
        </header>
        {props.children}
      </div>
    </div>
  );
}
