// The application store's actions on local vaults, their per-vault
// preferences (pins, Home, item colours) and the starter set.
import * as cmd from '../ipc/commands';
import type { VaultInfo } from '../ipc/types';
import { setCoordinator } from '../sync/coordinator';
import { noteBridges } from '../sync/noteBridge';
import { showNotice } from '../sync/notices';
import { isEmptyTree, WELCOME_PATH, writeStarterContent } from '../sync/starter';
import {
  adoptVaultColors, isDocId, markColorsAdopted, PALETTE, readColorsAdopted, readHomeDocId, readItemColors, readPins,
  togglePin as togglePinIn, writeHomeDocId, writeItemColors, writePins, type Pin,
} from '../sync/appearance';
import { readKey, writeKey } from './preferences';
import type { AppState } from './appStore';

type Set = (partial: Partial<AppState> | ((s: AppState) => Partial<AppState>)) => void;
type Get = () => AppState;

export interface VaultPrefs {
  personalPins: Pin[];
  personalHomeDocId: string | null;
  itemColors: Record<string, string>;
}
export const vaultPrefs = (path: string | null | undefined): VaultPrefs =>
  path
    ? { personalPins: readPins(path), personalHomeDocId: readHomeDocId(path), itemColors: readItemColors(path) }
    : { personalPins: [], personalHomeDocId: null, itemColors: {} };

const AUTO_COLORS = 'context.automaticItemColors:';
export const readAutomaticItemColors = (user = 'local') => readKey(AUTO_COLORS + user) !== 'off';

// Sends explicit colours to the team; the sync side sets it while a vault syncs.
type ColorSender = (colors: Record<string, string | null>) => Promise<void>;
let teamColorSender: ColorSender | null = null;
export function setTeamColorSender(s: ColorSender | null) {
  teamColorSender = s;
}

// A folder path belongs to at most one organisation; deleting it drops the binding.
export function unbindVaultFolder(path: string): void {
  const raw = readKey('context.orgVaults');
  if (raw === null) return;
  try {
    const map = JSON.parse(raw);
    if (!map || typeof map !== 'object' || Array.isArray(map)) return;
    const kept = Object.fromEntries(Object.entries(map).filter(([, p]) => p !== path));
    if (Object.keys(kept).length !== Object.keys(map).length) writeKey('context.orgVaults', JSON.stringify(kept));
  } catch {
    /* an unreadable map has nothing to unbind */
  }
}

const folderName = (path: string) => path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;
const isCurrent = (get: Get, v: VaultInfo) => {
  const now = get().vault;
  return !!now && now.path === v.path && now.epoch === v.epoch;
};
const PALETTE_IDS = new Set(PALETTE.map((p) => p.id));
let switchCounter = 0;

