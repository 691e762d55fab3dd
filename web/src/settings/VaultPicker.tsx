import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import * as cmd from '../ipc';
import { bridgeHost } from '../ipc';
import { readOrgVaults, useAppStore, requestLandingOrg, setJoiningWithCode } from '../store';
import { buildCards, cardBadge, classifyFolder, isSyncedCard, type Card, type FolderClass } from './vaultCards';
import { shortAge, tildePath, onDragRegionMouseDown } from '../ui';

const AuthDialog = lazy(() => import('./AuthDialog'));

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
  const authPrompt = useAppStore((s) => s.authPrompt);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [cards, setCards] = useState<Card[] | null>(null);
  const [naming, setNaming] = useState<{ parent: string; name: string } | null>(null);
  const [opening, setOpening] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  // The picker's own sign-in: to open a synced card, or before the join form.
  const [signIn, setSignIn] = useState<'open' | 'join' | null>(null);
  const [join, setJoin] = useState<{ code: string; error: string | null } | null>(null);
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
      // The headless host has no folder dialog: a vault opens by its path here.
      if (bridgeHost() === 'headless') return setByPath({ path: '', error: null, noDialog: true });
      const info = await cmd.pickVault();
      if (info) await adopt(info);
    });
  const openCard = (c: Card) =>
    guard(async () => {
      setOpening(c.key);
      if (c.kind === 'local' && !c.syncedOrgId) return void (await openLocal(c.path));
      const orgId = c.kind === 'remote' ? c.orgId : c.syncedOrgId!;
      const st = useAppStore.getState();
      if (st.authStatus === 'signed-in') {
        if (st.organizations.some((o) => o.id === orgId)) return st.setActiveOrganization(orgId);
        await st.signOut();
        requestLandingOrg(orgId);
        setSignIn('open');
        setError(`"${c.name}" was synced under a different account. Sign in with that account to open it.`);
        return;
      }
      requestLandingOrg(orgId);
      setSignIn('open');
    });
  const joinTeam = () => {
    setError(null);
    setJoiningWithCode(true);
    if (authStatus === 'signed-in') setJoin({ code: '', error: null });
    else setSignIn('join');
  };
  const cancelJoin = () => {
    setJoiningWithCode(false);
    setJoin(null);
    const st = useAppStore.getState();
    if (st.authStatus === 'signed-in' && st.organizations.length === 0) void st.landAfterAuth();
  };
  const submitJoin = () => {
    const code = join?.code.trim();
    if (!code || busy) return;
    setBusy(true);
    setJoin({ code: join!.code, error: null });
    useAppStore.getState().joinVault(code).then(
      () => setJoin(null),
      (err) => setJoin((j) => j && { ...j, error: cmd.errorText(err) }),
    ).finally(() => setBusy(false));
  };
  // Signed in through the store's own prompt (after a server change): the picker's purpose still holds.
  useEffect(() => {
    if (authStatus === 'signed-in' && signIn) closeSignIn(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [authStatus]);
  const closeSignIn = (signedIn: boolean) => {
    const purpose = signIn;
    setSignIn(null);
    if (purpose === 'join') {
      if (signedIn) setJoin({ code: '', error: null });
      else cancelJoin();
    } else if (!signedIn) requestLandingOrg(null);
  };
  const removeCard = (c: Card) => {
    if (c.kind !== 'local') return;
    setCards((list) => list?.filter((x) => x.key !== c.key) ?? null);
    void cmd.removeRecentVault(c.path).catch(() => {});
  };

  const list = cards ?? [];
  const shown = list.slice(0, 3);
  const formOpen = naming !== null || join !== null || landing;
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
        ) : join ? (
          <form className="picker-form" onSubmit={(e) => { e.preventDefault(); submitJoin(); }}>
            <label htmlFor="join-code">Enter your team's join code</label>
            <input id="join-code" autoFocus placeholder="K7MPX2RA" value={join.code} autoComplete="off" spellCheck={false}
              onChange={(e) => setJoin({ code: e.target.value.toUpperCase(), error: null })}
              onKeyDown={(e) => e.key === 'Escape' && cancelJoin()} />
            <div className="picker-hint">Ask a teammate for it — Vault settings → Members and access.</div>
            {join.error && <p className="picker-error" role="alert">{join.error}</p>}
            <div className="picker-row">
              <button type="button" className="btn" onClick={cancelJoin} disabled={busy}>Cancel</button>
              <button type="submit" className="btn btn--primary" disabled={busy || !join.code.trim()}>
                {busy ? 'Joining…' : 'Join team'}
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
            <button type="button" className="action-card" onClick={joinTeam} disabled={busy}>
              <span className="action-icon" aria-hidden="true"><svg viewBox="0 0 16 16"><path d="M6 7.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5zM1.5 13.5c0-2.5 2-4 4.5-4s4.5 1.5 4.5 4M12 5v4M10 7h4" /></svg></span>
              <span className="action-title">Join a team</span>
              <span className="action-sub">Use a join code from a teammate</span>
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
                  onClick={() => setSignIn('open')}>Sign in</button>{' '}to sync and collaborate.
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
      {signIn && !authPrompt && (
        <Suspense fallback={null}>
          <AuthDialog initialMode={signIn === 'join' ? 'sign-up' : 'sign-in'}
            onSignedIn={() => closeSignIn(true)} onClose={() => closeSignIn(useAppStore.getState().authStatus === 'signed-in')} />
        </Suspense>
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
