// The one global state container of the page: the open vault, its tree,
// tabs and note titles, plus the slots the sync side fills in later.
import { create } from 'zustand';
import * as cmd from '../ipc';
import type { NoteTitle, TreeNode, VaultInfo, Backlink, TagCount } from '../ipc';
import { scopes, reconcileReport, showNotice, coordinator, noteBridges, isNotePath } from '../sync';
import { vaultSync } from './syncStart';
import { vaultActions } from './vaultActions';
import { noteActions } from './noteActions';
import { editorActions, type EditorSlots } from './editorActions';
import { appearanceActions, watchAppearance, type AppearanceSlots } from './appearanceActions';
import { homeActions, type HomeSlots } from './homeActions';
import { waitSyncDecided } from './account/context';
import { authActions, type AuthSlots } from './account/auth';
import { invitationActions, type InvitationSlots } from './account/invitations';
import { orgVaultActions, type OrgVaultSlots } from './account/vaults';
import { membershipActions, type MembershipSlots } from './account/membership';
import { accountViewActions, type AccountViewSlots } from './account/views';
import { treeRegistry } from '../files';
import { collabActions, watchMemberColors, type CollabSlots } from './collabActions';
import { reviewActions, type ReviewSlots } from './reviewActions';
import { voiceActions, type VoiceSlots } from './voiceActions';
import { syncActions, type SyncSlots } from './syncActions';
import { beginNoteSwitch, opensInEditor, settleNoteSwitch, whenHeld } from './pendingKeys';
import { readNoteToOpen } from '../bridge';

export interface RemovedNote {
  path: string;
  hadDocId: boolean;
}

export interface StructureNotice {
  rootMissing: boolean;
  closedAppChanges: boolean;
  pendingDelete?: { count: number } | null;
}
export interface PendingVaultFolder {
  orgId: string;
  orgName: string;
  previousOrgId: string | null;
  reason: { text: string; path: string; missing?: boolean; documentsDenied?: boolean } | null;
  seedIfEmpty?: boolean;
}

export type ViewMode = 'quill' | 'tarnel';

export interface AppState extends EditorSlots, AppearanceSlots, HomeSlots, AuthSlots, InvitationSlots, OrgVaultSlots, MembershipSlots, AccountViewSlots, CollabSlots, ReviewSlots, VoiceSlots, SyncSlots {
  vault: VaultInfo | null;
  booting: boolean;
  switchingVault: { name: string; orgId?: string } | null;
  openFolderIsSynced: boolean;
  recentsVersion: number;
  tree: TreeNode[];
  titles: Record<string, NoteTitle>;
  openTabs: string[];
  openNotePath: string | null;
  openNoteText: string | null;
  openingPath: string | null;
  /** A note-named file that is not text: it opens as a file card, not in the editor. */
  notTextPath: string | null;
  removedNote: RemovedNote | null;
  backlinks: Backlink[];
  // Slots of the sync side; stay empty for local vaults.
  authStatus: 'unknown' | 'signed-out' | 'signed-in';
  authPrompt: string | null;
  organizations: { id: string; name: string; role?: string; logo?: string | null; slug?: string; createdAt?: string }[];
  landingVault: boolean;
  syncStatus: string;
  // Banner and prompt slots: the vault folder's state and a folder the user must choose.
  structureNotice: StructureNotice;
  pendingVaultFolder: PendingVaultFolder | null;
  applyStructureNotice(patch: Partial<StructureNotice>): void;
  dismissClosedAppChanges(): void;
  unsyncedNotePaths(): string[];

