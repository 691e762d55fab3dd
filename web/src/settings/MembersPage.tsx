// "Members and access": the people of a synced vault, their roles and access,
// invitations and the invite dialog.
import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store';
import { sessionManager, readList } from '../server';
import { showNotice, markSelfRevoked, coordinator } from '../sync';
import { ACCESS_LABELS, type AccessMode } from '../files';
import {
  addChips, chipProblem, invitationLink, inviteNotice, lastActiveText, matchesSearch, mayActOn, maySetAccess,
  peopleCount, readRole, ROLE_LABELS, vaultRemovalAsk, type Actor, type InviteNotice, type Role,
} from './members';
import { ConfirmDialog } from './SettingsFrame';
import { MemberFace, MemberProfile } from './MemberProfile';
import { copyText } from '../sidebar';

interface Member {
  userId: string;
  name: string;
  email: string;
  role: Role;
  level: string | null;
  lastActiveAt: string | null;
}
interface Invitation {
  id: string;
  email: string;
  role: Role;
  expiresAt: string | null;
  createdAt: string | null;
  access: string | null;
}
const s = (v: unknown) => (typeof v === 'string' ? v : null);
function readMember(r: unknown): Member | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as Record<string, unknown>;
  const userId = s(o.userId);
  const role = readRole(o.role);
  if (!userId || !role) return null;
  const name = s(o.name) ?? '';
  const email = s(o.email) ?? '';
  const access = o.access && typeof o.access === 'object' ? s((o.access as Record<string, unknown>).level) : null;
  return { userId, name: Array.from(name).slice(0, 64).join(''), email, role, level: access, lastActiveAt: s(o.lastActiveAt) };
}
function readInvitation(r: unknown): Invitation | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as Record<string, unknown>;
  const id = s(o.id);
  const email = s(o.email);
  const role = readRole(o.role) ?? 'member';
  if (!id || !email) return null;
  if (o.status !== undefined && o.status !== 'pending') return null;
  const access = o.access && typeof o.access === 'object' ? s((o.access as Record<string, unknown>).mode) : s(o.access);
  return { id, email, role, expiresAt: s(o.expiresAt), createdAt: s(o.createdAt), access };
}
const LEVEL_LABELS: Record<string, string> = { edit: 'Can edit everything', view: 'Can view everything', none: 'No access', custom: 'Custom' };
const LEVEL_MODE: Record<string, AccessMode> = { edit: 'open', view: 'readonly', none: 'private' };
const INVITE_ACCESS: Record<string, string> = { open: 'Can edit everything', readonly: 'Can view everything', private: 'No access' };
const LOAD_ERROR = "Couldn't load everything on this page. Check your connection and reopen it.";

interface PageData {
  canManage: boolean;
  members: Member[];
  invitations: Invitation[];
  team: { mode: string; posture: string } | null;
  newMembers: string | null;
  skipped: number;
}
const pageCache = new Map<string, PageData>();

