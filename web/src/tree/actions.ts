// The tree's file operations. Every change goes through a back-end command;
// the registry hears of it afterwards, and tree preferences follow only what happened.
import * as cmd from '../ipc';
import { beginNoteSwitch, cancelNoteSwitch, useAppStore } from '../store';
import { noteBridges } from '../bridge';
import { showNotice, embedMarkdownFor, fileTypeOf, isNotePath, isOpenable, maxBytesFor } from '../sync';
import { treeRegistry, type TreeRegistry } from '../files';
import { useTreeStore, childrenOf } from './treeStore';
import { baseName, dropFromMap, dropFromOrder, isAtOrUnder, joinPath, orderAfterDrop, parentOf, rekeyMap, rekeyOrder } from './order';
import {
  attachmentExt, deepestFirst, FROZEN_CREATE, FROZEN_DROP, deleteFailureText, formatSize, groupsByDepth, importedText, NEW_FOLDER_ATTEMPTS, newFolderName,
  renameTarget, type DeleteFailure,
} from './names';
import { renameFolderInPins } from './colors';

const vault = () => useAppStore.getState().vault;
const epochOf = () => vault()?.epoch ?? null;

export async function refreshAll() {
  const s = useAppStore.getState();
  await s.refreshTree();
  await useTreeStore.getState().reloadLoaded();
  await s.refreshTitles();
}

// Open tabs and the open note follow a rename or move.
const followPath = (from: string, to: string) => useAppStore.getState().followNoteRename(from, to);
// Pending editor writes land before the open note's file is moved or removed,
// so that a late write cannot bring the old path back.
async function settleOpenNote(paths: string[]) {
  const open = useAppStore.getState().openNotePath;
  if (!open || !paths.some((p) => isAtOrUnder(open, p))) return;
  await noteBridges().flush().catch(() => console.warn('[tree] flush before a move failed'));
}

const forgetPath = (path: string) => useAppStore.getState().pruneTabs([path]);
// Orders, folder sorts, colours and folder pins keyed at or under `from` move to `to`.
function rekeyPrefs(from: string, to: string) {
  const t = useTreeStore.getState();
  t.setItemOrder(rekeyOrder(t.itemOrder, from, to));
  t.setFolderSorts(rekeyMap(t.folderSorts, from, to));
  t.setItemColors(rekeyMap(t.itemColors, from, to));
  t.setPins(renameFolderInPins(t.pins, from, to));
  const expanded = rekeyMap(t.expanded, from, to);
  useTreeStore.setState({ expanded });
}

export function openItem(path: string) {
  if (!isOpenable(path)) return;
  void useAppStore.getState().openNoteByPath(path);
}

const frozenAt = (folder: string) => {
  if (folder !== '' || !useTreeStore.getState().rootFrozen) return false;
  showNotice(FROZEN_CREATE, 'error');
  return true;
};

export async function createNoteIn(folder: string) {
  if (frozenAt(folder)) return null;
  const path = await useAppStore.getState().createNoteIn(folder);
  if (path) {
    await useTreeStore.getState().setExpanded(folder, true);
    await useTreeStore.getState().loadChildren(folder);
  }
  return path;
}

export async function createFolderWithFreeName(
  parent: string,
  create: (parent: string, name: string) => Promise<string>,
): Promise<string | null> {
  let last: unknown = null;
  for (let i = 0; i < NEW_FOLDER_ATTEMPTS; i++) {
    try {
      return await create(parent, newFolderName(i));
    } catch (err) {
      last = err;
      if (cmd.isVaultMismatch(err)) return null;
    }
  }
  throw last;
}

export async function newFolderIn(parent: string) {
  if (frozenAt(parent)) return;
  const v = vault();
  if (!v) return;
  let path: string | null;
  try {
    path = await createFolderWithFreeName(parent, (p, name) => cmd.createFolder(p, name));
  } catch (err) {
    showNotice(`Couldn't create a folder: ${cmd.errorText(err)}`, 'error');
    return;
  }
  if (!path || vault()?.epoch !== v.epoch) return;
  await treeRegistry().registerFolder(path, baseName(path)).catch(() => console.warn('[sync] registerFolder failed'));
  if (parent) await useTreeStore.getState().setExpanded(parent, true);
  await refreshAll();
  useTreeStore.getState().requestReveal(path, true);
}