  setBooting(v: boolean): void;
  setVault(v: VaultInfo | null): void;
  refreshTree(folders?: string[] | 'all'): Promise<void>;
  refreshTitles(paths?: string[]): Promise<void>;
  refreshBacklinks(): Promise<void>;
  openNoteByPath(path: string): Promise<void>;
  createNoteIn(parent: string): Promise<string | null>;
  closeTab(path: string): void;
  closeOtherTabs(path: string): void;
  closeTabsToRight(path: string): void;
  closeAllTabs(): void;
  markNoteRemoved(path: string, hadDocId: boolean): void;
  openLocalVault(path: string): Promise<VaultInfo>;
  adoptOpenedVault(info: VaultInfo, opts?: { resync?: boolean; seed?: boolean }): Promise<void>;
  /** A vault opened at start-up shows as synced once its folder's stamp says so. */
  readOpenFolderStamp(info: VaultInfo): Promise<void>;
  closeLocalVault(): Promise<void>;
  removeLocalVault(path: string): Promise<void>;
  deleteLocalVault(path: string): Promise<void>;
  seedLocalVaultIfEmpty(): Promise<boolean>;
  openWelcomeIfPresent(): Promise<void>;
  tags: TagCount[];
  rootFrozen: boolean;
  /** What the window shows: the notes or the agent workspace. Not kept across starts. */
  viewMode: ViewMode;
  setViewMode(next: ViewMode): void;
  closeNote(): void;
  pruneTabs(paths: string[]): void;
  remapTabs(from: string, to: string): void;
  followNoteRename(from: string, to: string): void;
  /** Opens the note closed for its move at `to`, where it was at `from`. */
  reopenMoved(from: string, to: string): void;
  refreshTags(): Promise<void>;
  setRootFrozen(on: boolean): void;
}

function sameVault(a: VaultInfo | null, b: VaultInfo | null) {
  return !!a && !!b && a.path === b.path && a.epoch === b.epoch;
}

const SYNC_DECISION_WAIT_MS = 3_000;
/** Longest wait of a large note's text for the editor opened from its stored document. */
const HELD_WAIT_MS = 5_000;
const isTextNote = (p: string) => /\.(md|markdown|mdx|txt)$/i.test(p);
const registerFailedShown = new Set<string>();
/** A note opened in a synced vault is registered, so it syncs from its first edit. */
async function registerOpenedNote(path: string, t: { id: string; title: string } | null, status: string) {
  if (!t || !treeRegistry().synced()) return;
  try {
    await treeRegistry().registerNote(path, t.title || path.slice(path.lastIndexOf('/') + 1), t.id);
  } catch (e) {
    console.warn('[sync] registerNote failed', e);
    coordinator().handleRegistryChanged?.('register-failed');
    if (status === 'synced' && !registerFailedShown.has(path)) {
      registerFailedShown.add(path);
      showNotice(`"${t.title || path}" couldn't be registered for sync — ${cmd.errorText(e)}. It's saved on this device and will be retried.`, 'error');
    }
  }
}

