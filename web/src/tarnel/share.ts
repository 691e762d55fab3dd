// Who may see a project or a chat: its grants beside the organisation's members.
import { displayError } from './rest';
import { isRecord, type TarnelGrant } from './records';
import { SH } from './texts';

export type ShareKind = 'project' | 'chat';
export type GrantPermission = 'view' | 'edit';
export interface ShareMember { userId: string; name: string; email: string }

export interface ShareDeps {
  /** Throws when the signed-in identity is no longer the one the dialog opened for. */
  checkSession(): void;
  grants(kind: ShareKind, id: string): Promise<TarnelGrant[]>;
  members(organizationId: string): Promise<unknown[]>;
  grant(kind: ShareKind, id: string, userId: string, permission: GrantPermission): Promise<unknown>;
  revoke(grantId: string): Promise<void>;
}

export interface ShareState {
  loading: boolean;
  busy: boolean;
  grants: TarnelGrant[];
  members: ShareMember[];
  canManage: boolean;
  error: string | null;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** Members as the list route gives them; an entry without its user is left out. */
export function shareMembers(raw: unknown[]): ShareMember[] {
  const out: ShareMember[] = [];
  for (const m of raw) {
    if (!isRecord(m) || !isRecord(m.user)) continue;
    const userId = str(m.userId) || str(m.user.id);
    if (userId) out.push({ userId, name: str(m.user.name), email: str(m.user.email) });
  }
  return out;
}

/** Members other than the user who hold no grant yet. */
export function addableMembers(members: ShareMember[], grants: TarnelGrant[], selfId: string): ShareMember[] {
  const granted = new Set(grants.map((g) => g.principalUserId));
  return members.filter((m) => m.userId !== selfId && !granted.has(m.userId));
}

export const memberLabel = (m: ShareMember) => m.name || m.email;
export const memberOption = (m: ShareMember) => (m.name && m.email ? `${m.name} · ${m.email}` : memberLabel(m));

const changeError = (err: unknown) => (err instanceof Error && err.message ? displayError(err) : SH.saveFailed);

export class ShareModel {
  state: ShareState = { loading: true, busy: false, grants: [], members: [], canManage: false, error: null };
  private listeners = new Set<() => void>();
  private closed = false;

  constructor(private deps: ShareDeps, readonly kind: ShareKind, readonly resourceId: string, readonly organizationId: string) {}

  subscribe(l: () => void) {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }
  getState = () => this.state;
  close() {
    this.closed = true;
  }
  private set(patch: Partial<ShareState>) {
    if (this.closed) return;
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  /** Grants and members at the same time; managing needs the grants. */
  async open(afterCheck?: () => Promise<void> | void): Promise<void> {
    try {
      this.deps.checkSession();
      await afterCheck?.();
    } catch (err) {
      this.set({ loading: false, canManage: false, error: displayError(err) });
      return;
    }
    const [grants, members] = await Promise.allSettled([
      this.deps.grants(this.kind, this.resourceId),
      this.deps.members(this.organizationId),
    ]);
    this.set({
      loading: false,
      canManage: grants.status === 'fulfilled',
      grants: grants.status === 'fulfilled' ? grants.value : [],
      members: members.status === 'fulfilled' ? shareMembers(members.value) : [],
      error: grants.status === 'rejected' ? displayError(grants.reason)
        : members.status === 'rejected' ? displayError(members.reason) : null,
    });
  }

  add = (userId: string, permission: GrantPermission) =>
    this.change(() => this.deps.grant(this.kind, this.resourceId, userId, permission));
  setPermission = (g: TarnelGrant, permission: GrantPermission) =>
    this.change(() => this.deps.grant(this.kind, this.resourceId, g.principalUserId, permission));
  remove = (g: TarnelGrant) => this.change(() => this.deps.revoke(g.id));

  /** Every change: session check, the change, then the grants read again. */
  private async change(send: () => Promise<unknown>): Promise<void> {
    if (this.state.busy) return;
    if (!this.state.canManage) {
      this.set({ error: SH.notManageable });
      return;
    }
    this.set({ busy: true, error: null });
    try {
      this.deps.checkSession();
      await send();
      const grants = await this.deps.grants(this.kind, this.resourceId);
      this.set({ busy: false, grants });
    } catch (err) {
      this.set({ busy: false, error: changeError(err) });
    }
  }
}

/** "1 synchronisierte Datei", "1.234 synchronisierte Dateien". */
export function syncedCount(n: number | null): string {
  if (n === null) return SH.countUnknown;
  return new Intl.NumberFormat('de-DE').format(n) + (n === 1 ? SH.oneFile : SH.manyFiles);
}