export async function renameItem(path: string, isDir: boolean, typed: string) {
  const to = renameTarget(path, isDir, typed);
  if (!to) return;
  try {
    await renamePathExact(path, to);
  } catch (err) {
    console.warn('rename failed', cmd.errorText(err));
  }
}

// Renames `path` to exactly `to`; rejects when the back end refuses.
export async function renamePathExact(path: string, to: string) {
  // Keys typed while the open note moves (right after Enter in its title, say) are kept
  // for it and typed in once it is open at its new path, not lost in the editor that closes.
  const open = useAppStore.getState().openNotePath;
  const moving = !!open && isAtOrUnder(open, path);
  if (moving) beginNoteSwitch(null);
  const lift = await treeRegistry().holdMoving(path);
  try {
    await settleOpenNote([path]);
    await cmd.renamePath(path, to, epochOf());
  } catch (err) {
    lift();
    // Nothing moved: the keys go to the note where it is.
    if (moving) cancelNoteSwitch();
    throw err;
  }
  await treeRegistry().renamePath(path, to).catch(() => console.warn('[sync] renamePath failed'));
  lift();
  rekeyPrefs(path, to);
  followPath(path, to);
  await refreshAll();
}

export interface DropSpot {
  folder: string;
  // Index among the folder's displayed children; null drops "into" (at the end).
  index: number | null;
}

export async function moveItems(items: { path: string; isDir: boolean }[], spot: DropSpot) {
  const dest = spot.folder;
  if (useTreeStore.getState().rootFrozen && dest === '' && items.some((i) => i.path.includes('/'))) {
    showNotice(FROZEN_DROP, 'error');
    return;
  }
  const epoch = epochOf();
  await settleOpenNote(items.map((i) => i.path));
  const moves = items
    .filter((i) => !dest || !isAtOrUnder(dest, i.path))
    .map((i) => ({ from: i.path, to: joinPath(dest, baseName(i.path)), isDir: i.isDir }));
  // Move on disk first; the manual order follows only the moves that happened.
  const done: typeof moves = [];
  let changed = false;
  for (const m of moves) {
    if (m.from === m.to) {
      done.push(m);
      continue;
    }
    const lift = await treeRegistry().holdMoving(m.from);
    try {
      await cmd.renamePath(m.from, m.to, epoch);
    } catch (err) {
      lift();
      console.warn('move failed', cmd.errorText(err));
      continue;
    }
    changed = true;
    done.push(m);
    await treeRegistry().renamePath(m.from, m.to).catch(() => console.warn('[sync] move propagate failed'));
    lift();
    followPath(m.from, m.to);
  }
  if (done.length) {
    const t = useTreeStore.getState();
    const children = childrenOf(dest).map((n) => ({ path: n.path, isDir: n.isDir }));
    let order = t.itemOrder;
    for (const m of done) if (m.from !== m.to) order = rekeyOrder(order, m.from, m.to);
    const list = orderAfterDrop(children, t.itemOrder[dest], done, spot.index);
    t.setItemOrder({ ...order, [dest]: list });
    for (const m of done) {
      if (m.from === m.to) continue;
      const rest = useTreeStore.getState();
      rest.setFolderSorts(rekeyMap(rest.folderSorts, m.from, m.to));
      rest.setItemColors(rekeyMap(rest.itemColors, m.from, m.to));
      rest.setPins(renameFolderInPins(rest.pins, m.from, m.to));
      useTreeStore.setState({ expanded: rekeyMap(rest.expanded, m.from, m.to) });
    }
  }
  if (changed) await refreshAll();
}
// Removes `paths` on disk after the registry agreed; returns what failed.
export async function deletePaths(
  paths: string[],
  opts: { single: boolean; onProgress?: (done: number, total: number) => void },
  deps: { registry: TreeRegistry; remove: (path: string) => Promise<void> } = { registry: treeRegistry(), remove: removeKeepingCopy },
): Promise<{ deleted: string[]; failures: DeleteFailure[] }> {
  const ordered = deepestFirst([...new Set(paths)]);
  const deleted: string[] = [];
  const failures: DeleteFailure[] = [];
  let done = 0;
  const tick = () => opts.onProgress?.(++done, ordered.length);
  // One item: an optional step first (the registry's agreement), then the disk.
  const removeOne = async (p: string, first?: () => Promise<unknown>) => {
    try {
      await first?.();
      await deps.remove(p);
      deleted.push(p);
    } catch (err) {
      failures.push({ path: p, reason: cmd.errorText(err) });
    }
    tick();
  };
  if (!opts.single && ordered.length >= 25) {
    let answers: Map<string, { status: string; reason?: string }>;
    try {
      answers = new Map((await deps.registry.deletePaths(ordered)).map((a) => [a.path, a]));
    } catch (err) {
      answers = new Map();
      console.warn('[sync] batch delete failed', cmd.errorText(err));
    }
    const accepted: string[] = [];
    for (const p of ordered) {
      const a = answers.get(p);
      if (!a) failures.push({ path: p, reason: 'the server did not answer for this path' });
      else if (a.status !== 'deleted') failures.push({ path: p, reason: a.reason || 'the server refused this delete' });
      else accepted.push(p);
    }
    for (const group of groupsByDepth(accepted)) {
      for (let i = 0; i < group.length; i += 8) {
        await Promise.all(group.slice(i, i + 8).map((p) => removeOne(p)));
      }
    }
    return { deleted, failures };
  }
  for (const p of ordered) await removeOne(p, () => deps.registry.deletePath(p));
  return { deleted, failures };
}