export const useAppStore = create<AppState>()((set, get) => ({
  vault: null,
  booting: true,
  switchingVault: null,
  openFolderIsSynced: false,
  recentsVersion: 0,
  tree: [],
  titles: {},
  openTabs: [],
  openNotePath: null,
  openNoteText: null,
  openingPath: null,
  notTextPath: null,
  removedNote: null,
  backlinks: [],
  authStatus: 'unknown',
  authPrompt: null,
  organizations: [],
  landingVault: false,
  syncStatus: 'local only',
  tags: [],
  rootFrozen: false,
  // every start opens the agent workspace
  viewMode: 'tarnel',
  structureNotice: { rootMissing: false, closedAppChanges: false },
  pendingVaultFolder: null,
  applyStructureNotice: (patch) => set((s) => ({ structureNotice: { ...s.structureNotice, ...patch } })),
  setViewMode: (viewMode) => set({ viewMode }),
  dismissClosedAppChanges: () => set((s) => ({ structureNotice: { ...s.structureNotice, closedAppChanges: false } })),
  unsyncedNotePaths: () => coordinator().unsyncedNotePaths?.() ?? [],

  setBooting: (booting) => set({ booting }),

  setVault(v) {
    const prev = get().vault;
    if (v && sameVault(prev, v)) {
      set({ vault: v });
      return;
    }
    if (v) scopes.begin('', v.path, v.epoch);
    else scopes.end();
    reconcileReport.vaultChanged();
    vaultSync().stop();
    get().resetSyncState();
    set({
      vault: v, tree: [], titles: {}, openTabs: [], openNotePath: null, openNoteText: null, removedNote: null,
      backlinks: [], openFolderIsSynced: false, tags: [], rootFrozen: false, structureNotice: { rootMissing: false, closedAppChanges: false },
      virtualTabs: [], activeVirtualTab: null, reviewResolved: new Map(),
    });
  },

  async refreshTree() {
    const v = get().vault;
    if (!v) return;
    try {
      const nodes = await cmd.listChildren('', v.epoch);
      if (sameVault(get().vault, v)) set({ tree: nodes });
    } catch (err) {
      if (!cmd.isVaultMismatch(err)) console.warn('[tree] refresh failed', cmd.errorText(err));
    }
  },

  async refreshTitles() {
    const v = get().vault;
    if (!v) return;
    try {
      const list = await cmd.listNoteTitles(v.epoch);
      if (!sameVault(get().vault, v)) return;
      const titles: Record<string, NoteTitle> = {};
      for (const t of list) titles[t.path] = t;
      set({ titles });
    } catch (err) {
      if (!cmd.isVaultMismatch(err)) console.warn('[titles] refresh failed', cmd.errorText(err));
    }
  },

  async refreshBacklinks() {
    const { openNotePath, titles, vault } = get();
    const id = openNotePath ? titles[openNotePath]?.id : undefined;
    if (!id) {
      set({ backlinks: [] });
      return;
    }
    const list = await cmd.getBacklinks(id).catch(() => [] as Backlink[]);
    if (sameVault(get().vault, vault) && get().openNotePath === openNotePath) set({ backlinks: list });
  },

  async openNoteByPath(path) {
    const v = get().vault;
    if (!v) return;
    // Keys typed from now on belong to this note, whatever has the focus until its editor is up.
    beginNoteSwitch(path);
    const bridges = noteBridges();
    // What the note's editor loads first comes in beside its text, once its size is known; not for a
    // note that may sync, which opens once its document's writers settled.
    const docId = get().titles[path]?.id;
    const loadsAhead = !!docId && opensInEditor(path, true) && !get().syncEnabled && !(coordinator().willSync?.(path) ?? false);
    // Whether the note's document is stored, once its file's size has started that load.
    let holdsState!: (held: Promise<boolean> | boolean) => void;
    const stored = new Promise<boolean>((ok) => (holdsState = ok));
    // A large note opened from its stored document reads its text once its editor is up: the two
    // large answers at once would each hold the other up. A note without a disk base has no stored
    // document either (its first opening stores both), and its text is read at once.
    const ahead = loadsAhead
      ? async (large: boolean) => {
          const loaded = bridges.loadAhead(docId!, large ? 'large' : undefined);
          holdsState(loaded?.stored ?? false);
          if (large && loaded && (await loaded.based) && (await loaded.stored)) await whenHeld(path, HELD_WAIT_MS);
        }
      : undefined;
    const flushed = bridges.flush();
    // The text is read meanwhile, and while the note left is saved (the open note itself after its save).
    // Files that are not notes open in a preview, which reads them itself.
    const read = () => (isNotePath(path) ? readNoteToOpen(path, v.epoch, ahead) : Promise.resolve(''));
    const reading = path === get().openNotePath ? flushed.then(read, read) : read();
    reading.catch(() => {});
    set((s) => ({
      openingPath: path, removedNote: null, activeVirtualTab: null,
      openTabs: s.openTabs.includes(path) ? s.openTabs : [...s.openTabs, path],
    }));
    try {
      await flushed;
    } catch (err) {
      // As before the open began; the flush's failure is the caller's.
      if (get().openingPath === path) set({ openingPath: null });
      settleNoteSwitch(path, false);
      throw err;
    }
    // Opened before sync is decided, a synced note would be filled from its file and then get the server's copy too.
    if (!get().syncEnabled && get().authStatus !== 'signed-out' && !(await waitSyncDecided(SYNC_DECISION_WAIT_MS)))
      console.warn(`[sync] opening ${path} before sync was decided`);
    if (!sameVault(get().vault, v) || get().openingPath !== path) return;
    if (get().syncEnabled && isTextNote(path)) await registerOpenedNote(path, get().titles[path] ?? null, get().syncStatus);
    if (!sameVault(get().vault, v) || get().openingPath !== path) return;
    // A note with a stored document opens from it as soon as that is in, when it comes before the text:
    // the editor needs nothing else, and the text comes on for the bridge's first merge and for what
    // it tells of the file.
    let early = false;
    if (loadsAhead && (await Promise.race([stored, reading.then(() => false, () => false)]))) {
      if (!sameVault(get().vault, v) || get().openingPath !== path) return settleNoteSwitch(path, false);
      set({ openNotePath: path, openNoteText: null, openingPath: null, notTextPath: null });
      settleNoteSwitch(path, true);
      void get().refreshBacklinks();
      early = true;
    }
    // Still this opening's note: being opened, or (opened early) open.
    const ours = () => sameVault(get().vault, v) && (early ? get().openNotePath === path : get().openingPath === path);
    try {
      const text = await reading;
      if (!ours()) return settleNoteSwitch(path, false);
      if (early) return set({ openNoteText: text });
      set({ openNotePath: path, openNoteText: text, openingPath: null, notTextPath: null });
      settleNoteSwitch(path, opensInEditor(path, !!get().titles[path]?.id));
      void get().refreshBacklinks();
    } catch (err) {
      settleNoteSwitch(path, false);
      if (cmd.isNotText(err)) {
        // Binary bytes under a note's name: shown as a file, not an error.
        if (ours()) set({ openNotePath: path, openNoteText: null, openingPath: null, notTextPath: path, backlinks: [] });
        return;
      }
      // A note opened from its stored document whose file cannot be read is closed again.
      if (early && ours()) set({ openNotePath: null, openNoteText: null, backlinks: [] });
      if (get().openingPath === path) set({ openingPath: null });
      if (!cmd.isVaultMismatch(err)) showNotice(`Couldn't open ${path}: ${cmd.errorText(err)}`, 'error');
    }
  },

  async createNoteIn(parent) {
    const v = get().vault;
    if (!v) return null;
    if (!parent && get().rootFrozen) {
      showNotice("This vault's root is frozen — create this inside a folder instead.", 'error');
      return null;
    }
    let lastErr: unknown = null;
    beginNoteSwitch(null);
    for (let i = 0; i < 50; i++) {
      const name = i === 0 ? 'Untitled' : `Untitled ${i}`;
      try {
        const path = await cmd.createNote(parent, name);
        if (!sameVault(get().vault, v)) break;
        // The editor binds a note by its document id, which comes with the titles.
        await get().refreshTree();
        await get().refreshTitles();
        await get().openNoteByPath(path);
        return path;
      } catch (err) {
        lastErr = err;
        if (cmd.isVaultMismatch(err) || !/exists/i.test(cmd.errorText(err))) break;
      }
    }
    settleNoteSwitch(null, false);
    if (!sameVault(get().vault, v) || cmd.isVaultMismatch(lastErr)) return null;
    showNotice(`Couldn't create a note: ${cmd.errorText(lastErr)}`, 'error');
    return null;
  },

  closeTab(path) {
    const s = get();
    const tabs = s.openTabs.filter((p) => p !== path);
    if (s.openNotePath !== path) {
      set({ openTabs: tabs });
      return;
    }
    const at = s.openTabs.indexOf(path);
    const next = tabs[Math.min(at, tabs.length - 1)] ?? null;
    set({ openTabs: tabs, openNotePath: null, openNoteText: null, removedNote: null, backlinks: [] });
    if (next) void get().openNoteByPath(next);
  },
  closeOtherTabs(path) {
    set({ openTabs: get().openTabs.filter((p) => p === path) });
    if (get().openNotePath !== path) void get().openNoteByPath(path);
  },
  closeTabsToRight(path) {
    const tabs = get().openTabs;
    const keep = tabs.slice(0, tabs.indexOf(path) + 1);
    set({ openTabs: keep });
    const open = get().openNotePath;
    if (open && !keep.includes(open)) void get().openNoteByPath(path);
  },
  closeAllTabs: () => set({ openTabs: [], openNotePath: null, openNoteText: null, removedNote: null, backlinks: [] }),

  markNoteRemoved(path, hadDocId) {
    if (get().openNotePath === path) set({ removedNote: { path, hadDocId } });
  },

  // Vault binding, local vaults only.
  ...vaultActions(set, get),
  ...noteActions(set, get),
  ...editorActions(set),
  ...appearanceActions(set, get),
  ...homeActions(set, get),
  ...authActions(set, get),
  ...invitationActions(set, get),
  ...orgVaultActions(set, get),
  ...membershipActions(set, get),
  ...accountViewActions(set),
  ...collabActions(set, get),
  ...reviewActions(set, get),
  ...voiceActions(set, get),
  ...syncActions(set, get),
}));

if (typeof document !== 'undefined') watchAppearance(useAppStore);
watchMemberColors(useAppStore);