export function MembersPage() {
  const orgId = useAppStore((st) => st.session?.activeOrganizationId ?? null);
  const me = useAppStore((st) => s(st.session?.user?.id) ?? '');
  const present = useAppStore((st) => st.vaultPresence);
  const vaultLive = useAppStore((st) => st.syncStatus === 'synced' || st.syncStatus === 'read-only');
  const vaultName = useAppStore((st) => st.organizations.find((o) => o.id === st.session?.activeOrganizationId)?.name ?? 'this vault');
  const serverUrl = useAppStore((st) => st.serverUrl ?? '');
  const [data, setData] = useState<PageData | null>(() => (orgId ? pageCache.get(orgId) ?? null : null));
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [inviting, setInviting] = useState(false);
  const [profile, setProfile] = useState<{ person: Member; tab: 'info' | 'access' } | null>(null);
  const [confirm, setConfirm] = useState<{ title: string; text: string; button: string; run(): Promise<void> } | null>(null);
  const loadSeq = useRef(0);
  const api = () => sessionManager().api;

  const load = async () => {
    if (!orgId) return;
    const n = ++loadSeq.current;
    let failed = false;
    const overview = await api().getMembersOverview(orgId).catch(() => ((failed = true), null));
    const [team, def] = overview?.canManage
      ? await Promise.all([api().getTeamAccess(orgId).catch(() => ((failed = true), null)), api().getAccessDefault(orgId).catch(() => ((failed = true), null))])
      : [null, null];
    if (n !== loadSeq.current) return;
    if (overview) {
      const m = readList(overview.members, readMember);
      const inv = readList((overview.invitations as unknown[]).filter((r) => !r || typeof r !== 'object' || [undefined, 'pending'].includes((r as { status?: string }).status)), readInvitation);
      const next: PageData = { canManage: overview.canManage, members: m.items, invitations: inv.items, team, newMembers: def?.mode ?? null, skipped: m.skipped };
      pageCache.set(orgId, next);
      setData(next);
      if (m.skipped) failed = true;
    }
    setError(failed ? LOAD_ERROR : null);
  };
  useEffect(() => void load(), [orgId]);

  const myRole = data?.members.find((m) => m.userId === me)?.role ?? 'member';
  const actor: Actor = { userId: me, role: myRole, canManage: !!data?.canManage };
  const run = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
    await load();
  };
  const setLevel = (m: Member, level: string) => {
    if (level === 'manage') return setProfile({ person: m, tab: 'access' });
    if (!orgId || level === m.level) return;
    const apply = async () => {
      // what leaves this device next is the user's own doing, not a teammate's
      if (level === 'none' && m.userId === me) markSelfRevoked([orgId, coordinator().serverVaultId?.() ?? orgId]);
      await api().setBulkAccess(orgId, { resources: [{ resourceType: 'vault', resourceId: orgId }], audience: { type: 'users', userIds: [m.userId] }, mode: LEVEL_MODE[level] });
      showNotice(`${m.name || m.email}: ${LEVEL_LABELS[level]}`, 'info');
      await useAppStore.getState().refreshLocks().catch(() => {});
    };
    if (level !== 'none') return void run(apply);
    const self = m.userId === me;
    const name = m.name || m.email;
    setConfirm({
      ...vaultRemovalAsk(name, self),
      button: 'Remove access',
      run: () => run(apply),
    });
  };
  const setEveryone = (mode: AccessMode) => {
    if (!orgId || !data?.team) return;
    if (mode === data.team.mode && data.team.posture !== 'none') return;
    const apply = async () => {
      await api().setTeamAccess(orgId, mode);
      showNotice(`Everyone in ${vaultName}: ${ACCESS_LABELS[mode]}`, 'info');
      await useAppStore.getState().refreshLocks().catch(() => {});
    };
    if (mode !== 'private' || data.team.mode === 'private') return void run(apply);
    setConfirm({
      title: 'Set everyone to No access?',
      text: 'Every member gets No access unless they have their own setting. People set by name keep theirs. Content they can no longer read is removed from their devices on the next sync. The server copy is kept and can be restored by granting access again.',
      button: 'Remove access',
      run: () => run(apply),
    });
  };

  const members = (data?.members ?? []).filter((m) => matchesSearch(m, query));
  if (profile) {
    return <MemberProfile person={profile.person} actor={actor} vaultName={vaultName} initialTab={profile.tab} everyone={(data?.team?.mode as AccessMode | undefined) ?? null} everyoneOverrides={(data?.team as { overrides?: unknown[] } | null)?.overrides} onBack={() => { setProfile(null); void load(); }} />;
  }
  const pending = data?.invitations ?? [];
  const manage = !!data?.canManage;
  return (
    <div className="members-page">
      <div className="members-head">
        <h2>Members and access</h2>
        {manage && <button type="button" className="btn btn--primary" onClick={() => setInviting(true)}>Invite people</button>}
      </div>
      <p className="hint">Owners and admins can always manage access.</p>
      {error && <p className="auth-error" role="alert">{error}</p>}
      {data?.team && (
        <div className="settings-row">
          <span><strong>Everyone in {vaultName}</strong>
            <small>{data.team.posture === 'none' ? 'Members keep notes they wrote' : 'Default for every member'}</small></span>
          {manage ? (
            <select aria-label={`Access for everyone in ${vaultName}`} value={data.team.posture === 'none' ? '' : data.team.mode}
              onChange={(e) => setEveryone(e.target.value as AccessMode)}>
              {data.team.posture === 'none' && <option value="">No access</option>}
              {(['open', 'readonly', 'private'] as const).map((m) => <option key={m} value={m}>{ACCESS_LABELS[m]}</option>)}
            </select>
          ) : <span>{data.team.posture === 'none' ? 'No access' : ACCESS_LABELS[data.team.mode as AccessMode] ?? '—'}</span>}
        </div>
      )}
      {manage && data?.newMembers && (
        <div className="settings-row">
          <span><strong>New members</strong><small>For notes made before they joined</small></span>
          <select aria-label="Access for new members" value={data.newMembers} onChange={(e) => {
            const mode = e.target.value as AccessMode;
            void run(async () => {
              await api().setAccessDefault(orgId!, mode);
              showNotice(`New members: ${ACCESS_LABELS[mode]}`, 'info');
            });
          }}>
            {(['open', 'readonly', 'private'] as const).map((m) => <option key={m} value={m} title={m === 'private' ? 'They start with only new and shared notes' : undefined}>{ACCESS_LABELS[m]}</option>)}
          </select>
        </div>
      )}
      <h3>People <small>{peopleCount(query ? members.length : data?.members.length ?? 0, query ? 0 : pending.length, !!query)}</small></h3>
      <input type="search" aria-label="Search this list" placeholder="Name or email" value={query} onChange={(e) => setQuery(e.target.value)} />
      <table className="members-table">
        <thead><tr><th>Name</th><th>Role</th>{manage && <th>Access</th>}<th>Last active</th>{manage && <th />}</tr></thead>
        <tbody>
          {members.map((m) => (
            <tr key={m.userId} className="member-row">
              <td className="member-who"><MemberFace userId={m.userId} name={m.name || m.email} size={28} /><span><button type="button" className="link-btn member-name" onClick={() => setProfile({ person: m, tab: 'info' })}>{m.name || m.email}{m.userId === me ? ' (you)' : ''}</button><small>{m.email}</small></span></td>
              <td>{ROLE_LABELS[m.role]}</td>
              {manage && <td>{maySetAccess(actor, m) ? (
                <select aria-label={`Access for ${m.name || m.email}`} value={m.level ?? 'custom'} onChange={(e) => setLevel(m, e.target.value)}>
                  {['edit', 'view', 'none'].map((l) => <option key={l} value={l}>{LEVEL_LABELS[l]}</option>)}
                  {m.level === 'custom' && <option value="custom">Custom</option>}
                  <option value="manage">Manage access…</option>
                </select>
              ) : LEVEL_LABELS[m.level ?? ''] ?? '—'}</td>}
              <td className="member-last-active">{lastActiveText({ at: m.lastActiveAt, present: present.some((v) => v.userId === m.userId), self: m.userId === me, vaultLive })}</td>
              {manage && <td>{mayActOn(actor, m) && (
                <span className="member-actions">
                  <button type="button" className="btn" onClick={() => void run(() => useAppStore.getState().updateMemberRole(m.userId, m.role === 'admin' ? 'member' : 'admin'))}>
                    {m.role === 'admin' ? 'Make member' : 'Make admin'}
                  </button>
                  <button type="button" className="btn btn--danger" onClick={() => setConfirm({
                    title: `Remove ${m.name || m.email} from ${vaultName}?`,
                    text: 'They lose access on all their devices right away. You can invite them again later.',
                    button: 'Remove',
                    run: () => run(() => useAppStore.getState().removeMember(m.userId)),
                  })}>Remove from {vaultName}</button>
                </span>
              )}</td>}
            </tr>
          ))}
          {!query && pending.map((i) => {
            const expired = i.expiresAt !== null && Date.parse(i.expiresAt) < Date.now();
            const link = invitationLink(serverUrl, i.id);
            return (
              <tr key={i.id} className="invitation-row">
                <td><span className="member-name">{i.email}</span><small>{expired ? 'Invite expired' : `Invite sent ${i.createdAt ? new Date(i.createdAt).toLocaleDateString() : ''}`}</small></td>
                <td>Invited</td>
                {manage && <td>{i.access ? INVITE_ACCESS[i.access] ?? 'Default' : 'Default'}</td>}
                <td>Not joined yet</td>
                {manage && <td><span className="member-actions">
                  <button type="button" className="btn" onClick={() => void run(async () => {
                    const [a] = await useAppStore.getState().inviteMember(i.email, i.role, i.access);
                    showNotice(a?.emailed ? `Invitation emailed to ${i.email}` : `Invitation renewed — copy its link for ${i.email}`, 'info');
                  })}>Resend</button>
                  {link && <button type="button" className="btn" onClick={() => void copyText(link).then(() => showNotice('Invite link copied', 'info'), () => {})}>Copy link</button>}
                  <button type="button" className="btn" onClick={() => setConfirm({
                    title: `Revoke the invitation to ${i.email}?`, text: 'Its link stops working. You can invite them again later.', button: 'Revoke',
                    run: () => run(async () => { await api().cancelInvitation(i.id); await useAppStore.getState().refreshVault().catch(() => {}); }),
                  })}>Revoke</button>
                </span></td>}
              </tr>
            );
          })}
        </tbody>
      </table>
      {inviting && orgId && <InviteDialog orgId={orgId} isAdmin={myRole === 'admin'} serverUrl={serverUrl} onClose={() => setInviting(false)} onSent={() => void load()} />}
      {confirm && (
        <ConfirmDialog title={confirm.title} confirm={confirm.button} danger onCancel={() => setConfirm(null)}
          onConfirm={async () => { await confirm.run(); setConfirm(null); }}>
          <p>{confirm.text}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function InviteDialog(props: { orgId: string; isAdmin: boolean; serverUrl: string; onClose(): void; onSent(): void }) {
  const [chips, setChips] = useState<string[]>([]);
  const [text, setText] = useState('');
  const [role, setRole] = useState<Role>('member');
  const [access, setAccess] = useState<string>('default');
  const [busy, setBusy] = useState(false);
  const [notices, setNotices] = useState<InviteNotice[]>([]);
  const [sent, setSent] = useState(false);
  const [joinCode, setJoinCode] = useState<string | null>(null);
  useEffect(() => {
    sessionManager().api.getJoinCode(props.orgId).then((d) => setJoinCode(typeof d.code === 'string' ? d.code : null), () => {});
    const key = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose();
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);
  const commit = (t = text) => {
    setChips((c) => addChips(c, t));
    setText('');
  };
  const problem = chipProblem(chips);
  const send = async () => {
    const all = addChips(chips, text);
    setChips(all);
    setText('');
    if (!all.length || chipProblem(all)) return;
    setBusy(true);
    const body: Record<string, unknown> = { emails: all, role };
    if (access !== 'default' && !props.isAdmin) body.access = access;
    try {
      const d = (await sessionManager().api.inviteMany(props.orgId, body)) as Record<string, unknown>;
      const results = (Array.isArray(d?.results) ? d.results : []) as Record<string, unknown>[];
      const out = all.map((email) => {
        const r = results.find((x) => typeof x?.email === 'string' && x.email.toLowerCase() === email.toLowerCase()) ?? {};
        return inviteNotice({ email, invitationId: s(r.invitationId), emailed: r.emailed === true, error: s(r.error) ?? (r.invitationId ? null : 'no answer') }, props.serverUrl);
      });
      setNotices(out);
      setChips(out.filter((n) => n.failed).map((n) => n.email));
      setSent(true);
      props.onSent();
    } catch (err) {
      setNotices([{ email: '', text: err instanceof Error ? err.message : String(err), link: null, failed: true }]);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal invite-dialog confirm-dialog" role="dialog" aria-modal="true" aria-label="Invite people">
        <h2>Invite people</h2>
        <div className="chip-field">
          {chips.map((c) => (
            <span key={c} className={`chip${chipProblem([c]) ? ' invalid' : ''}`}>{c}
              <button type="button" aria-label={`Remove ${c}`} onClick={() => setChips((x) => x.filter((y) => y !== c))}>×</button></span>
          ))}
          <input aria-label="Email addresses" placeholder="Emails, separated by commas" value={text}
            onChange={(e) => (/[\s,;]/.test(e.target.value) ? commit(e.target.value) : setText(e.target.value))}
            onPaste={(e) => { const t = e.clipboardData.getData('text'); if (/[\s,;]/.test(t)) { e.preventDefault(); commit(text + t); } }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') { e.preventDefault(); commit(); }
              else if (e.key === 'Backspace' && !text && chips.length) setChips((c) => c.slice(0, -1));
            }}
            onBlur={() => text && commit()} />
        </div>
        {problem && <p className="auth-error" role="alert">{problem}</p>}
        <label>Role <select aria-label="Role" value={role} onChange={(e) => setRole(e.target.value as Role)}>
          <option value="member">Member</option><option value="admin" title="Can manage people and access">Admin</option>
        </select></label>
        <label>Access <select aria-label="Access" disabled={props.isAdmin} value={access} onChange={(e) => setAccess(e.target.value)}>
          <option value="open">Can edit</option><option value="readonly">Can view</option><option value="private">No access</option>
          <option value="default" title="Whatever the New members setting says">Default for new members</option>
        </select></label>
        {joinCode && <p className="join-code">Or share the join code <code>{joinCode}</code>
          <button type="button" className="btn" onClick={() => void copyText(joinCode).catch(() => {})}>Copy</button></p>}
        <ul className="invite-notices">
          {notices.map((n) => (
            <li key={n.email || n.text}>{n.text}{n.link && <> <code>{n.link}</code>
              <button type="button" className="btn" onClick={() => void copyText(n.link!).catch(() => {})}>Copy</button></>}</li>
          ))}
        </ul>
        <div className="prompt-actions">
          <button type="button" className="btn" onClick={props.onClose}>{sent ? 'Done' : 'Cancel'}</button>
          <button type="button" className="btn btn--primary" disabled={busy || !!problem || (!chips.length && !text.trim())} onClick={() => void send()}>
            {addChips(chips, text).length > 1 ? 'Send invites' : 'Send invite'}
          </button>
        </div>
      </div>
    </div>
  );
}