// A copy of every file goes to the vault's trash before the item leaves the disk.
async function removeKeepingCopy(path: string) {
  const epoch = epochOf();
  const stamp = cmd.trashStamp();
  const files: string[] = [];
  const collect = async (p: string, isDir: boolean) => {
    if (!isDir) return void files.push(p);
    for (const c of await cmd.listChildren(p, epoch)) {
      if (c.name.startsWith('.')) continue;
      await collect(c.path, c.isDir === true);
    }
  };
  const isDir = useTreeStore.getState().children[path] !== undefined || childrenOf(parentOf(path)).some((n) => n.path === path && n.isDir);
  await collect(path, isDir);
  for (const f of files) {
    try {
      await cmd.copyToTrash(f, stamp, epoch);
    } catch (err) {
      throw new Error(`couldn't keep a copy in the trash: ${cmd.errorText(err)}`);
    }
  }
  await cmd.deletePath(path, epoch);
}

export async function deleteItems(paths: string[], single: boolean, onProgress?: (done: number, total: number) => void) {
  await settleOpenNote(paths);
  const { deleted, failures } = await deletePaths(paths, { single, onProgress });
  const text = deleteFailureText(failures);
  if (text) showNotice(text, 'error');
  for (const p of deleted) {
    const t = useTreeStore.getState();
    t.setItemOrder(dropFromOrder(t.itemOrder, p));
    t.setFolderSorts(dropFromMap(t.folderSorts, p));
    forgetPath(p);
  }
  if (deleted.length) await refreshAll();
  useTreeStore.getState().setSelecting(false);
}

interface ImportAnswer {
  imported: string[];
  files: number;
  skipped: number;
}
const asImport = (r: unknown): ImportAnswer => {
  const o = (r ?? {}) as Record<string, unknown>;
  return {
    imported: Array.isArray(o.imported) ? o.imported.filter((x): x is string => typeof x === 'string') : [],
    files: typeof o.files === 'number' ? o.files : 0,
    skipped: typeof o.skipped === 'number' ? o.skipped : 0,
  };
};