export function vaultActions(set: Set, get: Get) {
  const syncOff = () => setCoordinator(null);

  // A local vault whose tree is empty gets the starter set, then its welcome note.
  const seedIfEmpty = async (): Promise<'skipped' | 'seeded' | 'failed'> => {
    const v = get().vault;
    if (!v || get().openFolderIsSynced) return 'skipped';
    let children: unknown[];
    try {
      children = await cmd.listChildren('', v.epoch);
    } catch (err) {
      if (!cmd.isVaultMismatch(err)) console.warn('[seed] could not list the vault', cmd.errorText(err));
      return 'skipped';
    }
    if (!isCurrent(get, v) || !isEmptyTree(children)) return 'skipped';
    const welcome = await writeStarterContent(v.epoch);
    if (!isCurrent(get, v)) return 'failed';
    await get().refreshTree();
    await get().refreshTitles();
    if (welcome && isCurrent(get, v)) await get().openNoteByPath(welcome);
    return welcome ? 'seeded' : 'failed';
  };

  return {
    async openLocalVault(path: string): Promise<VaultInfo> {
      const token = ++switchCounter;
      set({ switchingVault: { name: folderName(path) } });
      try {
        syncOff();
        const info = await cmd.openVault(path);
        await get().adoptOpenedVault(info);
        return info;
      } finally {
        if (token === switchCounter) set({ switchingVault: null });
      }
    },

    async adoptOpenedVault(info: VaultInfo, opts?: { resync?: boolean; seed?: boolean }): Promise<void> {
      syncOff();
      get().setVault(info);
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
      const stamp = await cmd.peekVaultStamp(info.path);
      if (!isCurrent(get, info)) return;
      const synced = !!stamp?.organizationId;
      set({ openFolderIsSynced: synced });
      await get().refreshTree();
      await get().refreshTitles();
      if (!isCurrent(get, info)) return;
      // A seeding that failed halfway opens nothing.
      if (opts?.seed && !synced && !opts.resync && (await seedIfEmpty()) !== 'skipped') return;
      if (isCurrent(get, info) && !get().openNotePath && !get().openingPath) await get().openWelcomeIfPresent();
    },

    seedLocalVaultIfEmpty: async () => (await seedIfEmpty()) === 'seeded',

    async openWelcomeIfPresent(): Promise<void> {
      const v = get().vault;
      if (!v || get().openNotePath) return;
      const present = await cmd.noteExists(WELCOME_PATH, v.epoch).catch(() => false);
      if (present && isCurrent(get, v) && !get().openNotePath && !get().openingPath) await get().openNoteByPath(WELCOME_PATH);
    },

    async closeLocalVault(): Promise<void> {
      await noteBridges().flush();
      syncOff();
      get().setVault(null);
      await cmd.clearLastVault();
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
    },

    async removeLocalVault(path: string): Promise<void> {
      await cmd.removeRecentVault(path).catch(() => null);
      if (get().vault?.path === path && !get().openFolderIsSynced) await get().closeLocalVault();
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
    },

    async deleteLocalVault(path: string): Promise<void> {
      if (get().vault?.path === path) await get().closeLocalVault();
      await cmd.deleteVault(path);
      unbindVaultFolder(path);
      set((s) => ({ recentsVersion: s.recentsVersion + 1 }));
    },

    // Explicit colours: kept locally, and sent to the team while the vault syncs.
    setItemColor(path: string, color: string | null): void {
      const v = get().vault;
      if (!v) return;
      const next = { ...get().itemColors };
      if (color && PALETTE_IDS.has(color)) next[path] = color;
      else delete next[path];
      set({ itemColors: next });
      writeItemColors(v.path, next);
      const send = teamColorSender;
      if (send) send({ [path]: color && PALETTE_IDS.has(color) ? color : null }).catch(() => showNotice("Couldn't save that color for the team", 'error'));
    },

    // The server's colours; the first time for a vault, local colours it lacks are kept and offered.
    applyVaultColors(colors: Record<string, unknown>): void {
      const v = get().vault;
      if (!v) return;
      const adopted = readColorsAdopted(v.path);
      const { colors: next, offer } = adoptVaultColors(get().itemColors, colors, adopted);
      if (!adopted) {
        const send = teamColorSender;
        if (send && Object.keys(offer).length) send(offer).catch(() => showNotice("Couldn't save that color for the team", 'error'));
        markColorsAdopted(v.path);
      }
      set({ itemColors: next });
      writeItemColors(v.path, next);
    },

    setAutomaticItemColors(on: boolean): void {
      writeKey(AUTO_COLORS + 'local', on ? 'on' : 'off');
      set({ automaticItemColors: on });
    },

    // Personal pins and Home; the shared ones need a synced vault.
    togglePin(path: string, isFolder: boolean, scope: 'personal' | 'vault' = 'personal'): void {
      const v = get().vault;
      if (!v) return;
      if (scope === 'vault') throw new Error('A synced vault is required');
      const docId = get().titles[path]?.id;
      let pin: Pin;
      if (isFolder) pin = { kind: 'folder', path };
      else if (isDocId(docId)) pin = { kind: 'note', docId };
      else return;
      const next = togglePinIn(get().personalPins, pin);
      set({ personalPins: next });
      writePins(v.path, next);
    },

    setHome(path: string | null, scope: 'personal' | 'vault' = 'personal'): void {
      const v = get().vault;
      if (!v) return;
      if (scope === 'vault') throw new Error('A synced vault is required');
      const id = path ? get().titles[path]?.id ?? null : null;
      if (path && !isDocId(id)) return;
      set({ personalHomeDocId: id });
      writeHomeDocId(v.path, id);
    },
  };
}
