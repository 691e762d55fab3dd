// The store's collaboration actions: locks, note versions, vault checkpoints,
// members, vault-wide appearance and note deep links.
import type { StoreApi } from 'zustand';
import { sessionManager, readList, listField, readVersion, type VersionRecord } from '../server';
import { coordinator, showNotice } from '../sync';
import { parseVaultAppearance, pinKey, type Pin, type VaultAppearance } from './appearance';
import type { AppState } from './appStore';
import { buildLockMap, readLockLists, type LockMark, type Share } from './locks';
import { VaultAppearanceSaver } from './vaultAppearanceSaver';
import { decodeBoardModes } from '../files';
import type { Appearance } from './preferences';
import { parseNoteLink, rememberNoteLink } from './noteLinks';
import { setMemberColors, type ColorMember } from '../ipc';

type Set = StoreApi<AppState>['setState'];
type Get = StoreApi<AppState>['getState'];
type Json = Record<string, unknown>;

/**
 * The user's role in the active organisation: the organisation list's, else
 * the roster's (a server's list may leave the role out).
 */
export const MEMBER_JOINED_MS = 6_000;

export function activeRole(s: Pick<AppState, 'session' | 'organizations' | 'members'>): string | undefined {
  const id = s.session?.activeOrganizationId;
  if (!id) return undefined;
  const own = s.organizations.find((o) => o.id === id)?.role;
  if (own) return own;
  const me = s.session?.user?.id;
  const row = s.members.find((m) => m.userId === me || (m.user as Json | undefined)?.id === me);
  return typeof row?.role === 'string' ? row.role : undefined;
}

function colorMember(m: Json): ColorMember | null {
  const user = m.user as Json | undefined;
  const userId = typeof m.userId === 'string' ? m.userId : typeof user?.id === 'string' ? user.id : null;
  if (!userId) return null;
  const at = m.joinedAt ?? m.createdAt;
  return { userId, joinedAt: typeof at === 'string' ? at : null };
}
/** The active vault's roster decides its members' face colours, alike on every device. */
export function watchMemberColors(store: { getState: Get; subscribe(l: (s: AppState, prev: AppState) => void): () => void }) {
  const apply = (members: Json[]) => setMemberColors(members.map(colorMember).filter((m): m is ColorMember => m !== null));
  apply(store.getState().members);
  return store.subscribe((s, prev) => {
    if (s.members !== prev.members) apply(s.members);
  });
}

export interface Checkpoint {
  id: string;
  label: string | null;
  kind: string;
  createdAt: string;
  noteCount: number | null;
  createdByName: string | null;
}
// The vault's shared appearance as the server sent it; null when it has none.
const readVaultSettings = (v: unknown): VaultAppearance | null => (v == null ? null : parseVaultAppearance(v));

function readCheckpoint(r: unknown): Checkpoint | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as Json;
  const s = (v: unknown) => (typeof v === 'string' && v ? v : null);
  const id = s(o.id);
  const createdAt = s(o.createdAt ?? o.created_at);
  if (!id || !createdAt) return null;
  const n = o.noteCount ?? o.note_count;
  return { id, createdAt, label: s(o.label), kind: s(o.kind) ?? 'daily', noteCount: typeof n === 'number' ? n : null, createdByName: s(o.createdByName ?? o.created_by_name) };
}

export type RightTab = 'activity' | 'versions';
const TAB_KEY = 'pelmar.rightPanelTab';
const storedTab = (): RightTab => {
  try { return localStorage.getItem(TAB_KEY) === 'versions' ? 'versions' : 'activity'; } catch { return 'activity'; }
};

