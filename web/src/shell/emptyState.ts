// What the editor pane says when no note is open.
export interface EmptyStateInputs {
  signedIn: boolean;
  synced: boolean;
  live: boolean;
  readableItems: number | null | undefined;
  hiddenContent: boolean | null | undefined;
  canCreateRoot?: boolean | null;
  isOwner: boolean;
}
export type EmptyStateKind = 'none' | 'nothing-shared' | 'empty-vault';

export function emptyStateKind(i: EmptyStateInputs): EmptyStateKind {
  if (!i.signedIn || !i.synced || !i.live) return 'none';
  if (i.readableItems == null || i.hiddenContent == null || i.readableItems > 0) return 'none';
  if (i.hiddenContent) return i.isOwner ? 'none' : 'nothing-shared';
  return 'empty-vault';
}

export function emptyStateText(kind: EmptyStateKind, o: { ownerName?: string | null; vaultName?: string | null; canCreateRoot?: boolean | null; mod: string }) {
  if (kind === 'nothing-shared') {
    return {
      title: 'Nothing is shared with you yet.',
      body: `${o.ownerName || 'The owner'} hasn't given you access to any folders or notes in ${o.vaultName || 'this vault'}. Ask them to share something with you.`,
    };
  }
  return { title: o.canCreateRoot === false ? 'Select a note.' : `Select a note, or press ${o.mod}N to create one.`, body: null };
}

// Backlink entries: the linking note's name, its folder, and the link text
// when it differs from the open note's name.
export function backlinkDetail(path: string, linkText: string | undefined, openName: string): string {
  const slash = path.lastIndexOf('/');
  const folder = slash > 0 ? path.slice(0, slash) : '';
  const parts: string[] = [];
  if (folder) parts.push(folder);
  const t = (linkText ?? '').trim();
  if (t && t.toLowerCase() !== openName.trim().toLowerCase()) parts.push(`as “${t}”`);
  return parts.join(' · ');
}

export const isHtmlNote = (path: string) => /\.html?$/i.test(path);
