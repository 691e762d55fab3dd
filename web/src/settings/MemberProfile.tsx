// A member's profile: personal info, their access to folders and notes, and
// their activity trail.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useAppStore } from '../store';
import { sessionManager, readList } from '../server';
import { showNotice } from '../sync';
import { ACCESS_LABELS, BatchingModeReader, modeText, type AccessMode } from '../files';
import { maySetAccess, ROLE_LABELS, vaultRemovalAsk, type Actor, type Role } from './members';
import { activitySummary, buildTrail, foldText, readEvent, type MemberEvent } from './memberActivity';
import { AccessBoard, modeReader, readModesInto, type BoardEntry } from './AccessBoard';
import { baseMode, boardEntriesOf, everyoneRules, listRowStatus, READ_BACK_MAX, relatedItems, type ItemMode } from './accessBoard';
import type { AccessBoardData } from '../store';
import { ConfirmDialog } from './SettingsFrame';
import { avatarCacheVersion, avatarInitial, presenceColor, resolveAvatar, subscribeAvatarCache, userImage } from '../ipc';

export interface ProfilePerson {
  userId: string;
  name: string;
  email: string;
  role: Role;
  level: string | null;
  joinedAt?: string | null;
}
type Tab = 'info' | 'access' | 'activity';

const VIEW_KEY = 'context.memberAccess.view';
type AccessView = 'board' | 'list';
const storedView = (): AccessView => {
  try { return localStorage.getItem(VIEW_KEY) === 'list' ? 'list' : 'board'; } catch { return 'board'; }
};
const LEVEL_MODES: Record<string, AccessMode> = { edit: 'open', view: 'readonly', none: 'private' };

function AccessTab(props: { person: ProfilePerson; editable: boolean; self: boolean; everyone: AccessMode | null; overrides: unknown[] }) {
  const [data, setData] = useState<AccessBoardData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [view, setView] = useState<AccessView>(storedView);
  const [level, setLevel] = useState(props.person.level);
  const orgId = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const load = (fresh = false) =>
    useAppStore.getState().loadAccessBoard(props.person.userId, { fresh }).then((d) => d && setData(d), () => setError("Couldn't load this vault's folders."));
  // what was read before shows at once; the server's current answer follows
  useEffect(() => void load().then(() => load(true)), [props.person.userId]);
  const choose = (v: AccessView) => {
    setView(v);
    try { localStorage.setItem(VIEW_KEY, v); } catch { /* this page only */ }
  };
  const vaultWide = async (mode: AccessMode) => {
    if (!orgId) return;
    await sessionManager().api.setBulkAccess(orgId, { resources: [{ resourceType: 'vault', resourceId: orgId }], audience: { type: 'users', userIds: [props.person.userId] }, mode }, { timeoutMs: 30_000 });
    showNotice(`Whole vault: ${ACCESS_LABELS[mode]}`, 'info');
    setLevel(Object.keys(LEVEL_MODES).find((k) => LEVEL_MODES[k] === mode) ?? null);
    setData(null);
    await load(true);
  };
  const items = useMemo(() => (data ? boardEntriesOf(data) : []), [data]);
  const modes = useMemo(() => new Map([...(data?.modes ?? [])].filter(([, m]) => ['open', 'readonly', 'private', 'mixed'].includes(m)) as [string, ItemMode][]), [data]);
  if (error && !data) return <p className="auth-error" role="alert">{error}</p>;
  if (!data) return <p>Loading…</p>;
  const own = level ? LEVEL_MODES[level] ?? null : null;
  return (
    <div className="access-tab">
      <div role="radiogroup" aria-label="Access view" className="view-switch">
        <button type="button" role="radio" aria-checked={view === 'board'} onClick={() => choose('board')}>Board</button>
        <button type="button" role="radio" aria-checked={view === 'list'} onClick={() => choose('list')}>List</button>
      </div>
      {view === 'board'
        ? <AccessBoard items={items} modes={modes} base={baseMode(own, props.everyone)} person={{ userId: props.person.userId, name: props.person.name || props.person.email }} self={props.self} editable={props.editable} onVaultWide={vaultWide} onReload={() => void load(true)} />
        : <AccessList person={{ ...props.person, level }} editable={props.editable} self={props.self} rows={items} initial={data.modes} everyone={props.everyone} overrides={props.overrides}
          onVaultWide={vaultWide} onReload={() => void load(true)} />}
    </div>
  );
}

const VAULT_LEVELS: [AccessMode, string][] = [['open', 'Can edit everything'], ['readonly', 'Can view everything'], ['private', 'No access']];