export interface CollabSlots {
  memberJoined: { name: string; at: number } | null;
  locks: Share[];
  denies: Share[];
  lifts: Share[];
  lockMap: Map<string, LockMark>;
  versionPanelDocId: string | null;
  noteVersions: VersionRecord[] | null;
  versionPreview: { versionId: string; content: string } | null;
  checkpoints: Checkpoint[] | null;
  listErrors: Record<string, number>;
  vaultAppearance: VaultAppearance | null;
  rightPanel: { tab: RightTab } | null;
  openRightPanel(tab?: RightTab): void;
  closeRightPanel(): void;
  refreshLocks(): Promise<void>;
  createLock(resourceType: string, resourceId: string, userId: string | null): Promise<void>;
  removeLock(shareId: string): Promise<void>;
  /** The locks whose resource is exactly this path (not the vault's). */
  locksAt(path: string): Share[];
  openVersionPanel(docId: string): Promise<void>;
  closeVersionPanel(): void;
  previewVersion(versionId: string): Promise<void>;
  clearVersionPreview(): void;
  revertToVersion(versionId: string): Promise<void>;
  refreshCheckpoints(): Promise<void>;
  createCheckpoint(label: string): Promise<void>;
  deleteCheckpoint(id: string): Promise<void>;
  revertVaultToCheckpoint(id: string): Promise<Json>;
  inviteMember(email: string, role: string, access?: string | null): Promise<Json[]>;
  removeMember(userId: string): Promise<void>;
  updateMemberRole(userId: string, role: string): Promise<void>;
  celebrateMemberJoined(name: string): void;
  dismissMemberJoined(): void;
  loadVaultAppearance(orgId: string): Promise<void>;
  saveVaultAppearance(orgId: string, patch: Partial<Appearance>): void;
  flushVaultAppearance(): void;
  receiveVaultAppearance(settings: unknown): void;
  openNoteLink(url: string): Promise<void>;
  setVaultHome(path: string | null): Promise<void>;
  loadAccessBoard(userId: string, opts?: { fresh?: boolean }): Promise<AccessBoardData | null>;
  clearAccessBoardCaches(): void;
  toggleVaultPin(pin: Pin): Promise<void>;
}

// Folder access read for a person, kept for the page's life per server, vault and person.
export interface AccessBoardData {
  folders: unknown[];
  notes: unknown[];
  files: unknown[];
  modes: Map<string, string>;
  complete: boolean;
}
export const accessBoardCache = new Map<string, AccessBoardData>();
const serversWithoutBoard = new Set<string>();
export const accessCacheKey = (server: string, vaultId: string, userId: string) => `${server}\u0000${vaultId}\u0000${userId}`;

// The vault registry knows which server id is which path; the composition root
// hands in its resolver at start-up. Until a registry answers, notes resolve by
// document id and tree nodes by any server id they carry.
export type PathResolver = (resourceType: string, resourceId: string) => string | null | undefined;
let serverPaths: PathResolver | null = null;
export const provideServerPaths = (fn: PathResolver) => void (serverPaths = fn);

const timers = { set: (fn: () => void, ms: number) => setTimeout(fn, ms), clear: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>) };