export async function importInto(dest: string, sources: string[], opts: { outsideTree?: boolean } = {}) {
  if (!sources.length) return;
  const v = vault();
  if (!v) return;
  let r: ImportAnswer;
  try {
    r = asImport(await cmd.importPaths(dest, sources, v.epoch));
  } catch (err) {
    console.warn('import (drop) failed', cmd.errorText(err));
    showNotice('Import failed', 'error');
    return;
  }
  if (vault()?.epoch !== v.epoch) return;
  if (dest) await useTreeStore.getState().setExpanded(dest, true);
  await refreshAll();
  const reg = treeRegistry();
  if (reg.synced()) {
    const titles = useAppStore.getState().titles;
    for (const t of Object.values(titles)) {
      if (!r.imported.some((p) => isAtOrUnder(t.path, p)) || !isNotePath(t.path)) continue;
      await reg.registerNote(t.path, t.title, t.id).catch(() => console.warn('[import] registerNote failed'));
    }
  }
  showNotice(importedText(r.files, r.skipped), r.files === 0 ? 'neutral' : 'success');
  if (opts.outsideTree && r.imported.length === 1 && r.files === 1 && fileTypeOf(r.imported[0]) && isOpenable(r.imported[0])) {
    openItem(r.imported[0]);
  }
}

export async function importPicked(dest: string, folder: boolean) {
  if (frozenAt(dest)) return;
  try {
    const picked = folder ? await cmd.pickFolder() : await cmd.pickFiles();
    const sources = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    await importInto(dest, sources);
  } catch (err) {
    console.warn('import failed', cmd.errorText(err));
    showNotice('Import failed', 'error');
  }
}

export async function exportItem(path: string, isDir: boolean) {
  try {
    const dest = isDir ? await cmd.pickFolder() : await cmd.saveFile(baseName(path));
    if (!dest) return;
    await cmd.exportPath(path, dest, epochOf());
    showNotice(`Exported ${baseName(path)}`);
  } catch (err) {
    console.warn('export failed', cmd.errorText(err));
    showNotice('Export failed', 'error');
  }
}

async function sha256Prefix(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return [...digest.slice(0, 8)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function toPng(bytes: Uint8Array, mime: string): Promise<Uint8Array> {
  const bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type: mime }));
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.getContext('2d')!.drawImage(bitmap, 0, 0);
  const blob = await new Promise<Blob | null>((ok) => canvas.toBlob(ok, 'image/png'));
  if (!blob) throw new Error('no PNG');
  return new Uint8Array(await blob.arrayBuffer());
}

// Stores an outside file as an attachment; answers the Markdown link to it.
export async function importAttachment(fileName: string, input: Uint8Array): Promise<string> {
  return embedMarkdownFor(fileName.replace(/\\/g, '/'), await storeAttachment(fileName, input));
}

// Stores bytes as `attachments/<hash>.<ext>`; answers the vault-rooted path.
export async function storeAttachment(fileName: string, input: Uint8Array): Promise<string> {
  let ext = attachmentExt(fileName);
  let bytes = input;
  const type = fileTypeOf(`x.${ext}`);
  if (type?.transcodeTo === 'png') {
    try {
      bytes = await toPng(bytes, type.mimes[0]);
      ext = 'png';
    } catch {
      console.warn(`transcode ${ext}→png failed; keeping original`);
    }
  }
  const limit = maxBytesFor(ext);
  if (bytes.length > limit) {
    showNotice(`That file is ${formatSize(bytes.length)} — attachments up to ${formatSize(limit)} sync.`, 'error');
    throw new Error(`attachment is ${bytes.length} bytes, over the ${limit}-byte limit for .${ext}`);
  }
  const rel = `attachments/${await sha256Prefix(bytes)}.${ext}`;
  await cmd.writeBinaryFile(rel, bytes, epochOf());
  return `/${rel}`;
}

export async function attachDropped(paths: string[], insert: (text: string) => void) {
  const links: string[] = [];
  for (const p of paths) {
    try {
      links.push(await importAttachment(baseName(p.replace(/\\/g, '/')), await cmd.readExternalFile(p)));
    } catch (err) {
      console.warn('attach (drop) failed', cmd.errorText(err));
    }
  }
  if (!links.length) {
    showNotice("Couldn't attach file", 'error');
    return;
  }
  insert(links.join('\n'));
  await refreshAll();
}
