// Splits a files-changed batch the way the shell routes it.
import type { FileChange } from '../ipc';
import { hasBinaryExtension } from '../sync';
import { parentOf } from '../files';

export interface Routed {
  attachments: FileChange[];
  openNoteRemoved: boolean;
  openNoteChanges: FileChange[];
  local: FileChange[];
  refresh: { all: boolean; folders: Set<string>; paths: Map<string, string> } | null;
}


/**
 * A note this app wrote is indexed before the watcher sees it and comes as
 * unchanged. `quiet` names the ones that need no refresh (the editor's own
 * saves); a note sync brought in or rewrote still needs the tree and titles.
 */
export function routeFileChanges(changes: FileChange[], openNotePath: string | null, quiet: (path: string) => boolean = () => true): Routed {
  const r: Routed = { attachments: [], openNoteRemoved: false, openNoteChanges: [], local: [], refresh: null };
  for (const c of changes) {
    if (hasBinaryExtension(c.path)) {
      r.attachments.push(c);
      continue;
    }
    r.local.push(c);
    if (c.path === openNotePath) {
      if (c.kind === 'removed') r.openNoteRemoved = true;
      else r.openNoteChanges.push(c);
    }
  }
  for (const c of r.local) {
    if (c.unchanged && quiet(c.path)) continue;
    r.refresh ??= { all: false, folders: new Set(), paths: new Map() };
    if (c.kind === 'tree') r.refresh.all = true;
    else r.refresh.paths.set(c.path, c.kind);
    r.refresh.folders.add(parentOf(c.path));
  }
  return r;
}