export function collabActions(set: Set, get: Get): CollabSlots {
  const api = () => sessionManager().api;
  const org = () => get().session?.activeOrganizationId ?? null;
  // the vault routes take the server's vault id, which is not the organisation's
  const vaultOf = (o: string) => coordinator().serverVaultId?.() ?? o;
  const syncing = () => get().syncEnabled && !!org();

  // Paths by server id: folders and files from the tree nodes, notes from their document ids.
  const pathOf = (type: string, id: string): string | null => {
    const known = serverPaths?.(type, id);
    if (known) return known;
    const t = Object.values(get().titles).find((x) => x.id === id);
    if (t) return t.path;
    const walk = (nodes: unknown[]): string | null => {
      for (const n of nodes as Json[]) {
        if (n && (n.serverId === id || n.folderId === id || n.fileId === id) && typeof n.path === 'string') return n.path;
        if (Array.isArray(n?.children)) {
          const hit = walk(n.children as unknown[]);
          if (hit) return hit;
        }
      }
      return null;
    };
    return walk(get().tree as unknown[]);
  };
  const allPaths = () => {
    const out = new Set(Object.keys(get().titles));
    const walk = (nodes: unknown[]) => {
      for (const n of nodes as Json[]) {
        if (typeof n?.path === 'string') out.add(n.path);
        if (Array.isArray(n?.children)) walk(n.children as unknown[]);
      }
    };
    walk(get().tree as unknown[]);
    return [...out];
  };

  let appearanceOrg: string | null = null;
  const saver = new VaultAppearanceSaver({
    current: () => get().vaultAppearance,
    show: (next) => set({ vaultAppearance: next }),
    send: async (patch) => {
      const o = appearanceOrg;
      if (!o) return null;
      const d = await api().patchVaultAppearance(o, patch);
      return o === org() ? readVaultSettings(d.settings) : null;
    },
    failed: (text) => showNotice(text, 'error'),
  }, timers);

  return {
    memberJoined: null,
    locks: [], denies: [], lifts: [], lockMap: new Map(),
    versionPanelDocId: null, noteVersions: null, versionPreview: null,
    checkpoints: null, listErrors: {}, vaultAppearance: null, rightPanel: null,

    openRightPanel(tab) {
      const t = tab ?? storedTab();
      try { localStorage.setItem(TAB_KEY, t); } catch { /* the tab is only a convenience */ }
      set({ rightPanel: { tab: t } });
      if (t !== 'versions') get().closeVersionPanel();
    },
    closeRightPanel() {
      set({ rightPanel: null });
      get().closeVersionPanel();
    },

    async refreshLocks() {
      const o = org();
      if (!syncing() || !o) {
        set({ locks: [], denies: [], lifts: [], lockMap: new Map() });
        return;
      }
      const raw = await api().listVaultLocks(vaultOf(o));
      if (org() !== o) return;
      const lists = readLockLists(listField(raw, 'locks', 'shares', 'items'));
      const lockMap = buildLockMap({ ...lists, paths: allPaths(), pathOf, userId: typeof get().session?.user?.id === 'string' ? (get().session!.user.id as string) : null, orgId: o });
      set((s) => ({ locks: lists.locks, denies: lists.denies, lifts: lists.lifts, lockMap, listErrors: { ...s.listErrors, locks: lists.skipped } }));
    },
    async createLock(resourceType, resourceId, userId) {
      const o = org();
      if (!o) return;
      await api().createShare({
        resourceType, resourceId, permission: 'locked',
        principalType: userId ? 'user' : 'organization', principalId: userId ?? o,
      });
      await get().refreshLocks();
    },
    async removeLock(shareId) {
      await api().revokeShare(shareId);
      await get().refreshLocks();
    },
    locksAt: (path) => get().locks.filter((s) => s.resourceType !== 'vault' && pathOf(s.resourceType, s.resourceId) === path),

    async openVersionPanel(docId) {
      set({ versionPanelDocId: docId, noteVersions: null, versionPreview: null });
      if (!get().syncEnabled) {
        set({ noteVersions: [] });
        return;
      }
      try {
        const raw = await api().listNoteVersions(docId);
        if (get().versionPanelDocId !== docId) return;
        const { items, skipped } = readList(listField(raw, 'versions', 'items'), readVersion);
        set((s) => ({ noteVersions: items, listErrors: { ...s.listErrors, versions: skipped } }));
      } catch (err) {
        console.warn('[versions] list failed', err);
        if (get().versionPanelDocId === docId) set({ noteVersions: [] });
      }
    },
    closeVersionPanel: () => set({ versionPanelDocId: null, noteVersions: null, versionPreview: null }),
    async previewVersion(versionId) {
      const docId = get().versionPanelDocId;
      if (!docId) return;
      try {
        const d = (await api().getNoteVersion(docId, versionId)) as Json;
        if (get().versionPanelDocId !== docId) return;
        const content = typeof d?.content === 'string' ? d.content : typeof (d?.version as Json)?.content === 'string' ? ((d.version as Json).content as string) : '';
        set({ versionPreview: { versionId, content } });
      } catch (err) {
        console.warn('[versions] preview failed', err);
        if (get().versionPreview?.versionId === versionId) set({ versionPreview: null });
      }
    },
    clearVersionPreview: () => set({ versionPreview: null }),
    async revertToVersion(versionId) {
      const docId = get().versionPanelDocId;
      if (!docId) throw new Error('No note is open.');
      set({ versionPreview: null });
      await api().revertNoteToVersion(docId, versionId);
      try {
        const raw = await api().listNoteVersions(docId);
        if (get().versionPanelDocId === docId) set({ noteVersions: readList(listField(raw, 'versions', 'items'), readVersion).items });
      } catch (err) {
        console.warn('[versions] refresh after revert failed', err);
      }
    },

    async refreshCheckpoints() {
      const o = org();
      if (!syncing() || !o) {
        set({ checkpoints: [] });
        return;
      }
      try {
        const raw = await api().listCheckpoints(vaultOf(o));
        if (org() !== o) return;
        const { items, skipped } = readList(listField(raw, 'checkpoints', 'items'), readCheckpoint);
        set((s) => ({ checkpoints: items, listErrors: { ...s.listErrors, checkpoints: skipped } }));
      } catch {
        set({ checkpoints: [] });
      }
    },
    async createCheckpoint(label) {
      const o = org();
      if (!o) return;
      await api().createCheckpoint(vaultOf(o), label.trim() ? label.trim() : undefined);
      await get().refreshCheckpoints();
    },
    async deleteCheckpoint(id) {
      const o = org();
      if (!o) return;
      await api().deleteCheckpoint(vaultOf(o), id);
      await get().refreshCheckpoints();
    },
    async revertVaultToCheckpoint(id) {
      const o = org();
      if (!o) return {};
      const d = (await api().revertToCheckpoint(vaultOf(o), id)) as Json;
      await Promise.all([get().refreshTree(), get().refreshTitles(), get().refreshCheckpoints()]);
      return d ?? {};
    },

    async inviteMember(email, role, access) {
      const o = org();
      if (!o) return [];
      const body: Json = { emails: [email], role };
      if (access) body.access = access;
      const d = (await api().inviteMany(o, body)) as Json;
      await get().refreshVault({ rosterInBackground: true }).catch(() => {});
      return (listField(d, 'results', 'invitations') as unknown[]).filter((r): r is Json => !!r && typeof r === 'object');
    },
    async removeMember(userId) {
      const o = org();
      if (!o) return;
      await api().removeMember(o, userId);
      await get().refreshVault({ rosterInBackground: true }).catch(() => {});
    },
    async updateMemberRole(userId, role) {
      const o = org();
      if (!o) return;
      await api().updateMemberRole(o, userId, role);
      await get().refreshVault({ rosterInBackground: true }).catch(() => {});
    },
    celebrateMemberJoined(name) {
      const joined = { name: Array.from(name.trim() || 'A new teammate').slice(0, 64).join(''), at: Date.now() };
      set({ memberJoined: joined });
      // the celebration is a moment, not a banner that stays
      setTimeout(() => get().memberJoined === joined && set({ memberJoined: null }), MEMBER_JOINED_MS);
    },
    dismissMemberJoined: () => set({ memberJoined: null }),

    async loadVaultAppearance(orgId) {
      appearanceOrg = orgId;
      const d = await api().getVaultAppearance(orgId);
      if (appearanceOrg === orgId) set({ vaultAppearance: readVaultSettings(d.settings) });
    },
    saveVaultAppearance(orgId, patch) {
      appearanceOrg = orgId;
      saver.change(patch);
    },
    flushVaultAppearance: () => saver.flushNow(),
    receiveVaultAppearance(settings) {
      set({ vaultAppearance: settings == null ? null : parseVaultAppearance(settings) });
    },

    async loadAccessBoard(userId, opts = {}) {
      const o = org();
      if (!o) return null;
      const server = get().serverUrl ?? '';
      // The signed-in user is part of the key, so another account never reads this one's cache.
      const me = typeof get().session?.user?.id === 'string' ? (get().session!.user.id as string) : '';
      const key = accessCacheKey(server, o, userId) + `\u0000${me}`;
      const cached = accessBoardCache.get(key);
      if (cached && !opts.fresh) return cached;
      let data: AccessBoardData | null = null;
      if (!serversWithoutBoard.has(server)) {
        const b = await api().getAccessBoard(vaultOf(o), userId);
        if (b) {
          const { modes } = decodeBoardModes({ folders: b.folders, notes: b.notes, files: b.files, modes: b.modes });
          data = { folders: b.folders, notes: b.notes, files: b.files, modes: new Map(modes), complete: b.complete === true };
        } else serversWithoutBoard.add(server);
      }
      if (!data) {
        const t = await api().listAccessTree(vaultOf(o));
        data = { ...t, modes: new Map(), complete: false };
      }
      accessBoardCache.set(key, data);
      return data;
    },
    clearAccessBoardCaches() {
      accessBoardCache.clear();
      serversWithoutBoard.clear();
    },

    async setVaultHome(path) {
      const o = org();
      if (!o || !syncing()) throw new Error('A synced vault is required');
      let docId: string | null = null;
      if (path !== null) {
        docId = get().titles[path]?.id ?? null;
        if (!docId) throw new Error(`${path} is not in this vault's index yet.`);
      }
      const d = await api().patchVaultAppearance(o, { homeDocId: docId });
      if (org() === o) set({ vaultAppearance: readVaultSettings(d.settings) ?? { ...get().vaultAppearance, homeDocId: docId } });
    },
    async toggleVaultPin(pin) {
      const o = org();
      if (!o || !syncing()) throw new Error('A synced vault is required');
      const before = get().vaultAppearance;
      const pins = before?.pinnedItems ?? [];
      const had = pins.some((p) => pinKey(p) === pinKey(pin));
      // Shown at once; the server's answer (or the old list on failure) follows.
      set({ vaultAppearance: { ...before, pinnedItems: had ? pins.filter((p) => pinKey(p) !== pinKey(pin)) : [...pins, pin] } });
      try {
        const settings = readVaultSettings((await api().toggleVaultPin(o, pin)).settings);
        if (org() === o && settings) set({ vaultAppearance: settings });
      } catch (err) {
        if (org() === o) set({ vaultAppearance: before });
        throw err;
      }
    },

    async openNoteLink(url) {
      const link = parseNoteLink(url);
      if (!link) return;
      const st = get();
      if (st.authStatus !== 'signed-in') {
        rememberNoteLink(url);
        if (st.authStatus === 'signed-out') {
          set({ authPrompt: 'note-link' });
          showNotice('Sign in to open this shared note — it will open right after you sign in', 'info');
        }
        return;
      }
      const known = () => get().organizations.some((o) => o.id === link.orgId);
      if (!known()) await get().refreshVault().catch(() => {});
      if (!known()) {
        showNotice("That note is in a vault you don't have access to", 'error');
        return;
      }
      if (org() !== link.orgId) await get().setActiveOrganization(link.orgId);
      const pending = get().pendingVaultFolder;
      if (pending && pending.orgId === link.orgId) {
        rememberNoteLink(url);
        showNotice(`Choose a folder for “${pending.orgName}” — the shared note will open once it's set`, 'info');
        return;
      }
      const name = get().organizations.find((o) => o.id === link.orgId)?.name ?? '';
      const started = Date.now();
      let told = false;
      const busy = () => !!get().switchingVault;
      for (;;) {
        const t = Object.values(get().titles).find((x) => x.id === link.docId);
        if (t) {
          set({ settingsRequest: null });
          await get().openNoteByPath(t.path);
          return;
        }
        const waited = Date.now() - started;
        if (waited >= (busy() ? 90_000 : 20_000)) break;
        if (!told && waited >= 1_000) {
          told = true;
          showNotice(`Opening shared note — syncing “${name}”…`, 'info');
        }
        await new Promise((r) => setTimeout(r, 300));
        await get().refreshTitles();
      }
      const s = get().syncStatus;
      showNotice(
        get().syncEnabled && (s === 'offline' || s === 'connecting' || s === 'error')
          ? "Couldn't reach the server to fetch that note — check your connection and open the link again"
          : "Couldn't open that note — you may not have access to it",
        'error',
      );
    },
  };
}