function AccessList(props: {
  person: ProfilePerson; editable: boolean; self: boolean; rows: BoardEntry[]; initial: Map<string, string>; everyone: AccessMode | null; overrides: unknown[];
  onVaultWide(mode: AccessMode): Promise<void>; onReload(): void;
}) {
  const orgId = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const rows = props.rows;
  const locks = useAppStore((s) => s.locks);
  const denies = useAppStore((s) => s.denies);
  const lifts = useAppStore((s) => s.lifts);
  const rules = useMemo(() => everyoneRules(rows, [...locks, ...denies, ...lifts], orgId, props.overrides), [rows, locks, denies, lifts, orgId, props.overrides]);
  const [modes, setModes] = useState<Map<string, string>>(() => new Map(props.initial));
  const [failed, setFailed] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const who = props.person.name || props.person.email;
  const own = props.person.level ? LEVEL_MODES[props.person.level] ?? null : null;
  const reader = useRef<BatchingModeReader | null>(null);
  const read = (list: BoardEntry[]) => {
    if (!orgId || !list.length) return;
    reader.current ??= modeReader();
    setFailed((prev) => new Set([...prev].filter((k) => !list.some((r) => r.key === k))));
    readModesInto(reader.current, orgId, props.person.userId, list, () => true, setModes, (k) => setFailed((prev) => new Set(prev).add(k)));
  };
  useEffect(() => {
    read(rows.filter((r) => !props.initial.has(r.key)));
    return () => {
      reader.current?.close();
      reader.current = null;
    };
  }, [rows, props.initial, orgId]);
  const write = async (r: BoardEntry, mode: AccessMode) => {
    if (!orgId) return;
    const before = modes;
    const next = new Map(modes);
    for (const x of rows ?? []) if (x.key === r.key || x.path.startsWith(r.path + '/')) next.set(x.key, mode);
    setModes(next);
    setError(null);
    try {
      await sessionManager().api.setBulkAccess(orgId, { resources: [{ resourceType: r.kind, resourceId: r.id }], audience: { type: 'users', userIds: [props.person.userId] }, mode }, { timeoutMs: 30_000 });
      showNotice(`${who}: ${ACCESS_LABELS[mode]}`, 'info');
    } catch (err) {
      setModes(before);
      setError(err instanceof Error ? err.message : String(err));
      return;
    }
    const concerned = [r, ...relatedItems(rows, [r])];
    if (concerned.length > READ_BACK_MAX) props.onReload();
    else read(concerned);
  };
  const vaultWide = (mode: AccessMode) => {
    if (mode === own) return;
    if (mode === 'private') return setAsking(true);
    void props.onVaultWide(mode).catch((err) => setError(err instanceof Error ? err.message : String(err)));
  };
  const tick: AccessMode = own === 'open' || own === 'readonly' ? own : props.everyone === 'open' || props.everyone === 'readonly' ? props.everyone : 'open';
  const ask = vaultRemovalAsk(who, props.self);
  return (
    <div className="access-list">
      <div className="access-vault-row">
        <span><strong>Across the vault</strong><small>{props.self ? 'Your' : 'Their'} setting wins over the default setting</small></span>
        {props.editable ? (
          <select aria-label="Access across the vault" value={own ?? ''} onChange={(e) => vaultWide(e.target.value as AccessMode)}>
            {own === null && <option value="">—</option>}
            {VAULT_LEVELS.map(([m, label]) => <option key={m} value={m}>{label}</option>)}
          </select>
        ) : <span>{VAULT_LEVELS.find(([m]) => m === own)?.[1] ?? '—'}</span>}
      </div>
      {error && <p className="auth-error" role="alert">{error}</p>}
      {rows.map((r) => {
        const m = (modes.get(r.key) ?? null) as AccessMode | 'mixed' | null;
        const name = r.path.split('/').pop()!;
        const st = listRowStatus(r.path, m, rules, props.everyone);
        return (
          <div key={r.key} className="access-row" style={{ paddingLeft: 8 + 16 * r.depth }}>
            <input type="checkbox" aria-label={`${name}: can open`} checked={m !== null && m !== 'private'} disabled={m === null || !props.editable}
              onChange={(e) => void write(r, e.target.checked ? tick : 'private')} />
            <span>{name}</span>
            {st.setForEveryone && <small className="access-everyone">Set for everyone</small>}
            {st.show === 'loading' ? (failed.has(r.key) ? <span title="Couldn't load">—</span> : <span className="access-loading" aria-label="Loading">…</span>)
              : st.show === 'same' ? <span className="access-same">Same as everyone</span>
              : st.show === 'locked' ? <span className="access-locked">View (locked)</span>
              : st.show === 'menu' && props.editable ? (
              <select aria-label={`${name}: level`} value={m === 'mixed' ? '' : m!} onChange={(e) => void write(r, e.target.value as AccessMode)}>
                {m === 'mixed' && <option value="">Mixed</option>}
                <option value="open">Can edit</option><option value="readonly">Can view</option>
              </select>
            ) : <span>{modeText(m)}</span>}
          </div>
        );
      })}
      {asking && (
        <ConfirmDialog title={ask.title} confirm="Remove access" danger onCancel={() => setAsking(false)} onConfirm={async () => {
          setAsking(false);
          await props.onVaultWide('private').catch((err) => setError(err instanceof Error ? err.message : String(err)));
        }}>
          <p>{ask.text}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function ActivityTrail(props: { person: ProfilePerson; self: boolean }) {
  const orgId = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const [events, setEvents] = useState<MemberEvent[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!orgId) return;
    sessionManager().api.getMemberActivity(orgId, props.person.userId, 50).then(
      (list) => setEvents(readList(list, readEvent).items),
      (err) => setError((err as { status?: number }).status === 403 ? "Only the vault owner or an admin can see another member's activity." : "Couldn't load activity."),
    );
  }, [orgId, props.person.userId]);
  if (error) return <p className="hint">{error}</p>;
  if (!events) return <p>Loading…</p>;
  if (!events.length) return <p>No activity yet.</p>;
  const now = Date.now();
  const joined = props.person.joinedAt ? Date.parse(props.person.joinedAt) : NaN;
  const who = props.person.name || props.person.email;
  return (
    <div className="member-trail">
      <p className="hint">{activitySummary(events, Number.isFinite(joined) ? joined : null, now, events.length >= 50)}</p>
      {buildTrail(events, now).map((d) => (
        <section key={d.label}><h4>{d.label}</h4><ul>
          {d.entries.map((e, i) => (
            <li key={i}>{e.kind === 'fold' ? foldText(e, props.self, who) : `${props.self ? 'You' : who} ${e.type}${e.events[0].note ? ` ${e.events[0].note}` : ''}`}</li>
          ))}
        </ul></section>
      ))}
    </div>
  );
}

/** A member's face: their picture, else their initial on the colour they wear in this vault. */
export function MemberFace({ userId, name, size }: { userId: string; name: string; size: number }) {
  useSyncExternalStore(subscribeAvatarCache, avatarCacheVersion);
  const { photo } = resolveAvatar({ userId, name, image: userImage(userId) ?? null });
  const [broken, setBroken] = useState(false);
  const box = { width: size, height: size, fontSize: Math.round(size * 0.45), background: presenceColor(userId) };
  return (
    <span className="member-face" style={box} role="img" aria-label={name}>
      {photo && !broken ? <img src={photo} alt="" draggable={false} referrerPolicy="no-referrer" onError={() => setBroken(true)} /> : avatarInitial(name)}
    </span>
  );
}

export function MemberProfile(props: { person: ProfilePerson; actor: Actor; vaultName: string; onBack(): void; initialTab?: Tab; everyone?: AccessMode | null; everyoneOverrides?: unknown[] }) {
  const p = props.person;
  const self = p.userId === props.actor.userId;
  const canSet = maySetAccess(props.actor, p);
  const [tab, setTab] = useState<Tab>(props.initialTab ?? 'info');
  return (
    <div className="member-profile">
      <button type="button" className="link-btn" onClick={props.onBack}>← Members and access</button>
      <div className="member-who"><MemberFace userId={p.userId} name={p.name || p.email} size={48} /><span><h3>{p.name || p.email}</h3><small>{p.email}</small></span></div>
      <div role="tablist" className="profile-tabs">
        <button role="tab" aria-selected={tab === 'info'} onClick={() => setTab('info')}>Personal info</button>
        {props.actor.canManage && (
          <button role="tab" aria-selected={tab === 'access'} disabled={!canSet} title={canSet ? undefined : "You can't change this person's access"} onClick={() => setTab('access')}>Access</button>
        )}
        {(props.actor.canManage || self) && <button role="tab" aria-selected={tab === 'activity'} onClick={() => setTab('activity')}>Activity</button>}
      </div>
      {tab === 'info' && (
        <dl className="profile-info">
          <dt>Name</dt><dd>{p.name || '—'}</dd>
          <dt>Email</dt><dd>{p.email}</dd>
          <dt>Role</dt><dd>{ROLE_LABELS[p.role]}</dd>
        </dl>
      )}
      {tab === 'access' && canSet && <AccessTab person={p} editable={canSet} self={self} everyone={props.everyone ?? null} overrides={props.everyoneOverrides ?? []} />}
      {tab === 'activity' && <ActivityTrail person={p} self={self} />}
    </div>
  );
}
